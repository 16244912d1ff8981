// Several processes sharing one store folder, as several servers would: real
// processes (fork), real files, the counter's record lock between them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/save_target.h"
#include "store/file_manager.h"
#include "tests/support/temp_dir.h"

namespace fsrv::test {
namespace {

namespace fs = std::filesystem;

class SharedStoreTest : public ::testing::Test {
 protected:
  fs::path Root() const { return dir_.Path() / "store"; }
  std::string Config(uint32_t lease, bool shared = false, const std::string& name = "FileServer.ini") const {
    const std::string path = (dir_.Path() / name).string();
    std::ofstream(path, std::ios::trunc) << "[FILESERVER]\r\nRootDir=" << Root().string()
                                         << "\r\n[CLUSTER]\r\nIdLease=" << lease
                                         << "\r\nSharedStore=" << (shared ? 1 : 0) << "\r\n";
    return path;
  }
  void SetCounter(uint32_t value) const {
    fs::create_directories(Root());
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    std::ofstream(Root() / "fsf.bin", std::ios::binary).write(reinterpret_cast<const char*>(b), 4);
  }
  uint32_t Counter() const {
    const std::string b = ReadFile((Root() / "fsf.bin").string());
    EXPECT_EQ(b.size(), 4u);
    if (b.size() < 4) return 0;
    return uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 | uint32_t(uint8_t(b[2])) << 16 |
           uint32_t(uint8_t(b[3])) << 24;
  }
  // The file a child appends what it handed out to, one line each.
  std::string Journal(int child) const { return (dir_.Path() / ("journal." + std::to_string(child))).string(); }

