// Every write the server reports as done, checked the way storage engines
// are: the sync trace records the order of writes, flushes and renames, and
// by the time the write path returns (when its report would go out) each
// published name's data was flushed before the name and its folder after;
// and the process is killed at every traced step of each path, after which
// each name holds the old content or the new, never a part.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/save_target.h"
#include "common/keyvalue.h"
#include "gateway/gateway.h"
#include "gateway/holding_folder.h"
#include "icq/icq_agent.h"
#include "store/file_manager.h"
#include "tests/admin/admin_server.h"
#include "tests/durability/sync_trace.h"
#include "tests/icq/oscar_server.h"
#include "tests/support/net.h"
#include "tests/support/temp_dir.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct TEvent {
  long n = 0;
  std::string kind;
  unsigned long ino = 0;
  long long size = 0, mtime = 0;
  std::string path, to;
};

std::vector<TEvent> ReadTrace(const std::string& file) {
  std::vector<TEvent> events;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    TEvent e;
    l >> e.n >> e.kind;
    if (e.kind == "sync" || e.kind == "pub") l >> e.ino >> e.size >> e.mtime;
    if (e.kind == "write") l >> e.ino;
    l >> e.path;
    if (e.kind == "pub") l >> e.to;
    events.push_back(e);
  }
  return events;
}

std::string Parent(const std::string& path) { return fs::path(path).parent_path().string(); }

// Why the file `path` is not durable as it stands, or "" when it is: its
// present data was flushed after its last write, its name was published
// only over flushed data (or it was created in place), and its folder was
// flushed after the name came.
std::string NotDurable(const std::vector<TEvent>& t, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return path + ": missing";
  const long long mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  long lastWrite = -1, lastSync = -1, named = -1;
  for (size_t i = 0; i < t.size(); ++i) {
    const TEvent& e = t[i];
    if (e.kind == "write" && e.ino == st.st_ino) lastWrite = long(i);
    if (e.kind == "sync" && e.ino == st.st_ino && e.size == st.st_size && e.mtime == mtime) lastSync = long(i);
    if ((e.kind == "pub" && e.to == path) || (e.kind == "create" && e.path == path)) named = long(i);
  }
  if (lastSync < 0) return path + ": its data was never flushed as it is now";
  if (lastWrite > lastSync) return path + ": written after its last flush";
  if (named < 0) return path + ": never named";
  const TEvent& n = t[size_t(named)];
  if (n.kind == "pub") {
    bool flushed = false;
    for (long i = 0; i < named; ++i)
      if (t[size_t(i)].kind == "sync" && t[size_t(i)].ino == n.ino && t[size_t(i)].size == n.size &&
          t[size_t(i)].mtime == n.mtime)
        flushed = true;
    if (!flushed) return path + ": renamed or linked into place before its data was flushed";
  }
  for (size_t i = size_t(named) + 1; i < t.size(); ++i)
    if (t[i].kind == "dsync" && t[i].path == Parent(path)) return "";
  return path + ": its folder was not flushed after the name came";
}

// One write path: what is there before (`Prepare`), the write (`Run`, in the
// traced process; it returns the names it reports written), and the names
// and contents it may leave.
struct TWritePath {
  const char* name;
  std::function<void(const std::string& dir)> prepare;
  std::function<std::vector<std::string>(const std::string& dir)> run;
  // Why what a killed run left in `dir` is a mix, or "".
  std::function<std::string(const std::string& dir)> check;
};

const std::string kOld = "the old content of the message";
const std::string kNew = std::string(70000, 'n') + "the whole new content";

std::string Config(const std::string& dir) {
  const std::string config = dir + "FileServer.ini";
  if (!fs::exists(config)) WriteFile(config, "[FILESERVER]\nRootDir=" + dir + "store\n");
  return config;
}

std::string PathOf(const std::string& dir, uint32_t id) {
  TFileManager files(Config(dir));
  std::string name;
  files.FindMessageFile(id, true, name);
  return name;
}

// The names of regular files below `dir` other than the configuration.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "FileServer.ini") names.push_back(e.path().string());
  return names;
}

