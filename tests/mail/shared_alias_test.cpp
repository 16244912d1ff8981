// Two servers sharing one store, each with its own program folder and
// kernel, both configured with the same mailbox (on a real Dovecot) and the
// same ICQ number (on the tests' OSCAR server): each alias is served by one
// of them at a time, and the other takes it over when that one is killed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "tests/icq/oscar_server.h"
#include "tests/mail/running_server.h"
#include "tests/mail/test_mails.h"
#include "tests/support/dovecot.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::ChildProcess;
using test::ReplyItems;

constexpr uint32_t kUin = 1001;
constexpr auto kPeriod = 1s;  // CheckTimeOut and LeaseCheck
// What a loaded machine running the sanitizer build may add to one period.
constexpr auto kSlack = 4s;

// One server in a program folder of its own below `top`, on the shared store.
class Server {
 public:
  Server(const fs::path& top, const std::string& name, const std::string& aliases) : dir_(top / name) {
    fs::create_directories(dir_);
    const fs::path bin = FS_BIN_DIR;
    for (const char* f : {"FileServer.bin", "srv_ZELO_TPKT_Transport.so", "LogClient.so"})
      fs::copy_file(bin / f, dir_ / f);
    kern_ = test::FreePort();
    test::WriteFile((dir_ / "FileServer.ini").string(),
                    "[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(kern_) +
                        "\r\n[ADMIN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(test::FreePort()) +
                        "\r\n[ADMIN_DATA_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(test::FreePort()) +
                        "\r\n[FILESERVER]\r\nRootDir=" + (top / "store").string() +
                        "\r\n[CLUSTER]\r\nServerName=" + name + "\r\nLeaseCheck=1\r\n" + aliases);
    process_ = std::make_unique<ChildProcess>((dir_ / "FileServer.bin").string(), std::vector<std::string>{"RUN"},
                                              dir_.string() + "/");
  }
  ~Server() {
    process_->Signal(SIGTERM);
    process_->Wait(20s);
  }

