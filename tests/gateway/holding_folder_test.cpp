// The holding folder against a real folder, and the UIDL draw it shares with
// the in-memory holder.
#include "gateway/holding_folder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/error.h"

namespace fs = std::filesystem;
using namespace fsrv;

namespace {

// Gives each test a fresh folder under /tmp. The holding folder sits two levels down and is not
// created here, so a test must construct THoldingFolder, or create the path itself, before it uses
// Put. dir_ ends in a slash because file names are appended to it directly.
class HoldingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/fs_holding_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    dir_ = (base_ / "a" / "b").string() + "/";
  }
  void TearDown() override { fs::remove_all(base_); }
  void Put(const std::string& name, const std::string& text = "x") { std::ofstream(dir_ + name) << text; }

  fs::path base_;
  std::string dir_;
};

TEST(HoldingFolder, OnlyPlainNamesNameHeldMessages) {
  // The length given with "a\0b" keeps the zero in the name; without it the string would be just
  // "a" and count as plain. The two long names pin the limit: 255 characters pass, 256 do not.
  const std::pair<std::string, bool> cases[] = {
      {"241213153045123-0A1F", true},
      {"any name", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"..\\x", false},
      {"C:x", false},
      {"a/b", false},
      {".hidden", false},
      {".part-241213153045123-0A1F", false},
      {std::string("a\0b", 3), false},
      {"a\tb", false},
      {"a\r\nb", false},
      {"\x7f", true},  // DEL is no path hazard
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(IsPlainName(name), plain) << name;
}

TEST(HoldingFolder, DrawTakesTheFirstFreeUidlAndGivesUpAfterAThousand) {
  int asked = 0;
  std::set<std::string> seen;
  const std::string uidl = DrawUidl([&](const std::string& u) {
    seen.insert(u);
    // Refuses two candidates and accepts the third, so exactly three calls are expected and the
    // result must be one of the names offered.
    return ++asked == 3;
  });
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(seen.count(uidl));
  EXPECT_TRUE(IsPlainName(uidl));

  asked = 0;
  // A predicate that accepts nothing must end in an exception after 1000 tries, not in an endless
  // loop.
  EXPECT_THROW(DrawUidl([&](const std::string&) {
                 ++asked;
                 return false;
               }),
               Exception);
  EXPECT_EQ(asked, 1000);
}

TEST_F(HoldingFolderTest, HoldListReadRemove) {
  THoldingFolder folder(dir_);
  ASSERT_TRUE(fs::is_directory(dir_));
  const std::string a = folder.Hold("first\r\n");
  const std::string b = folder.Hold(std::string("with\0zero", 9));
  EXPECT_NE(a, b);
  folder.Sync();

  std::vector<std::string> names = folder.List();
  // Compared as sets, since the test relies on no order in the list.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{a, b}));
  EXPECT_TRUE(folder.Holds(a));
  EXPECT_EQ(folder.Read(a), "first\r\n");
  EXPECT_EQ(folder.Read(b), std::string("with\0zero", 9));

  EXPECT_TRUE(folder.Remove(a));
  EXPECT_FALSE(folder.Holds(a));
  // A second removal reports false rather than throwing, while reading the removed message does
  // throw.
  EXPECT_FALSE(folder.Remove(a));
  EXPECT_THROW(folder.Read(a), Exception);
  EXPECT_EQ(folder.List(), std::vector<std::string>{b});
}

TEST_F(HoldingFolderTest, ListsAndHoldsOnlyPlainRegularFiles) {
  THoldingFolder folder(dir_);
  Put("held");
  Put(".hidden");
  fs::create_directory(dir_ + "sub");
  // The link dangles until the next line writes its target. By the time List runs it leads to a
  // regular file, so it has to be left out for being a link.
  fs::create_symlink(base_ / "outside", dir_ + "link");
  std::ofstream(base_ / "outside") << "secret";
  EXPECT_EQ(folder.List(), std::vector<std::string>{"held"});
  // "../b/held" leads back to the existing file "held", so it is the form of the name that gets it
  // refused, not a missing file.
  for (const char* name : {".hidden", "sub", "link", "../b/held", "missing"}) EXPECT_FALSE(folder.Holds(name)) << name;
  EXPECT_TRUE(folder.Holds("held"));
}

TEST_F(HoldingFolderTest, LeftoverTemporariesGoAndNothingIsLeftBehind) {
  // The files must lie there before the constructor runs, because the constructor is what clears
  // leftovers. Of the two hidden files just the one starting with ".part-" goes.
  fs::create_directories(dir_);
  Put(".part-0101010101010-AAAA", "half a message");
  Put(".other", "kept");
  THoldingFolder folder(dir_);
  EXPECT_FALSE(fs::exists(dir_ + ".part-0101010101010-AAAA"));
  EXPECT_TRUE(fs::exists(dir_ + ".other"));

  const std::string uidl = folder.Hold("m");
  folder.Sync();
  size_t entries = 0;
  // Walks the folder itself, because List leaves hidden names out and would not show a temporary
  // that stayed.
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename() != ".other";
  EXPECT_EQ(entries, 1u) << "a temporary stayed beside " << uidl;
}

// A batch larger than the files it keeps open is flushed in parts while it
// is held, and by several threads at once: every message arrives whole, and
// no descriptor outlives the sync.
TEST_F(HoldingFolderTest, LargeBatchIsHeldWholeAndLeavesNoDescriptorOpen) {
  // The iterator's own descriptor is counted as well, but equally in both calls, so it cancels
  // out.
  const auto openDescriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  THoldingFolder folder(dir_);
  // Counted after construction, so whatever the folder object keeps open for itself is on both
  // sides of the comparison.
  const size_t before = openDescriptors();
  std::vector<std::string> uidls;
  for (int i = 0; i < 150; ++i) uidls.push_back(folder.Hold("message " + std::to_string(i)));
  folder.Sync();
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(folder.List().size(), uidls.size());
  for (size_t i = 0; i < uidls.size(); ++i) EXPECT_EQ(folder.Read(uidls[i]), "message " + std::to_string(i));
}

// Writes that fail inside a burst, made by several writers at once: the
// batch is durable up to the first failure in the order held, that failure
// is the one reported, and nothing else of the batch stays in the folder;
// also when the files before it were flushed while the batch went on.
TEST_F(HoldingFolderTest, WritesFailingInABurstKeepOnlyWhatWasHeldBefore) {
  struct TCase {
    const char* name;
    int count;
    bool (*tooBig)(int i);
    size_t durable;  // and so the index of the failed write
  };
  const TCase cases[] = {
      {"every second too big", 16, [](int i) { return i % 2 == 1; }, 1},
      {"one too big after an early flush", 100, [](int i) { return i == 80; }, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{4096, 4096};  // no file may grow past this
      ::setrlimit(RLIMIT_FSIZE, &limit);
      int fault = 0;
      try {
        THoldingFolder folder(dir_);
        std::vector<std::string> uidls;
        try {
          for (int i = 0; i < c.count; ++i) uidls.push_back(folder.Hold(c.tooBig(i) ? std::string(20000, 'x') : "small"));
        } catch (const std::exception&) {
          // Once a failure is known the next Hold refuses; the Sync tells the rest.
        }
        size_t durable = 99;
        try {
          folder.Sync(&durable);
          fault = 1;  // the failure went unreported
        } catch (const std::exception& e) {
          const std::vector<std::string> listed = folder.List();
          if (durable != c.durable || uidls.size() <= c.durable) fault = 2;
          else if (std::string(e.what()).find(uidls[c.durable]) == std::string::npos) fault = 3;  // not the first failed write
          else if (std::set<std::string>(listed.begin(), listed.end()) !=
                   std::set<std::string>(uidls.begin(), uidls.begin() + static_cast<long>(c.durable)))
            fault = 4;
        }
      } catch (const std::exception&) {
        fault = 5;
      }
      ::_exit(fault);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 unreported, 2 durable count, 3 wrong failure, 4 listing, 5 folder";
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, c.durable) << "only the messages before the failure are held";
  }
}

TEST_F(HoldingFolderTest, FolderThatCannotBeMadeThrowsOrReports) {
  std::ofstream(base_ / "file") << "in the way";
  const std::string blocked = (base_ / "file" / "x").string() + "/";
  EXPECT_THROW(THoldingFolder{blocked}, std::exception);
  std::error_code ec;
  THoldingFolder folder(blocked, &ec);
  EXPECT_TRUE(ec);
  EXPECT_THROW(folder.List(), Exception);
  // The file is made by the writer: its failure comes at the latest with
  // the Sync, and the next Hold refuses.
  EXPECT_THROW(
      {
        folder.Hold("m");
        folder.Sync();
      },
      Exception);
  EXPECT_THROW(
      {
        folder.Hold("m");
        folder.Hold("n");
        folder.Sync();
      },
      Exception);
}

}  // namespace