// A name holds `old` (or is missing when `old` is empty) or `fresh`.
std::string OldOrNew(const std::string& path, const std::string& old, const std::string& fresh) {
  if (!fs::exists(path)) return old.empty() ? "" : path + ": the old content is gone";
  const std::string now = ReadFile(path);
  if (now == fresh || (!old.empty() && now == old)) return "";
  return path + ": holds " + std::to_string(now.size()) + " bytes, neither the old content nor the new";
}

void Upload(const std::string& dir, uint32_t id) {
  TFileManager files(Config(dir));
  TSaveTarget target;
  std::string path;
  if (!target.Open(files, id, true, path)) throw std::runtime_error("open " + path);
  for (size_t at = 0; at < kNew.size(); at += 16384) {
    const std::string piece = kNew.substr(at, 16384);
    if (!target.Write(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()))
      throw std::runtime_error("write");
  }
  if (!target.Commit()) throw std::runtime_error("commit");
  target.Close();
}

std::vector<TWritePath> WritePaths() {
  return {
      {"upload of a new message through the data point", [](const std::string&) {},
       [](const std::string& dir) {
         Upload(dir, 901);
         return std::vector<std::string>{PathOf(dir, 901)};
       },
       [](const std::string& dir) {
         for (const auto& f : FilesBelow(dir + "store/"))
           if (fs::path(f).filename().string().find(".fsf") != std::string::npos &&
               fs::path(f).filename().string()[0] != '.')
             if (std::string why = OldOrNew(f, "", kNew); !why.empty()) return why;
         return std::string();
       }},
      {"upload replacing a message", [](const std::string& dir) { WriteFile(PathOf(dir, 902), kOld); },
       [](const std::string& dir) {
         Upload(dir, 902);
         return std::vector<std::string>{PathOf(dir, 902)};
       },
       [](const std::string& dir) { return OldOrNew(PathOf(dir, 902), kOld, kNew); }},
      {"accepted item stored as a new message", [](const std::string&) {},
       [](const std::string& dir) {
         TFileManager files(Config(dir));
         return std::vector<std::string>{files.StoreNewMessage(".mail", kNew).Path};
       },
       [](const std::string& dir) {
         for (const auto& f : FilesBelow(dir + "store/"))
           if (fs::path(f).extension() == ".mail")
             if (std::string why = OldOrNew(f, "", kNew); !why.empty()) return why;
         return std::string();
       }},
      {"file rewritten whole", [](const std::string& dir) { WriteFile(dir + "settings.txt", kOld); },
       [](const std::string& dir) {
         WriteFileDurably(dir + "settings.txt", kNew);
         return std::vector<std::string>{dir + "settings.txt"};
       },
       [](const std::string& dir) { return OldOrNew(dir + "settings.txt", kOld, kNew); }},
      {"held mails or messages, one batch", [](const std::string&) {},
       [](const std::string& dir) {
         THoldingFolder holding(dir + "held/");
         std::vector<std::string> names;
         for (int i = 0; i < 3; ++i) names.push_back(dir + "held/" + holding.Hold(kNew + std::to_string(i)));
         holding.Sync();
         return names;
       },
       [](const std::string& dir) {
         // What a restart lists is whole.
         THoldingFolder holding(dir + "held/");
         for (const auto& name : holding.List()) {
           const std::string held = holding.Read(name);
           if (held.size() != kNew.size() + 1 || held.compare(0, kNew.size(), kNew) != 0)
             return name + ": a part of a message is listed";
         }
         return std::string();
       }},
      {"recording written in place by the driver", [](const std::string&) {},
       [](const std::string& dir) {
         TFileManager files(Config(dir));
         std::string path;
         files.AllocateNewFile(path);
         {
           std::ofstream out(path, std::ios::binary | std::ios::app);
           out << kNew;
         }
         SyncFileAndFolder(path);
         return std::vector<std::string>{path};
       },
       [](const std::string&) { return std::string(); }},
      {"reservation of identifiers", [](const std::string&) {},
       [](const std::string& dir) {
         TFileManager files(Config(dir));
         files.ReserveMessage(".mail");
         return std::vector<std::string>{dir + "store/fsf.bin"};
       },
       [](const std::string& dir) {
         const std::string counter = dir + "store/fsf.bin";
         if (fs::exists(counter) && fs::file_size(counter) != 4) return counter + ": a damaged counter";
         return std::string();
       }},
  };
}