  TempDir dir_;
};

// Runs `body` in a child process; its exit status is body's result (2 when
// it threw).
pid_t Spawn(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 2;
    try {
      rc = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child %d: %s\n", int(::getpid()), e.what());
    }
    ::_exit(rc);
  }
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Appends one line per call with a single write, so a killed writer leaves
// whole lines only.
class TJournal {
 public:
  explicit TJournal(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
  ~TJournal() { ::close(fd_); }
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;
  void Add(const std::string& line) const {
    const std::string l = line + "\n";
    if (::write(fd_, l.data(), l.size()) != ssize_t(l.size())) ::_exit(3);
  }

 private:
  int fd_;
};

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Identifiers handed out in all journals; a duplicate is reported.
std::vector<uint32_t> AllIds(const std::vector<std::string>& journals) {
  std::vector<uint32_t> all;
  std::set<uint32_t> seen;
  for (const auto& j : journals)
    for (const auto& l : Lines(j)) {
      const uint32_t id = uint32_t(std::stoul(l));
      EXPECT_TRUE(seen.insert(id).second) << "identifier " << id << " handed out twice (" << j << ")";
      all.push_back(id);
    }
  return all;
}

TEST_F(SharedStoreTest, ProcessesAllocatingAtOnceNeverShareAnIdentifier) {
  // Only the counter keeps them apart: allocation writes no file.
  struct Case {
    uint32_t lease;
    bool kill;    // the first is killed in the middle and a new one started
    bool shared;  // leases claimed by exclusive creation besides
  };
  for (const Case c : {Case{1, false, false}, Case{64, false, false}, Case{1, true, false}, Case{64, true, false},
                       Case{1, true, true}, Case{64, true, true}}) {
    SCOPED_TRACE(testing::Message() << "lease " << c.lease << (c.kill ? ", killed" : "")
                                    << (c.shared ? ", shared" : ""));
    fs::remove_all(Root());
    for (int i = 0; i < 3; ++i) fs::remove(Journal(i));
    SetCounter(1);
    const std::string config = Config(c.lease, c.shared);
    constexpr int kCount = 400;
    auto allocate = [&](int child, int count) {
      return Spawn([&, child, count] {
        TFileManager m(config);
        const TJournal journal(Journal(child));
        std::string name;
        for (int i = 0; count < 0 || i < count; ++i) journal.Add(std::to_string(m.AllocateMessageId(name)));
        return 0;
      });
    };
    const pid_t first = allocate(0, c.kill ? -1 : kCount);
    const pid_t second = allocate(1, kCount);
    if (c.kill) {
      while (Lines(Journal(0)).size() < kCount / 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::kill(first, SIGKILL);
      EXPECT_EQ(Reap(first), 128 + SIGKILL);
      EXPECT_EQ(Reap(allocate(2, kCount)), 0);
    } else {
      EXPECT_EQ(Reap(first), 0);
    }
    EXPECT_EQ(Reap(second), 0);
    const std::vector<uint32_t> all = AllIds({Journal(0), Journal(1), Journal(2)});
    EXPECT_GE(all.size(), size_t(2 * kCount));
    const uint32_t counter = Counter();
    for (uint32_t id : all) EXPECT_LT(id, counter) << "the counter stands behind an identifier handed out";
  }
}

// A client-cached file system may show a server the counter as it stood
// before another's lease, even under the lock: as if rewound to a claim's
// start. The claims send it past every lease taken, whatever their sizes.
TEST_F(SharedStoreTest, AStaleCounterWalksPastEveryClaimedLease) {
  SetCounter(10);
  TFileManager a(Config(8, true, "a.ini"));
  TFileManager b(Config(3, true, "b.ini"));
  std::string name;
  EXPECT_EQ(a.AllocateMessageId(name), 10u);  // claims [10, 18)
  SetCounter(10);
  EXPECT_EQ(b.AllocateMessageId(name), 18u);  // walks 10 -> 18, claims [18, 21)
  SetCounter(10);
  for (uint32_t id = 19; id < 21; ++id) EXPECT_EQ(b.AllocateMessageId(name), id);
  EXPECT_EQ(b.AllocateMessageId(name), 21u);  // walks 10 -> 18 -> 21
  EXPECT_EQ(Counter(), 24u);
  EXPECT_TRUE(fs::exists(Root() / "leases/ids/0000000010"));
  EXPECT_EQ(ReadFile((Root() / "leases/ids/0000000018").string()).rfind("21 ", 0), 0u);
  // One server alone keeps the counter as its only record.
  fs::remove_all(Root());
  SetCounter(10);
  TFileManager alone(Config(8));
  EXPECT_EQ(alone.AllocateMessageId(name), 10u);
  EXPECT_FALSE(fs::exists(Root() / "leases"));
}

TEST_F(SharedStoreTest, LeaseWaitsForTheLockAndReadsTheCounterUnderIt) {
  SetCounter(10);
  const std::string config = Config(1);
  // Held as another server would hold it while it takes its lease.
  const int fd = ::open((Root() / "fsf.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = Spawn([&] {
    ::close(out[0]);
    TFileManager m(config);  // reads 10 at start-up, without the lock
    std::string name;
    const std::string id = std::to_string(m.AllocateMessageId(name));
    return ::write(out[1], id.data(), id.size()) == ssize_t(id.size()) ? 0 : 1;
  });
  ::close(out[1]);
  pollfd p{out[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "allocated while another held the counter's lock";
  // The other server moves the counter before it lets go.
  const uint8_t moved[4] = {0xF4, 0x01, 0, 0};  // 500
  ASSERT_EQ(::pwrite(fd, moved, 4, 0), 4);
  lock.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  ::close(fd);
  EXPECT_EQ(Reap(child), 0);
  char got[16] = {};
  EXPECT_GT(::read(out[0], got, sizeof got - 1), 0);
  ::close(out[0]);
  EXPECT_STREQ(got, "500");
  EXPECT_EQ(Counter(), 501u);
}

TEST_F(SharedStoreTest, AMissingCounterIsCreatedOnceAndNeverOverwritten) {
  fs::create_directories(Root() / "0/000/000");
  std::ofstream(Root() / "0/000/000/041.fsf") << "x";
  const std::string config = Config(8);

  // Another server creates the counter after this one scanned the tree: its
  // value is taken, not replaced by the scan's.
  {
    TFileManager m(config);
    EXPECT_EQ(m.NextId(), 42u);
    SetCounter(1000);
    std::string name;
    EXPECT_EQ(m.AllocateMessageId(name), 1000u);
    EXPECT_EQ(Counter(), 1008u);
  }

  // Several servers start on a store without a counter at once.
  fs::remove(Root() / "fsf.bin");
  constexpr int kChildren = 4, kEach = 20;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i)
    children.push_back(Spawn([&, i] {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // all go when the gate closes
      TFileManager m(config);
      const TJournal journal(Journal(i));
      std::string name;
      for (int n = 0; n < kEach; ++n) journal.Add(std::to_string(m.AllocateMessageId(name)));
      return 0;
    }));
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t c : children) EXPECT_EQ(Reap(c), 0);
  std::vector<std::string> journals;
  for (int i = 0; i < kChildren; ++i) journals.push_back(Journal(i));
  const std::vector<uint32_t> all = AllIds(journals);
  EXPECT_EQ(all.size(), size_t(kChildren * kEach));
  const uint32_t counter = Counter();
  for (uint32_t id : all) {
    EXPECT_GE(id, 42u);
    EXPECT_LT(id, counter);
  }
  for (const auto& e : fs::directory_iterator(Root()))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

// The ways a new message's file is made: each returns the identifier and
// path it wrote `text` to, or false when the store refused.
using TCreate = std::function<bool(TFileManager&, const std::string& text, uint32_t&, std::string&)>;

bool WriteAll(const std::string& path, const std::string& text, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  return ::close(fd) == 0 && ok;
}

const std::vector<std::pair<const char*, TCreate>>& CreationForms() {
  static const std::vector<std::pair<const char*, TCreate>> forms = {
      {"stored message",
       [](TFileManager& m, const std::string& text, uint32_t& id, std::string& path) {
         const TFileManager::TNewMessage s = m.StoreNewMessage(".icq", text);
         id = s.Id;
         path = s.Path;
         return true;
       }},
      {"reserved, then written exclusively",
       [](TFileManager& m, const std::string& text, uint32_t& id, std::string& path) {
         const TFileManager::TNewMessage s = m.ReserveMessage(".http");
         id = s.Id;
         path = s.Path;
         try {
           CreateFileDurably(path, text);
           return true;
         } catch (const EFileServerError&) {
           return false;
         }
       }},
      {"recording",
       [](TFileManager& m, const std::string& text, uint32_t& id, std::string& path) {
         id = m.AllocateNewFile(path);
         return WriteAll(path, text, O_TRUNC);  // as the driver opens it
       }},
      {"upload",
       [](TFileManager& m, const std::string& text, uint32_t& id, std::string& path) {
         id = m.AllocateMessageId(path);
         TSaveTarget target;
         if (!target.Open(m, id, false, path)) return false;
         const bool ok = target.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()) && target.Commit();
         return target.Close() && ok;
       }},
  };
  return forms;
}

TEST_F(SharedStoreTest, ARewoundCounterNeverLetsTwoProcessesWriteOneFile) {
  // A damaged counter: each process, having taken a lease, sets the counter
  // back to its start (without the lock), so the other leases the same
  // identifiers and both race for each file; only the exclusive creation of
  // each file keeps them apart.
  SetCounter(1);
  const std::string config = Config(8);
  const std::string counter = (Root() / "fsf.bin").string();
  constexpr int kEach = 240;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child)
    children.push_back(Spawn([&, child] {
      TFileManager m(config);
      const TJournal journal(Journal(child));
      const std::string pid = std::to_string(::getpid());
      for (int i = 0; i < kEach; ++i) {
        uint32_t id = 0;
        std::string path;
        const uint64_t leases = m.LeasesTaken();
        if (CreationForms()[size_t(i) % CreationForms().size()].second(m, pid, id, path)) journal.Add(pid + " " + path);
        if (m.LeasesTaken() != leases) {
          const uint8_t back[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
          const int fd = ::open(counter.c_str(), O_WRONLY);
          if (fd < 0 || ::pwrite(fd, back, 4, 0) != 4) return 4;
          ::close(fd);
        }
      }
      return 0;
    }));
  for (pid_t c : children) EXPECT_EQ(Reap(c), 0);
  std::map<std::string, std::string> writer;  // path -> pid
  size_t written = 0;
  for (int child = 0; child < 2; ++child)
    for (const auto& l : Lines(Journal(child))) {
      const std::string pid = l.substr(0, l.find(' ')), path = l.substr(l.find(' ') + 1);
      EXPECT_TRUE(writer.emplace(path, pid).second) << path << " written by both";
      ++written;
    }
  EXPECT_GT(written, size_t(kEach));
  for (const auto& [path, pid] : writer) EXPECT_EQ(ReadFile(path), pid) << path;
}

TEST_F(SharedStoreTest, NewFilesNeverReplaceAnExistingOne) {
  SetCounter(7);
  TFileManager m(Config(64));
  const fs::path theirs = Root() / "0/000/000/007.fsf";
  struct Case {
    const char* what;
    std::function<bool()> create;  // false: refused
  };
  const std::vector<Case> cases = {
      {"exclusive durable write",
       [&] {
         try {
           CreateFileDurably(theirs.string(), "ours");
           return true;
         } catch (const EFileServerError&) {
           return false;
         }
       }},
      {"upload of a new identifier",
       [&] {
         TSaveTarget target;
         std::string path = theirs.string();
         const bool opened = target.Open(m, 7, false, path);
         target.Close();
         return opened;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(theirs.parent_path());
    std::ofstream(theirs) << "theirs";
    EXPECT_FALSE(c.create());
    EXPECT_EQ(ReadFile(theirs.string()), "theirs");
    for (const auto& e : fs::directory_iterator(theirs.parent_path()))
      EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
  }

  // The recording path: the store makes the empty file, and takes it back
  // only while nothing was written into it.
  std::string path;
  const uint32_t id = m.AllocateNewFile(path);
  EXPECT_EQ(id, 8u);  // 7 is theirs
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  std::string found;
  EXPECT_TRUE(m.FindMessageFile(id, false, found));
  EXPECT_TRUE(m.RemoveEmptyFile(id, path));
  EXPECT_FALSE(m.FindMessageFile(id, false, found));
  EXPECT_FALSE(m.RemoveEmptyFile(7, theirs.string()));
  EXPECT_EQ(ReadFile(theirs.string()), "theirs");
}

// Two administrators given one identifier upload into it at once (through
// two servers): the first holds the message, new or existing, for its whole
// upload through exclusive creation and a record lock, never flock, so the
// second is refused until the first is done.
TEST_F(SharedStoreTest, ANamedUploadKeepsASecondWriterOutUntilItIsDone) {
  TFileManager m(Config(8, true));
  const auto write = [](TSaveTarget& t, const std::string& text) {
    return t.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  struct Case {
    const char* what;
    const char* before;  // the message's bytes before the uploads; nullptr: none
  };
  uint32_t id = 100;
  for (const Case c : {Case{"new message", nullptr}, Case{"existing message", "old"}}) {
    SCOPED_TRACE(c.what);
    ++id;
    std::string path;
    m.FindMessageFile(id, true, path);
    if (c.before) std::ofstream(path) << c.before;
    TSaveTarget first, second;
    std::string p1, p2;
    ASSERT_TRUE(first.Open(m, id, true, p1));
    ASSERT_TRUE(write(first, "first"));
    EXPECT_FALSE(second.Open(m, id, true, p2)) << "a second writer got in";
    second.Close();
    // A writer in another process (another server) is kept out as well.
    const pid_t other = Spawn([&] {
      TFileManager mine(Config(8, true));
      TSaveTarget t;
      std::string p;
      return t.Open(mine, id, true, p) ? 1 : 0;
    });
    EXPECT_EQ(Reap(other), 0) << "another process got in";
    ASSERT_TRUE(first.Commit());
    ASSERT_TRUE(first.Close());
    EXPECT_EQ(ReadFile(p1), "first");
    // Done: the next upload replaces it.
    TSaveTarget third;
    std::string p3;
    ASSERT_TRUE(third.Open(m, id, true, p3));
    ASSERT_TRUE(write(third, "third") && third.Commit() && third.Close());
    EXPECT_EQ(ReadFile(p3), "third");
  }
}

}  // namespace
}  // namespace fsrv::test
