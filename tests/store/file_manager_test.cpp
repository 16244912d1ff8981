// The message store against real folders in a temporary root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "store/file_manager.h"

namespace fs = std::filesystem;
using fsrv::EFileServerError;
using fsrv::TFileManager;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs_store_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "store";
    fs::create_directories(root_);
    config_ = (base_ / "FileServer.ini").string();
    // A range of one identifier: the counter file then follows every allocation.
    std::ofstream(config_) << "[FILESERVER]\r\nRootDir=" << root_.string() << "\r\nIdRange=1\r\n";
  }
  void TearDown() override { fs::remove_all(base_); }

  void Touch(const std::string& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  void WriteCounter(const std::vector<uint8_t>& bytes) {
    std::ofstream out(root_ / "fsf.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> ReadCounter() {
    std::ifstream in(root_ / "fsf.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string R(const std::string& rel) { return root_.string() + "/" + rel; }

  fs::path base_, root_;
  std::string config_;
};

TEST_F(StoreTest, EmptyStoreAllocatesOneThenCountsOn) {
  // 0 is what a failed reply carries: never handed out.
  TFileManager m(config_);
  EXPECT_EQ(m.RootDir(), root_.string() + "/");
  std::string name;
  EXPECT_EQ(m.AllocateMessageId(name), 1u);
  EXPECT_EQ(name, R("0/000/000/001.fsf"));
  EXPECT_TRUE(fs::is_directory(root_ / "0/000/000"));
  EXPECT_FALSE(fs::exists(name));  // the file itself is the caller's
  EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(m.AllocateMessageId(name), 2u);
  EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{3, 0, 0, 0}));
}

TEST_F(StoreTest, AnOldMessageZeroStaysReadable) {
  Touch("0/000/000/000.fsf");
  WriteCounter({0, 0, 0, 0});
  TFileManager m(config_);
  std::string name;
  EXPECT_TRUE(m.FindMessageFile(0, false, name));
  EXPECT_EQ(name, R("0/000/000/000.fsf"));
  EXPECT_EQ(m.AllocateMessageId(name), 1u);
}

TEST_F(StoreTest, AllocationSkipsIdentifiersThatHaveAnyFile) {
  WriteCounter({5, 0, 0, 0});
  Touch("0/000/000/005.mail");
  TFileManager m(config_);
  std::string name;
  EXPECT_EQ(m.AllocateMessageId(name), 6u);
  EXPECT_EQ(name, R("0/000/000/006.fsf"));
  EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{7, 0, 0, 0}));
}

TEST_F(StoreTest, CounterAtTopOfRangeWrapsPastZero) {
  WriteCounter({0xFF, 0xFF, 0xFF, 0xFF});
  TFileManager m(config_);
  EXPECT_EQ(m.NextId(), 4294967295u);
  std::string name;
  EXPECT_EQ(m.AllocateMessageId(name), 4294967295u);
  EXPECT_EQ(name, R("4/294/967/295.fsf"));
  EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(m.AllocateMessageId(name), 1u);
  EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{2, 0, 0, 0}));

  // A taken top identifier wraps the search itself.
  WriteCounter({0xFF, 0xFF, 0xFF, 0xFF});
  Touch("4/294/967/295.fsf");
  TFileManager again(config_);
  EXPECT_EQ(again.AllocateMessageId(name), 1u);
  EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{2, 0, 0, 0}));
}

TEST_F(StoreTest, ScanWithoutCounterFindsOnePastHighestVoiceMessage) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    uint32_t next;
  };
  const std::vector<Case> cases = {
      {"empty root", {}, {}, 0},
      {"highest of two files", {"0/000/001/999.fsf", "0/000/001/017.fsf"}, {}, 2000},
      {"empty top folder", {}, {"1"}, 1000000000u},
      {"folder 3 is ignored", {"0/000/000/004.fsf", "3/000/000/100.fsf"}, {}, 5},
      {"other extensions, hidden files, long names ignored",
       {"0/000/000/007.fsf", "0/000/000/900.mail", "0/000/000/.950.fsf", "0/000/000/9999.fsf"}, {}, 8},
      {"greatest folder wins even when empty", {"0/000/000/004.fsf"}, {"0/001/002"}, 1002000},
      {"plain file named like a folder is skipped", {"0/000/000/004.fsf", "2"}, {}, 5},
      {"sum past the 32-bit range wraps", {"2/999/999/999.fsf"}, {}, uint32_t(2999999999ull + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& f : c.files) Touch(f);
    for (const auto& d : c.dirs) fs::create_directories(root_ / d);
    TFileManager m(config_);
    EXPECT_EQ(m.NextId(), c.next);
  }
}