class DurableWrite : public ::testing::Test {
 protected:
  // Runs `w` in a child traced into `trace`, killed at call `kill` (before it
  // when `before`); the child's status.
  int RunChild(const TWritePath& w, const std::string& dir, long kill, bool before, std::vector<std::string>* out) {
    const std::string trace = dir + "../trace";
    const std::string names = dir + "../names";
    const pid_t pid = ::fork();
    if (pid == 0) {
      int code = 0;
      try {
        // The folder itself too, so no trailing '/'.
        const std::string root = dir.substr(0, dir.size() - 1);
        fs_sync_trace_start(root.c_str(), trace.c_str(), before ? kill : 0, before ? 0 : kill);
        const std::vector<std::string> written = w.run(dir);
        fs_sync_trace_stop();
        std::string text;
        for (const auto& n : written) text += n + "\n";
        WriteFile(names, text);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", w.name, e.what());
        code = 1;
      }
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) {
      std::istringstream in(ReadFile(names));
      for (std::string n; std::getline(in, n);) out->push_back(n);
    }
    return status;
  }
  std::string Fresh(const TWritePath& w) {
    fs::remove_all(base_.Path() / "run");
    fs::create_directories(base_.Path() / "run");
    const std::string dir = (base_.Path() / "run").string() + "/";
    w.prepare(dir);
    return dir;
  }
  TempDir base_;
};

// Each name a path reports written is durable when it returns.
TEST_F(DurableWrite, WhatIsReportedWrittenIsFlushedDataNameAndFolder) {
  for (const auto& w : WritePaths()) {
    SCOPED_TRACE(w.name);
    const std::string dir = Fresh(w);
    std::vector<std::string> names;
    ASSERT_EQ(RunChild(w, dir, 0, false, &names), 0);
    ASSERT_FALSE(names.empty());
    const auto trace = ReadTrace(dir + "../trace");
    for (const auto& n : names) EXPECT_EQ(NotDurable(trace, n), "");
  }
}

// Killed before and after each traced call, a path leaves the old content or
// the new under every name, and a whole run leaves the new.
TEST_F(DurableWrite, AKillAtAnyStepLeavesTheOldContentOrTheNew) {
  for (const auto& w : WritePaths()) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(RunChild(w, Fresh(w), 0, false, nullptr), 0);
    const long steps = static_cast<long>(ReadTrace((base_.Path() / "trace").string()).size());
    ASSERT_GT(steps, 0);
    for (long k = 1; k <= steps + 1; ++k) {
      for (bool before : {true, false}) {
        SCOPED_TRACE((before ? "killed before call " : "killed after call ") + std::to_string(k));
        const std::string dir = Fresh(w);
        const int status = RunChild(w, dir, k, before, nullptr);
        ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << status;
        EXPECT_EQ(w.check(dir), "");
      }
    }
  }
}

}  // namespace
}  // namespace fsrv

namespace fsrv {
namespace {

// Through the data point: once the administrator's confirmation (the stored
// size its load reads back) arrives, the upload is durable.
TEST(DurableUpload, TheConfirmationComesAfterDataNameAndFolderAreFlushed) {
  test::AdminServer server;
  const std::string store = server.Folder() + "store";
  const std::string trace = server.Folder() + "trace";
  fs_sync_trace_start(store.c_str(), trace.c_str(), 0, 0);
  auto c = server.Client();
  for (uint32_t id : {903u, 903u}) {  // new, then replaced
    const admin::TSaveResult s = c->Save(false, id, reinterpret_cast<const uint8_t*>(kNew.data()), kNew.size());
    ASSERT_EQ(s.Status, admin::stOk);
    ASSERT_TRUE(test::WaitUntil([&] { return c->StoredSize(id) == kNew.size(); }));
    EXPECT_EQ(NotDurable(ReadTrace(trace), server.PathOf(id)), "");
  }
  fs_sync_trace_stop();
}

// A batch longer than the files the holding folder keeps open: those
// flushed while it was still being held are named only by the Sync, after
// their data is on the disk, like the rest.
TEST(DurableHolding, ALongBatchIsFlushedBeforeItIsNamed) {
  TempDir dir;
  const std::string held = dir.Slash() + "held/";
  const std::string trace = dir.Slash() + "trace";
  THoldingFolder holding(held);
  fs_sync_trace_start(dir.Path().c_str(), trace.c_str(), 0, 0);
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) names.push_back(held + holding.Hold(kNew + std::to_string(i)));
  const long beforeSync = fs_sync_trace_count();
  holding.Sync();
  fs_sync_trace_stop();
  const auto events = ReadTrace(trace);
  for (const auto& n : names) EXPECT_EQ(NotDurable(events, n), "");
  for (size_t i = 0; i < size_t(beforeSync) && i < events.size(); ++i)
    EXPECT_NE(events[i].kind, "pub") << "named before the Sync: " << events[i].to;
}

}  // namespace
}  // namespace fsrv