  bool Started() { return process_->WaitFor("Running as application - OK", 20s); }
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(10s);
  }
  // A kernel that has had a reply, so that announcements reach it.
  std::unique_ptr<TKernClient> Kernel() const {
    std::unique_ptr<TKernClient> k;
    test::WaitUntil([&] {
      try {
        k = std::make_unique<TKernClient>("127.0.0.1", kern_);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    if (k) test::Ask(*k, test::Record(std::string("\x80\x00", 2), {}), 0x80, 0);
    return k;
  }
  std::string Log() const {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir_ / "Logs", ec))
      if (e.is_regular_file()) all += test::ReadLogFile(e.path().string());
    return all;
  }
  bool Logged(const std::string& line, std::chrono::milliseconds limit) const {
    return test::WaitUntil([&] { return Log().find(line) != std::string::npos; }, limit);
  }

 private:
  fs::path dir_;
  int kern_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// The subjects of the mail announcements a kernel has received.
std::multiset<std::string> Announced(TKernClient& k) {
  std::multiset<std::string> subjects;
  for (const Bytes& b : k.Drain())
    if (b.size() > 2 && b[0] == 0x80 && b[1] == 4) subjects.insert(ReplyItems(b)["Subject"]);
  return subjects;
}

class SharedAliases : public ::testing::Test {
 protected:
  void SetUp() override {
    oscar_.AddAccount(kUin, "secret");
    dovecot_ = std::make_unique<test::Dovecot>(top_.Path(), std::vector<test::Dovecot::User>{{"shared", "secret"}});
    ASSERT_TRUE(dovecot_->Running()) << dovecot_->LogText();
    aliases_ = "[BoxAlias:Shared]\r\nBoxType=POP3\r\nTLS=none\r\nBoxServerName=127.0.0.1\r\nBoxServerPort=" +
               std::to_string(dovecot_->Pop3Port()) + "\r\nUserName=shared\r\nPassword=secret\r\nCheckTimeOut=1\r\n" +
               "[ICQAlias:Default]\r\nICQServer=127.0.0.1\r\nICQPort=" + std::to_string(oscar_.LoginPort()) +
               "\r\nUIN=" + std::to_string(kUin) + "\r\nPassword=secret\r\n";
  }

  // The server started, its lease lines logged: its kernel, or none.
  static std::unique_ptr<TKernClient> Up(Server& s, const std::vector<std::string>& lines) {
    if (!s.Started()) return nullptr;
    for (const auto& line : lines)
      if (!s.Logged(line, 10s)) {
        ADD_FAILURE() << line << "\n" << s.Log();
        return nullptr;
      }
    return s.Kernel();
  }

  test::TempDir top_;
  test::OscarTestServer oscar_;
  std::unique_ptr<test::Dovecot> dovecot_;
  std::string aliases_;
};

TEST_F(SharedAliases, EachAliasIsServedOnceAndTakenOverWhenItsServerIsKilled) {
  Server alpha(top_.Path(), "alpha", aliases_);
  auto ka = Up(alpha, {"Аренда алиаса mail <Shared> взята сервером alpha",
                       "Аренда алиаса icq <1001> взята сервером alpha"});
  ASSERT_TRUE(ka);
  ASSERT_TRUE(test::WaitUntil([&] { return oscar_.Online(kUin); }, 10s));

  Server beta(top_.Path(), "beta", aliases_);
  auto kb = Up(beta, {"Алиас mail <Shared> обслуживается другим сервером: alpha",
                      "Алиас icq <1001> обслуживается другим сервером: alpha"});
  ASSERT_TRUE(kb);

  // Mails over several check periods: every one fetched, each announced once,
  // all by the holder.
  std::multiset<std::string> expected;
  for (int n = 0; n < 6; ++n) {
    const std::string subject = "shared " + std::to_string(n);
    dovecot_->Deliver("shared", test::PlainMail(subject, "text"));
    expected.insert(subject);
    if (n % 2) std::this_thread::sleep_for(700ms);
  }
  std::multiset<std::string> byAlpha, byBeta;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (const auto& s : Announced(*ka)) byAlpha.insert(s);
        return byAlpha.size() >= expected.size();
      },
      30s))
      << alpha.Log();
  std::this_thread::sleep_for(kPeriod * 3);  // long enough for a second announcement to show
  for (const auto& s : Announced(*ka)) byAlpha.insert(s);
  for (const auto& s : Announced(*kb)) byBeta.insert(s);
  EXPECT_EQ(byAlpha, expected);
  EXPECT_TRUE(byBeta.empty()) << *byBeta.begin();
  EXPECT_EQ(dovecot_->Count("shared"), 0u);
  // One session of the number all along.
  EXPECT_EQ(oscar_.Logins(kUin), 1);
  EXPECT_EQ(beta.Log().find("ICQ LOGIN ATTEMPT"), std::string::npos) << beta.Log();

  alpha.Kill();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(beta.Logged("Аренда алиаса mail <Shared> взята сервером beta", kPeriod + kSlack)) << beta.Log();
  ASSERT_TRUE(beta.Logged("Аренда алиаса icq <1001> взята сервером beta", kPeriod + kSlack)) << beta.Log();
  EXPECT_LE(std::chrono::steady_clock::now() - killed, kPeriod + kSlack);
  EXPECT_TRUE(test::WaitUntil([&] { return oscar_.Logins(kUin) == 2 && oscar_.Online(kUin); }, 10s));

  dovecot_->Deliver("shared", test::PlainMail("after the takeover", "text"));
  auto got = kb->WaitFor(
      [](const Bytes& b) {
        return b.size() > 2 && b[0] == 0x80 && b[1] == 4 && ReplyItems(b)["Subject"] == "after the takeover";
      },
      30s);
  EXPECT_TRUE(got) << beta.Log();
}

