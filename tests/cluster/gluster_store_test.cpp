// Two servers on a real replicated GlusterFS volume, each with its store on
// its own FUSE mount as on two machines: each client caches on its own, so
// what one server wrote another may read late. Kernels record and
// administrators reserve and upload at full speed while one server is killed
// and started again and one brick's process is killed and started again.
// Skipped, with the reason, where FUSE or mounting is not allowed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "kernel/kern_records.h"
#include "tests/cluster/gluster_volume.h"
#include "tests/mail/running_server.h"
#include "tests/mail/test_mails.h"
#include "tests/support/dovecot.h"
#include "tests/support/log_file.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/recording_server.h"
#include "tests/support/temp_dir.h"
#include "tools/fsadmin/admin_client.h"
#include "tools/kernclient/kern_client.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::ReadFile;
using test::WriteFile;
using Clock = std::chrono::steady_clock;

constexpr size_t kRecordBytes = 800;    // each recording ends after this many bytes
constexpr size_t kUploadBytes = 96000;  // each upload, in several data chunks
constexpr uint16_t kChannels = 3;       // the sample driver settings' channels

std::string MessagePath(const std::string& store, uint32_t id, const char* ext = ".fsf") {
  char stem[16];
  std::snprintf(stem, sizeof stem, "%010u", id);
  const std::string s(stem);
  return store + s.substr(0, 1) + "/" + s.substr(1, 3) + "/" + s.substr(4, 3) + "/" + s.substr(7, 3) + ext;
}