TEST_F(StoreTest, DamagedCounterFailsConstructionNamingTheFile) {
  for (const auto& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3}}) {
    WriteCounter(bytes);
    try {
      TFileManager m(config_);
      ADD_FAILURE() << "constructed with a counter of " << bytes.size() << " bytes";
    } catch (const EFileServerError& e) {
      EXPECT_NE(std::string(e.what()).find("fsf.bin"), std::string::npos) << e.what();
    }
  }
}

TEST_F(StoreTest, LongerCounterIsReadFromItsFirstFourBytesAndRewrittenWhole) {
  WriteCounter({7, 1, 0, 0, 0xAA, 0xBB});
  TFileManager m(config_);
  EXPECT_EQ(m.NextId(), 263u);
  std::string name;
  EXPECT_EQ(m.AllocateMessageId(name), 263u);
  EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{8, 1, 0, 0}));
}

TEST_F(StoreTest, FindMessageFile) {
  TFileManager m(config_);
  std::string name;
  EXPECT_FALSE(m.FindMessageFile(42, false, name));
  EXPECT_EQ(name, R("0/000/000/042.fsf"));
  EXPECT_FALSE(fs::exists(root_ / "0"));  // no folders without being asked

  Touch("0/000/000/042.icq");
  EXPECT_TRUE(m.FindMessageFile(42, false, name));
  EXPECT_EQ(name, R("0/000/000/042.icq"));

  // A folder that matches the pattern is not a message.
  fs::create_directories(root_ / "0/000/000/043.dir");
  EXPECT_FALSE(m.FindMessageFile(43, false, name));
  EXPECT_EQ(name, R("0/000/000/043.fsf"));

  EXPECT_FALSE(m.FindMessageFile(1234567890, true, name));
  EXPECT_EQ(name, R("1/234/567/890.fsf"));
  EXPECT_TRUE(fs::is_directory(root_ / "1/234/567"));
}

TEST_F(StoreTest, DeleteRemovesEveryFileOfTheIdentifierOnly) {
  Touch("0/000/000/042.fsf");
  Touch("0/000/000/042.mail");
  Touch("0/000/000/043.fsf");
  TFileManager m(config_);
  using D = TFileManager::TDeleted;
  EXPECT_EQ(m.DeleteMessage(42), D::Deleted);
  EXPECT_FALSE(fs::exists(root_ / "0/000/000/042.fsf"));
  EXPECT_FALSE(fs::exists(root_ / "0/000/000/042.mail"));
  EXPECT_TRUE(fs::exists(root_ / "0/000/000/043.fsf"));
  EXPECT_TRUE(fs::is_directory(root_ / "0/000/000"));  // folders stay
  EXPECT_EQ(m.DeleteMessage(42), D::NotFound);
  EXPECT_EQ(m.DeleteMessage(77), D::NotFound);
}

TEST_F(StoreTest, DeleteMessagesLogsOneLinePerIdentifier) {
  Touch("0/000/000/001.fsf");
  Touch("0/000/000/003.mail");
  TFileManager m(config_);
  struct Case {
    bool logDeleted;
    std::vector<std::string> lines;
  };
  for (const Case& c : {Case{true,
                             {"Сообшение удалено (MessID: 1): ", "Ошибка удаления файла (MessID: 2): ",
                              "Сообшение удалено (MessID: 3): "}},
                        Case{false, {"Ошибка удаления файла (MessID: 1): ", "Ошибка удаления файла (MessID: 2): ",
                                     "Ошибка удаления файла (MessID: 3): "}}}) {
    std::vector<std::string> got;
    EXPECT_TRUE(fsrv::DeleteMessages(m, {1, 2, 3}, [&](const std::string& l) { got.push_back(l); }, c.logDeleted));
    EXPECT_EQ(got, c.lines);  // the second pass finds nothing left
  }
}