namespace fsrv {
namespace {

// Stands for the kernel link: at each announcement, whether the message it
// names is durable by then.
class TTracedAnnouncer : public TKernelAnnouncer {
 public:
  TTracedAnnouncer(std::string heldDir, std::string trace) : held_(std::move(heldDir)), trace_(std::move(trace)) {}
  bool SendTo(int32_t, const std::string&) override { return true; }
  bool SendToAll(const std::string& record) override {
    const TKeyValueList keys(UnpackTexts(reinterpret_cast<const uint8_t*>(record.data()) + 2, int64_t(record.size()) - 2));
    const std::string why = NotDurable(ReadTrace(trace_), held_ + keys.Value("UIDL"));
    std::lock_guard<std::mutex> g(lock_);
    uidls_.insert(keys.Value("UIDL"));
    ++announced_;
    if (!why.empty()) failures_.push_back(why);
    return true;
  }
  size_t KernelCount() const override { return 1; }
  void Later(std::function<void()>) override {}
  size_t Announced() {
    std::lock_guard<std::mutex> g(lock_);
    return announced_;
  }
  size_t Distinct() {
    std::lock_guard<std::mutex> g(lock_);
    return uidls_.size();
  }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> g(lock_);
    return failures_;
  }

 private:
  const std::string held_, trace_;
  std::mutex lock_;
  size_t announced_ = 0;
  std::set<std::string> uidls_;
  std::vector<std::string> failures_;
};

// A burst of ICQ messages is synced in batches: each one is announced once,
// and only after its data, its name and its folder are on the disk.
TEST(DurableIcq, EachMessageOfABurstIsDurableBeforeItIsAnnounced) {
  TempDir dir;
  test::OscarTestServer server;
  server.AddAccount(1001, "secret");
  const std::string config = dir.Slash() + "FileServer.ini";
  WriteFile(config, "[ICQAlias:Default]\r\nICQServer=127.0.0.1\r\nICQPort=" + std::to_string(server.LoginPort()) +
                        "\r\nUIN=1001\r\nPassword=secret\r\n");
  const std::string held = dir.Slash() + "TEMP_FOR_ICQ/Default_ICQServ/";
  const std::string trace = dir.Slash() + "trace";
  TFileManager files(config);
  TICQAgentList list(config, files);
  TTracedAnnouncer announcer(held, trace);
  list.Attach(announcer);
  fs_sync_trace_start((dir.Slash() + "TEMP_FOR_ICQ").c_str(), trace.c_str(), 0, 0);
  list.LoginAll();
  ASSERT_TRUE(test::WaitUntil([&] { return server.Online(1001) && list.Agent(0).LoggedIn(); }));
  constexpr size_t kMessages = 300;
  for (size_t i = 0; i < kMessages; ++i) {
    const std::string text = "message " + std::to_string(i);
    ASSERT_TRUE(server.SendChannel1(1001, "2001", 0, std::vector<uint8_t>(text.begin(), text.end())));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return announcer.Announced() >= kMessages; }, std::chrono::seconds(60)));
  list.LogoffAll();
  list.Detach();
  fs_sync_trace_stop();
  EXPECT_EQ(announcer.Announced(), kMessages);
  EXPECT_EQ(announcer.Distinct(), kMessages);
  EXPECT_EQ(announcer.Failures(), std::vector<std::string>{});
  EXPECT_EQ(list.Agent(0).Holding().List().size(), kMessages);
}

}  // namespace
}  // namespace fsrv