// One server's program folder (local) and process, its store on `store`.
struct Server : test::TRecordingServer {
  Server(const std::string& name, char sound, char upload, const std::string& store, const std::string& cluster)
      : TRecordingServer(name, sound, kRecordBytes, store, "SharedStore=1\r\n" + cluster), upload(upload), store(store) {}
  std::string Log() const {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir.Path() / "Logs", ec))
      if (e.is_regular_file()) all += e.path().filename().string() + ":\n" + test::ReadLogFile(e.path().string());
    return all;
  }
  bool Logged(const std::string& line, std::chrono::milliseconds limit) const {
    return test::WaitUntil([&] { return Log().find(line) != std::string::npos; }, limit);
  }
  // A kernel that has had a reply, so that announcements reach it.
  std::unique_ptr<TKernClient> Kernel() const {
    std::unique_ptr<TKernClient> k;
    test::WaitUntil([&] {
      try {
        k = std::make_unique<TKernClient>("127.0.0.1", kern);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    if (k) test::Ask(*k, test::Record(std::string("\x80\x00", 2), {}), 0x80, 0);
    return k;
  }
  admin::TAdminClient Admin() const {
    admin::TAdminClient::Options o;
    o.ControlPort = uint16_t(control);
    o.DataPort = uint16_t(data);
    o.Timeout = 5s;
    return admin::TAdminClient(o);
  }
  char upload;
  std::string store;  // this server's mount of the store, with a trailing '/'
};

// Every identifier handed out, with who got it, and what was written into it.
class Ledger {
 public:
  void Add(uint32_t id, const std::string& who) {
    std::lock_guard<std::mutex> g(lock_);
    auto [at, fresh] = owners_.emplace(id, who);
    if (!fresh) duplicates_.push_back(std::to_string(id) + " to " + at->second + " and " + who);
  }
  void Wrote(uint32_t id, const Server* by, char byte, size_t size) {
    std::lock_guard<std::mutex> g(lock_);
    written_.push_back({id, by, byte, size});
  }
  struct TWritten {
    uint32_t id;
    const Server* by;
    char byte;
    size_t size;
  };
  std::vector<std::string> Duplicates() const { return duplicates_; }
  std::vector<TWritten> Written() const { return written_; }
  size_t Count() const { return owners_.size(); }

 private:
  std::mutex lock_;
  std::map<uint32_t, std::string> owners_;
  std::vector<std::string> duplicates_;
  std::vector<TWritten> written_;
};

// A kernel recording on channel `node` of `server` until `until`.
void RecordLoop(const Server& server, uint16_t node, Clock::time_point until, Ledger& ledger) {
  const std::string who = server.name + " kernel on channel " + std::to_string(node);
  test::RecordUntil(
      server, node, until,
      [&](uint32_t id) {
        ledger.Add(id, who);
        ledger.Wrote(id, &server, server.sound, kRecordBytes);
      },
      10s);
}

// An administrator of `server` until `until`: reserves identifiers, and
// uploads into every fourth one it was given.
void AdminLoop(const Server& server, Clock::time_point until, Ledger& ledger) {
  const std::string who = server.name + " administrator";
  const std::string bytes(kUploadBytes, server.upload);
  for (int n = 0; Clock::now() < until;) {
    try {
      admin::TAdminClient admin = server.Admin();
      while (Clock::now() < until) {
        const auto r = admin.Reserve({"Who=" + server.name});
        if (r.Status != 0 || r.Id == 0) continue;
        ledger.Add(r.Id, who);
        if (++n % 4) continue;
        const auto saved = admin.Save(false, r.Id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (saved.Status == 0) ledger.Wrote(r.Id, &server, server.upload, kUploadBytes);
      }
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);  // the server is away: try again
    }
  }
}

class GlusterStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { volume_ = std::make_unique<test::TGlusterVolume>(); }
  static void TearDownTestSuite() { volume_.reset(); }
  void SetUp() override {
    if (!volume_->Skip().empty()) GTEST_SKIP() << volume_->Skip();
    ASSERT_TRUE(volume_->Up()) << volume_->Error() << "\n" << volume_->Log();
  }
  static std::unique_ptr<test::TGlusterVolume> volume_;
};
std::unique_ptr<test::TGlusterVolume> GlusterStore::volume_;

// The fault this guards: the counter read under the lock came from the
// reading client's cache, and identifiers were handed out twice.
TEST_F(GlusterStore, TwoServersOnTwoMountsShareNothingTheyHandOut) {
  struct Case {
    const char* lease;
    bool faults;  // a brick and a server killed in the middle, started again
  };
  for (const Case c : {Case{"IdLease=1\r\n", false}, Case{"IdLease=64\r\n", true}}) {
    SCOPED_TRACE(c.lease);
    const std::string folder = "store-" + std::to_string(c.faults) + "/";
    std::vector<std::unique_ptr<Server>> servers;
    servers.push_back(std::make_unique<Server>("alpha", '\x11', '\x33', volume_->Mount(0) + folder, c.lease));
    servers.push_back(std::make_unique<Server>("beta", '\x22', '\x44', volume_->Mount(1) + folder, c.lease));
    for (auto& s : servers) ASSERT_NO_FATAL_FAILURE(s->Start());

    Ledger ledger;
    const auto until = Clock::now() + 8s;
    std::vector<std::thread> clients;
    for (auto& s : servers) {
      for (uint16_t node = 1; node <= kChannels; ++node)
        clients.emplace_back(RecordLoop, std::cref(*s), node, until, std::ref(ledger));
      for (int a = 0; a < 2; ++a) clients.emplace_back(AdminLoop, std::cref(*s), until, std::ref(ledger));
    }
    if (c.faults) {
      std::this_thread::sleep_for(2s);
      EXPECT_TRUE(volume_->KillBrick(1));
      std::this_thread::sleep_for(1s);
      servers[0]->Kill();
      std::this_thread::sleep_for(500ms);
      servers[0]->Start();
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(volume_->StartBricks()) << volume_->Log();
    }
    for (auto& t : clients) t.join();

    EXPECT_EQ(ledger.Duplicates(), std::vector<std::string>{});
    EXPECT_GT(ledger.Count(), 100u);
    std::printf("%zu identifiers handed out, %zu messages written\n", ledger.Count(), ledger.Written().size());
    // Every recording and upload holds its own writer's bytes, whole; one of
    // the killed server may have been cut short. Read through the other mount.
    size_t bad = 0, checked = 0;
    for (const auto& w : ledger.Written()) {
      const std::string path = MessagePath(volume_->Mount(1) + folder, w.id);
      const std::string bytes = fs::exists(path) ? ReadFile(path) : "(missing)";
      const bool whole = bytes == std::string(w.size, w.byte);
      const bool cut = c.faults && w.by == servers[0].get() && bytes.size() < w.size &&
                       bytes.find_first_not_of(w.byte) == std::string::npos;
      ++checked;
      if (!whole && !cut && ++bad <= 5)
        ADD_FAILURE() << path << " written by " << w.by->name << " holds " << bytes.size() << " bytes, starting "
                      << (bytes.empty() ? 0 : int(uint8_t(bytes[0])));
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(checked, 20u);
    for (auto& s : servers) s->Stop();
  }
}

// Two administrators given one identifier upload into it at once, through
// different servers: one upload wins the message, whole; the other is
// refused or replaces it whole, never mixes into it.
TEST_F(GlusterStore, UploadsIntoOneIdentifierThroughTwoServersNeverMix) {
  Server alpha("alpha", '\x11', '\x33', volume_->Mount(0) + "store-race/", "");
  Server beta("beta", '\x22', '\x44', volume_->Mount(1) + "store-race/", "");
  ASSERT_NO_FATAL_FAILURE(alpha.Start());
  ASSERT_NO_FATAL_FAILURE(beta.Start());
  // The administrator points may come up a little after the start line.
  std::unique_ptr<admin::TAdminClient> ca, cb;
  ASSERT_TRUE(test::WaitUntil([&] {
    try {
      if (!ca) ca = std::make_unique<admin::TAdminClient>(alpha.Admin());
      if (!cb) cb = std::make_unique<admin::TAdminClient>(beta.Admin());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  admin::TAdminClient &a = *ca, &b = *cb;
  struct Dump {
    ~Dump() {
      if (::testing::Test::HasFailure()) std::printf("%s\n%s\n", x.Log().c_str(), y.Log().c_str());
    }
    Server &x, &y;
  } dump{alpha, beta};
  constexpr size_t kBig = 1 << 20;
  const std::string bytesA(kBig, alpha.upload), bytesB(kBig, beta.upload);
  for (int round = 0; round < 6; ++round) {
    admin::TAdminClient::TReserveResult r;
    try {
      r = a.Reserve({"Who=race"});
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    ASSERT_EQ(r.Status, 0);
    uint8_t statusA = 255, statusB = 255;
    std::thread ta([&] {
      try {
        statusA = a.Save(false, r.Id, reinterpret_cast<const uint8_t*>(bytesA.data()), kBig).Status;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "alpha: " << e.what();
      }
    });
    std::thread tb([&] {
      try {
        statusB = b.Save(false, r.Id, reinterpret_cast<const uint8_t*>(bytesB.data()), kBig).Status;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "beta: " << e.what();
      }
    });
    ta.join();
    tb.join();
    EXPECT_TRUE(statusA == 0 || statusB == 0) << int(statusA) << " " << int(statusB);
    const std::string stored = ReadFile(MessagePath(volume_->Mount(0) + "store-race/", r.Id));
    EXPECT_TRUE((statusA == 0 && stored == bytesA) || (statusB == 0 && stored == bytesB))
        << "message " << r.Id << ": " << stored.size() << " bytes, " << std::count(stored.begin(), stored.end(), '\x33')
        << " of alpha's, " << std::count(stored.begin(), stored.end(), '\x44') << " of beta's";
  }
  alpha.Stop();
  beta.Stop();
}

// The UIDLs and subjects of the mail announcements a kernel has received.
std::map<std::string, std::string> Announced(TKernClient& k) {
  std::map<std::string, std::string> got;
  for (const auto& b : k.Drain())
    if (b.size() > 2 && b[0] == 0x80 && b[1] == 4) {
      auto items = test::ReplyItems(b);
      got.emplace(items["UIDL"], items["Subject"]);
    }
  return got;
}

// Mails one server took from the mailbox and no kernel accepted are held in
// the store: when that server is killed, the one that takes the mailbox's
// lease over announces them to its kernels and accepts them.
TEST_F(GlusterStore, HeldMailsOfAKilledServerAreAnnouncedAndAcceptedByTheOther) {
  test::TempDir mailHome;
  test::Dovecot dovecot(mailHome.Path(), {{"shared", "secret"}});
  ASSERT_TRUE(dovecot.Running()) << dovecot.LogText();
  const std::string box = "LeaseCheck=1\r\n[BoxAlias:Shared]\r\nBoxType=POP3\r\nTLS=none\r\nBoxServerName=127.0.0.1\r\n"
                          "BoxServerPort=" + std::to_string(dovecot.Pop3Port()) +
                          "\r\nUserName=shared\r\nPassword=secret\r\nCheckTimeOut=1\r\n";
  Server alpha("alpha", '\x11', '\x33', volume_->Mount(0) + "store-mail/", box);
  Server beta("beta", '\x22', '\x44', volume_->Mount(1) + "store-mail/", box);
  ASSERT_NO_FATAL_FAILURE(alpha.Start());
  ASSERT_TRUE(alpha.Logged("Аренда алиаса mail <Shared> взята сервером alpha", 15s)) << alpha.Log();
  auto ka = alpha.Kernel();
  ASSERT_NO_FATAL_FAILURE(beta.Start());
  ASSERT_TRUE(beta.Logged("Алиас mail <Shared> обслуживается другим сервером: alpha", 15s)) << beta.Log();
  auto kb = beta.Kernel();
  ASSERT_TRUE(ka && kb);

  for (int n = 0; n < 3; ++n) dovecot.Deliver("shared", test::PlainMail("held " + std::to_string(n), "text"));
  std::map<std::string, std::string> byAlpha, byBeta;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const auto& a : Announced(*ka)) byAlpha.insert(a);
        return byAlpha.size() >= 3;
      },
      30s))
      << alpha.Log();
  EXPECT_EQ(dovecot.Count("shared"), 0u);
  std::this_thread::sleep_for(3s);  // long enough for an announcement by beta to show
  for (const auto& a : Announced(*kb)) byBeta.insert(a);
  EXPECT_TRUE(byBeta.empty()) << byBeta.begin()->second;

  // Killed with the three held: beta takes the mailbox and announces them.
  alpha.Kill();
  ASSERT_TRUE(beta.Logged("Аренда алиаса mail <Shared> взята сервером beta", 20s)) << beta.Log();
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const auto& a : Announced(*kb)) byBeta.insert(a);
        return byBeta.size() >= 3;
      },
      20s))
      << beta.Log();
  EXPECT_EQ(byBeta, byAlpha);
  for (const auto& [uidl, subject] : byBeta) {
    const auto reply = test::ReplyItems(
        test::Ask(*kb, test::Record(std::string("\x80\x05", 2), {"Alias=Shared", "UIDL=" + uidl}), 0x80, 5));
    EXPECT_EQ(reply.count("Error") ? reply.at("Error") : "none", "0") << subject << "\n" << beta.Log();
    const uint32_t id = uint32_t(std::stoul(reply.count("FSID") ? reply.at("FSID") : "0"));
    EXPECT_NE(id, 0u) << subject;
    EXPECT_NE(ReadFile(MessagePath(volume_->Mount(0) + "store-mail/", id, ".mail")).find(subject), std::string::npos)
        << subject;
  }
  beta.Stop();
}

}  // namespace
}  // namespace fsrv
