// The alias lease between processes: one holder at a time, its name seen by
// the others, taken over when the holder dies or lets go.
#include "store/alias_lease.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "log/log.h"
#include "tests/support/log_file.h"
#include "tests/support/temp_dir.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(AliasLeaseFileName, NamesAreSafeAndFoldedAsTheAliasIsLookedUp) {
  const std::string longName(300, 'a');
  struct Case {
    const char* kind;
    std::string name;
    bool caseBlind;
    std::string expected;
  } cases[] = {
      {"mail", "Office", true, "mail-office.lock"},
      {"mail", "Office", false, "mail-Office.lock"},
      {"icq", "123456789", false, "icq-123456789.lock"},
      {"mail", "a.b-c_d", true, "mail-a.b-c_d.lock"},
      {"mail", "../etc/passwd", true, "mail-%2E.%2Fetc%2Fpasswd.lock"},
      {"mail", ".hidden", true, "mail-%2Ehidden.lock"},
      {"mail", "a b%c", true, "mail-a%20b%25c.lock"},
      {"mail", "\xCF\xEE\xF7\xF2\xE0", true, "mail-%CF%EE%F7%F2%E0.lock"},  // Cyrillic, not folded
      {"mail", "", true, "mail-.lock"},
  };
  for (const Case& c : cases) EXPECT_EQ(AliasLeaseFileName(c.kind, c.name, c.caseBlind), c.expected) << c.name;

  // Cut to fit a file name; names differing only past the cut stay apart.
  const std::string a = AliasLeaseFileName("mail", longName + "1", true);
  const std::string b = AliasLeaseFileName("mail", longName + "2", true);
  EXPECT_LE(a.size(), 255u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, AliasLeaseFileName("mail", longName + "1", true));
}

// A child process that tries the lease and reports "1<holder>" (taken) or
// "0<holder>" (refused) through a pipe; holding, it waits to be killed.
class Contender {
 public:
  Contender(const std::string& root, const std::string& name, const std::string& server) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      TAliasLease lease(root, "mail", name, true, server);
      const bool took = lease.Check();
      const std::string report = (took ? "1" : "0") + lease.Holder();
      if (::write(p[1], report.data(), report.size()) < 0) ::_exit(1);
      ::close(p[1]);
      if (lease.Held())
        for (;;) ::pause();
      ::_exit(0);
    }
    ::close(p[1]);
    char buf[256];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) report_.assign(buf, size_t(n));
    ::close(p[0]);
    // A refused child is gone before the test goes on: its copy of the
    // parent's descriptors would keep the parent's lock alive.
    if (!Took()) Kill();
  }
  ~Contender() { Kill(); }
  bool Took() const { return !report_.empty() && report_[0] == '1'; }
  std::string Holder() const { return report_.empty() ? "?" : report_.substr(1); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string report_;
};

class AliasLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { LogOpenAt(dir.Slash(), "FileServer.bin", ""); }
  void TearDown() override { LogClose(); }
  std::string Log() const { return test::InCodePage(test::HourLogText(dir.Slash())); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  TempDir dir;
  std::string root = dir.Slash() + "store/";
};

TEST_F(AliasLeaseTest, OneHolderAtATimeTakenOverWhenTheHolderIsKilled) {
  Contender first(root, "Office", "alpha");
  ASSERT_TRUE(first.Took());
  EXPECT_EQ(first.Holder(), "alpha");

  // The case-blind alias names the same lease.
  TAliasLease mine(root, "mail", "OFFICE", true, "beta");
  EXPECT_FALSE(mine.Check());
  EXPECT_FALSE(mine.Held());
  EXPECT_EQ(mine.Holder(), "alpha");
  EXPECT_FALSE(mine.Check());  // refused again: logged once

  first.Kill();
  EXPECT_TRUE(mine.Check());
  EXPECT_TRUE(mine.Held());
  EXPECT_EQ(mine.Holder(), "beta");
  EXPECT_TRUE(mine.Check());  // re-asserted
  const std::string file = test::ReadFile(mine.Path());
  EXPECT_EQ(file.rfind("Server=beta\nPid=" + std::to_string(::getpid()) + "\nTaken=", 0), 0u) << file;

  Contender second(root, "office", "gamma");
  EXPECT_FALSE(second.Took());
  EXPECT_EQ(second.Holder(), "beta");

  mine.Release();
  EXPECT_FALSE(mine.Held());
  Contender third(root, "office", "gamma");
  EXPECT_TRUE(third.Took());
  third.Kill();
  EXPECT_TRUE(mine.Check());

  const std::string log = Log();
  EXPECT_EQ(Count(log, "Алиас mail <OFFICE> обслуживается другим сервером: alpha"), 1u) << log;
  EXPECT_EQ(Count(log, "Аренда алиаса mail <OFFICE> взята сервером beta"), 2u) << log;
  EXPECT_EQ(Count(log, "Аренда алиаса mail <OFFICE> освобождена сервером beta"), 1u) << log;
}

TEST_F(AliasLeaseTest, AReplacedLockFileEndsTheLease) {
  TAliasLease mine(root, "icq", "123456", false, "beta");
  ASSERT_TRUE(mine.Check());
  // An operator clearing the folder would let another server lock a new file.
  fs::remove(mine.Path());
  EXPECT_FALSE(mine.Check());
  EXPECT_FALSE(mine.Held());
  EXPECT_EQ(mine.Holder(), "");
  EXPECT_TRUE(mine.Check());  // the new file is free
  EXPECT_NE(Log().find("Аренда алиаса icq <123456> потеряна сервером beta: файл аренды удалён или заменён"),
            std::string::npos)
      << Log();
}

TEST_F(AliasLeaseTest, AnUnwritableStoreRefusesAndSaysSoOnce) {
  fs::create_directories(root);
  test::WriteFile(root + "leases", "a file where the folder should be");
  TAliasLease mine(root, "mail", "Office", true, "beta");
  EXPECT_FALSE(mine.Check());
  EXPECT_FALSE(mine.Check());
  EXPECT_EQ(Count(Log(), "Ошибка аренды алиаса mail <Office>"), 1u) << Log();
}

// Dropping the lease (the mailbox list or agent going away) frees it at once.
TEST_F(AliasLeaseTest, TheDestructorReleases) {
  {
    TAliasLease mine(root, "mail", "Office", true, "beta");
    ASSERT_TRUE(mine.Check());
    EXPECT_FALSE(Contender(root, "Office", "gamma").Took());
  }
  EXPECT_TRUE(Contender(root, "Office", "gamma").Took());
}

}  // namespace
}  // namespace fsrv