TEST_F(StoreTest, RootFromConfiguration) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(base_.c_str()), 0);
  struct Case {
    const char* ini;
    std::string root;
  };
  const std::vector<Case> cases = {
      {"[FILESERVER]\r\nRootDir=  rel/voice  \r\n", base_.string() + "/rel/voice/"},
      {"[FILESERVER]\r\nRootDir=\r\n", base_.string() + "/FileServer/"},
      {"[OTHER]\r\n", base_.string() + "/FileServer/"},
  };
  for (const auto& c : cases) {
    std::ofstream(config_, std::ios::trunc) << c.ini;
    TFileManager m(config_);
    EXPECT_EQ(m.RootDir(), c.root) << c.ini;
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(StoreTest, ConcurrentAllocationsNeverRepeat) {
  TFileManager m(config_);
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::string name;
      for (int i = 0; i < kEach; ++i) got[t].push_back(m.AllocateMessageId(name));
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
  EXPECT_EQ(m.NextId(), uint32_t(kThreads * kEach) + 1);  // 0 is skipped
}

}  // namespace

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Entries of `dir` whose name starts with a dot: temporaries left behind.
size_t HiddenEntries(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string()[0] == '.';
  return n;
}

TEST_F(StoreTest, NewMessagesTakeTheirExtensionAndTheNextIdentifier) {
  TFileManager m(config_);
  const std::pair<const char*, std::string> cases[] = {
      {".mail", "description\r\n"}, {".http", std::string("in\0out", 6)}, {".icq", ""}, {".fsf", "RIFF"}};
  uint32_t expected = 1;
  for (const auto& [ext, bytes] : cases) {
    const TFileManager::TNewMessage stored = m.StoreNewMessage(ext, bytes);
    EXPECT_EQ(stored.Id, expected) << ext;
    EXPECT_EQ(stored.Path, R("0/000/000/00" + std::to_string(expected) + ext));
    EXPECT_EQ(Slurp(stored.Path), bytes) << ext;
    std::string found;
    EXPECT_TRUE(m.FindMessageFile(stored.Id, false, found));
    EXPECT_EQ(found, stored.Path);
    ++expected;
  }
  EXPECT_EQ(HiddenEntries(root_ / "0/000/000"), 0u);
  // A reserved message counts as taken before its file is written.
  const TFileManager::TNewMessage reserved = m.ReserveMessage(".mail");
  EXPECT_EQ(reserved.Id, expected);
  EXPECT_FALSE(fs::exists(reserved.Path));
  EXPECT_EQ(m.StoreNewMessage(".icq", "x").Id, expected + 1);
}

TEST_F(StoreTest, DurableWriteReplacesAndLeavesNothingOnFailure) {
  const std::string path = (root_ / "note.mail").string();
  fsrv::WriteFileDurably(path, "first, longer text");
  fsrv::WriteFileDurably(path, "second");
  EXPECT_EQ(Slurp(path), "second");
  // A temporary left by an interrupted write does not stop the next one.
  std::ofstream(root_ / ".note.mail.part") << "stale";
  fsrv::WriteFileDurably(path, "third");
  EXPECT_EQ(Slurp(path), "third");
  EXPECT_EQ(HiddenEntries(root_), 0u);

  EXPECT_THROW(fsrv::WriteFileDurably((root_ / "missing" / "x.mail").string(), "y"), EFileServerError);
  fs::create_directory(root_ / "taken.mail");  // a folder in the way of the rename
  EXPECT_THROW(fsrv::WriteFileDurably((root_ / "taken.mail").string(), "y"), EFileServerError);
  EXPECT_EQ(HiddenEntries(root_), 0u);
  EXPECT_THROW(fsrv::WriteNewFile(path, "over", true), EFileServerError);  // never over a file
  EXPECT_EQ(Slurp(path), "third");
}

}  // namespace