// With the store shared, what the killed server took and no kernel accepted
// (mails the mail server deleted already, ICQ messages) is held beside the
// lease: the server that takes the lease over announces it and accepts it,
// and until then only the holder offers it.
TEST_F(SharedAliases, HeldItemsInASharedStoreAreAnnouncedAndAcceptedByTheServerTakingOver) {
  const std::string shared = "SharedStore=1\r\n" + aliases_;
  Server alpha(top_.Path(), "alpha", shared);
  auto ka = Up(alpha, {"Аренда алиаса mail <Shared> взята сервером alpha",
                       "Аренда алиаса icq <1001> взята сервером alpha"});
  ASSERT_TRUE(ka);
  ASSERT_TRUE(test::WaitUntil([&] { return oscar_.Online(kUin); }, 10s));
  Server beta(top_.Path(), "beta", shared);
  auto kb = Up(beta, {"Алиас mail <Shared> обслуживается другим сервером: alpha",
                      "Алиас icq <1001> обслуживается другим сервером: alpha"});
  ASSERT_TRUE(kb);

  // What alpha's kernel heard of: UIDL -> mail subject or ICQ text.
  std::map<std::string, std::string> mails, icq;
  using TSeen = std::map<std::string, std::string>;
  const auto collect = [](TKernClient& k, TSeen& m, TSeen& i) {
    for (const Bytes& b : k.Drain()) {
      if (b.size() < 2 || b[1] != 4) continue;
      auto items = ReplyItems(b);
      if (b[0] == 0x80) m.emplace(items["UIDL"], items["Subject"]);
      if (b[0] == 0x83) i.emplace(items["UIDL"], items["Msg"]);
    }
  };
  dovecot_->Deliver("shared", test::PlainMail("held one", "text"));
  dovecot_->Deliver("shared", test::PlainMail("held two", "text"));
  const std::string text = "held message";
  ASSERT_TRUE(oscar_.SendChannel1(kUin, "2002", 0x0000, Bytes(text.begin(), text.end())));
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        collect(*ka, mails, icq);
        return mails.size() >= 2 && icq.size() >= 1;
      },
      30s))
      << alpha.Log();
  // Beta holds neither lease: it offers nothing of what lies beside them.
  const auto offered = [&](uint8_t gateway, const std::string& alias) {
    const std::string prefix{char(gateway), '\x03'};
    return ReplyItems(test::Ask(*kb, test::Record(prefix, {"Alias=" + alias}), gateway, 3));
  };
  EXPECT_EQ(offered(0x80, "Shared")["Count"], "0");
  EXPECT_EQ(offered(0x83, "Default")["Count"], "0");

  alpha.Kill();
  ASSERT_TRUE(beta.Logged("Аренда алиаса mail <Shared> взята сервером beta", kPeriod + kSlack)) << beta.Log();
  ASSERT_TRUE(beta.Logged("Аренда алиаса icq <1001> взята сервером beta", kPeriod + kSlack)) << beta.Log();
  std::map<std::string, std::string> mailsB, icqB;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        collect(*kb, mailsB, icqB);
        return mailsB.size() >= mails.size() && icqB.size() >= icq.size();
      },
      10s));
  EXPECT_EQ(mailsB, mails);
  EXPECT_EQ(icqB, icq);
  EXPECT_EQ(offered(0x80, "Shared")["Count"], "2");

  for (const auto& [uidl, subject] : mailsB) {
    const Bytes accept = test::Record(std::string("\x80\x05", 2), {"Alias=Shared", "UIDL=" + uidl});
    auto r = ReplyItems(test::Ask(*kb, accept, 0x80, 5));
    EXPECT_EQ(r["Error"], "0") << subject << beta.Log();
    EXPECT_NE(r["FSID"], "0") << subject;
  }
  for (const auto& [uidl, msg] : icqB) {
    const Bytes accept = test::Record(std::string("\x83\x05", 2), {"Alias=Default", "UIDL=" + uidl});
    auto r = ReplyItems(test::Ask(*kb, accept, 0x83, 5));
    EXPECT_EQ(r["Error"], "0") << msg << beta.Log();
    EXPECT_FALSE(r["FSID"].empty()) << msg;
  }
  EXPECT_EQ(offered(0x80, "Shared")["Count"], "0");
  EXPECT_EQ(offered(0x83, "Default")["Count"], "0");
}

}  // namespace
}  // namespace fsrv
