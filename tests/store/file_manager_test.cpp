// The message store against real folders in a temporary root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "store/file_manager.h"

namespace fs = std::filesystem;
using fsrv::EFileServerError;
using fsrv::TFileManager;

namespace {

// Gives each test a new folder under /tmp holding the configuration file and, beside it, the
// store's root. The manager is not built here: a test puts its counter and files in place first
// and then constructs a TFileManager, because the starting identifier is settled at construction.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs_store_XXXXXX";
    // mkdtemp fills in the X's inside the array itself, so the template must be a writable array
    // and is copied to base_ only after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "store";
    fs::create_directories(root_);
    config_ = (base_ / "FileServer.ini").string();
    // A range of one identifier: the counter file then follows every allocation.
    std::ofstream(config_) << "[FILESERVER]\r\nRootDir=" << root_.string() << "\r\nIdRange=1\r\n";
  }
  void TearDown() override { fs::remove_all(base_); }

  // Makes the missing folders too, so a message can be placed in an empty root. The content is of
  // no interest; tests use only the file's name.
  void Touch(const std::string& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // Replaces the whole counter file. The bytes go out as given, with no length check, so a test
  // can also make a counter that is too short or too long.
  void WriteCounter(const std::vector<uint8_t>& bytes) {
    std::ofstream out(root_ / "fsf.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Reads to the end of the file, so comparing the result with four bytes also checks that the
  // file has no others. A missing file reads as an empty vector.
  std::vector<uint8_t> ReadCounter() {
    std::ifstream in(root_ / "fsf.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Joins plain strings rather than paths, since the results are compared character by character
  // with the names the manager returns.
  std::string R(const std::string& rel) { return root_.string() + "/" + rel; }

  fs::path base_, root_;
  std::string config_;
};

// With no counter and no files the search starts at 0, which is passed over, so 1 comes first.
// Under a range of one the counter then holds the identifier after the one handed out: 1 leaves
// {2, 0, 0, 0}.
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

// Skipping 0 applies to allocation only. A lookup of 0 still finds its file, while a counter
// standing at 0 gives 1 as the next new identifier.
TEST_F(StoreTest, AnOldMessageZeroStaysReadable) {
  Touch("0/000/000/000.fsf");
  WriteCounter({0, 0, 0, 0});
  TFileManager m(config_);
  std::string name;
  EXPECT_TRUE(m.FindMessageFile(0, false, name));
  EXPECT_EQ(name, R("0/000/000/000.fsf"));
  EXPECT_EQ(m.AllocateMessageId(name), 1u);
}

// The counter says 5, but 005.mail exists. A file of another extension takes the identifier as
// much as an .fsf would, so 6 is handed out and the counter moves to 7.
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
  // One past 4294967295 does not fit in 32 bits, so the file holds 0. That is a valid resting
  // value: the next allocation passes over it and gives 1.
  EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(m.AllocateMessageId(name), 1u);
  EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{2, 0, 0, 0}));

  // A taken top identifier wraps the search itself.
  WriteCounter({0xFF, 0xFF, 0xFF, 0xFF});
  Touch("4/294/967/295.fsf");
  // A second manager is needed to pick up the rewritten counter. It finds 4294967295 taken, goes
  // on to 0, skips that as well and ends at 1.
  TFileManager again(config_);
  EXPECT_EQ(again.AllocateMessageId(name), 1u);
  EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{2, 0, 0, 0}));
}

// Without a counter the start comes from the folder names: the greatest folder is followed at each
// level and the result is one past the highest .fsf there. For 0/000/001/999.fsf that is 1 * 1000
// + 999 + 1 = 2000; an empty 0/001/002 gives 1002000.
TEST_F(StoreTest, ScanWithoutCounterFindsOnePastHighestVoiceMessage) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    // The expected NextId(), which is where the search starts and not yet an identifier handed
    // out. That is why an empty root may show 0 here.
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
    // Each case needs a root without a counter file, as a counter from the case before would be
    // used in place of the scan. The configuration lies outside the root and survives.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& f : c.files) Touch(f);
    for (const auto& d : c.dirs) fs::create_directories(root_ / d);
    TFileManager m(config_);
    EXPECT_EQ(m.NextId(), c.next);
  }
}

// Fewer than four bytes cannot hold an identifier. The constructor throws instead of falling back
// to the scan, so a damaged counter is not mistaken for a missing one.
TEST_F(StoreTest, DamagedCounterFailsConstructionNamingTheFile) {
  for (const auto& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3}}) {
    WriteCounter(bytes);
    // Caught by hand instead of with EXPECT_THROW, because the message is checked as well: it has
    // to name the counter file.
    try {
      TFileManager m(config_);
      ADD_FAILURE() << "constructed with a counter of " << bytes.size() << " bytes";
    } catch (const EFileServerError& e) {
      EXPECT_NE(std::string(e.what()).find("fsf.bin"), std::string::npos) << e.what();
    }
  }
}

// The lowest byte comes first: {7, 1, 0, 0} is 7 + 1 * 256 = 263, and the two bytes after it are
// ignored. Allocating 263 leaves exactly four bytes, {8, 1, 0, 0} for 264.
TEST_F(StoreTest, LongerCounterIsReadFromItsFirstFourBytesAndRewrittenWhole) {
  WriteCounter({7, 1, 0, 0, 0xAA, 0xBB});
  TFileManager m(config_);
  EXPECT_EQ(m.NextId(), 263u);
  std::string name;
  EXPECT_EQ(m.AllocateMessageId(name), 263u);
  EXPECT_EQ(ReadCounter(), (std::vector<uint8_t>{8, 1, 0, 0}));
}

// A failed lookup still fills in the name, with the .fsf path the identifier would have. Callers
// must therefore go by the return value and not by whether the name is empty.
TEST_F(StoreTest, FindMessageFile) {
  TFileManager m(config_);
  std::string name;
  EXPECT_FALSE(m.FindMessageFile(42, false, name));
  EXPECT_EQ(name, R("0/000/000/042.fsf"));
  EXPECT_FALSE(fs::exists(root_ / "0"));  // no folders without being asked

  // The same manager has just missed 42, so this also shows that an earlier miss does not hide a
  // file that arrives later.
  Touch("0/000/000/042.icq");
  EXPECT_TRUE(m.FindMessageFile(42, false, name));
  EXPECT_EQ(name, R("0/000/000/042.icq"));

  // A folder that matches the pattern is not a message.
  fs::create_directories(root_ / "0/000/000/043.dir");
  EXPECT_FALSE(m.FindMessageFile(43, false, name));
  EXPECT_EQ(name, R("0/000/000/043.fsf"));

  // The second argument asks for the folders to be made. The identifier is still not found, but a
  // file can now be created at the returned name.
  EXPECT_FALSE(m.FindMessageFile(1234567890, true, name));
  EXPECT_EQ(name, R("1/234/567/890.fsf"));
  EXPECT_TRUE(fs::is_directory(root_ / "1/234/567"));
}

// One identifier may have several files with different extensions, and a delete takes them all.
// Files of the neighbouring identifier in the same folder must stay.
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

// Identifier 2 has no file. It gets an error line of its own, the identifiers after it are still
// handled, and the call returns true all the same.
TEST_F(StoreTest, DeleteMessagesLogsOneLinePerIdentifier) {
  Touch("0/000/000/001.fsf");
  Touch("0/000/000/003.mail");
  TFileManager m(config_);
  struct Case {
    bool logDeleted;
    std::vector<std::string> lines;
  };
  // The order of the two cases matters: both run on the same manager and files, and the first pass
  // deletes 1 and 3. The second then shows that failures are logged even with logDeleted off.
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

// Spaces around the value are dropped, a relative root is taken from the working directory, and an
// empty or absent key gives FileServer there. The root ends in a slash in every case.
TEST_F(StoreTest, RootFromConfiguration) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Relative and default roots resolve against the working directory, so the test moves into its
  // temporary folder to keep them inside it.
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
  // The working directory belongs to the whole process. It is put back for later tests, and before
  // TearDown removes the folder it points to.
  ASSERT_EQ(chdir(cwd), 0);
}

// Four threads of 100 allocations share one manager. A repeated identifier would leave the set
// with fewer than 400 entries, and with 0 skipped the identifiers run from 1 to 400, so the next
// is 401.
TEST_F(StoreTest, ConcurrentAllocationsNeverRepeat) {
  TFileManager m(config_);
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::string name;
      // No lock is needed around the results: the outer vector has its full size before the
      // threads start, and each thread appends to its own element only.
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

// Binary mode and reading to the end keep zero bytes and line ends as stored. A file that cannot
// be opened reads as an empty string.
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
  // The .http content has a zero byte in the middle, so its length of 6 is given; built from the
  // bare literal, the string would end after "in". The empty .icq shows that a message may have no
  // content.
  const std::pair<const char*, std::string> cases[] = {
      {".mail", "description\r\n"}, {".http", std::string("in\0out", 6)}, {".icq", ""}, {".fsf", "RIFF"}};
  uint32_t expected = 1;
  for (const auto& [ext, bytes] : cases) {
    const TFileManager::TNewMessage stored = m.StoreNewMessage(ext, bytes);
    EXPECT_EQ(stored.Id, expected) << ext;
    // The fixed "00" in front is right only for identifiers of one digit. This test uses 1 to 6,
    // so the leaf folder stays 0/000/000.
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
  // Identifier 5 was reserved and has no file on disk, yet the next message gets 6. What keeps the
  // two apart is the allocation and not the presence of a file.
  EXPECT_EQ(m.StoreNewMessage(".icq", "x").Id, expected + 1);
}

// What tells a link from a copy: two names with the same device and inode are one file, and its
// link count shows how many names it has.
struct TFileId {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  nlink_t links = 0;
};
// Uses lstat, so a symbolic link would be described itself and not followed. On failure the check
// is recorded and the result is all zeros.
TFileId IdOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino, st.st_mode, st.st_nlink};
}

// A durable file in hand becomes the message itself where the store can link
// it in, and is copied where not; either way the message holds the file's
// bytes with the store's mode, and the file stays for its caller to remove.
TEST_F(StoreTest, AFileInHandIsLinkedIntoTheStoreOrCopied) {
  // A hard link cannot cross file systems, so a folder on another one forces the copy. Where
  // /dev/shm turns out to be on the same one, the test is skipped.
  char other[] = "/dev/shm/fs_store_XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  // Works as a scope guard: the pointer refers to the array on the stack, and the deleter removes
  // the folder it names instead of freeing memory. This covers the skip and any other early exit.
  const std::unique_ptr<char, void (*)(char*)> removeOther(other, [](char* p) { fs::remove_all(p); });
  if (IdOf(other).dev == IdOf(base_.string()).dev) GTEST_SKIP() << "/dev/shm is on the store's file system";
  struct Case {
    const char* name;
    fs::path folder;
    bool secondName;  // the file has another name besides
    bool linked;
  };
  const Case cases[] = {
      {"beside the store", base_ / "held", false, true},
      {"on another file system", other, false, false},
      {"with a second name", base_ / "held", true, false},
  };
  TFileManager m(config_);
  // An ordinarily stored message supplies the mode to compare with, so no fixed mode is assumed.
  // It also uses up identifier 1.
  const mode_t storeMode = IdOf(m.StoreNewMessage(".icq", "x").Path).mode;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.folder);
    const std::string from = (c.folder / c.name).string();
    // The content holds a zero byte and a byte outside ASCII, hence the explicit length: 8 + 2 + 4
    // + 1 + 1 + 2 = 18. The case name at the end makes each case's bytes different.
    const std::string bytes = std::string("UIN=2001\r\nMsg=\0\xC4\r\n", 18) + c.name;
    fsrv::WriteNewFile(from, bytes, true);
    if (c.secondName) fs::create_hard_link(from, from + ".2");
    // Taken before the store touches the file, and after the second name is made, so the link
    // count of 1 or 2 is the one to measure the change from.
    const TFileId held = IdOf(from);
    const uint32_t next = m.NextId();

    const TFileManager::TNewMessage stored = m.StoreMessageFrom(".icq", from);
    EXPECT_EQ(stored.Id, next);
    EXPECT_EQ(stored.Path, R("0/000/000/00" + std::to_string(next) + ".icq"));
    EXPECT_EQ(Slurp(stored.Path), bytes);
    const TFileId got = IdOf(stored.Path);
    EXPECT_EQ(got.dev == held.dev && got.ino == held.ino, c.linked);
    EXPECT_EQ(got.mode, storeMode);
    // Linking adds exactly one name to the held file, for example 1 to 2 beside the store. A copy
    // leaves the count alone: the file with a second name stays at 2.
    EXPECT_EQ(IdOf(from).links, held.links + (c.linked ? 1 : 0));
    EXPECT_EQ(Slurp(from), bytes);
    std::string found;
    EXPECT_TRUE(m.FindMessageFile(stored.Id, false, found));
    EXPECT_EQ(found, stored.Path);
  }

  // A name found taken at the link (a folder, which the store hands out as
  // free) is passed over and left as it is.
  const uint32_t next = m.NextId();
  const std::string taken = R("0/000/000/00" + std::to_string(next) + ".icq");
  fs::create_directory(taken);
  const std::string from = (base_ / "held" / "next").string();
  fsrv::WriteNewFile(from, "next", true);
  const TFileManager::TNewMessage stored = m.StoreMessageFrom(".icq", from);
  // With next at 5, the folder 005.icq makes the link fail and the message goes to 6. Identifier 5
  // is used up and not tried again.
  EXPECT_EQ(stored.Id, next + 1);
  EXPECT_EQ(Slurp(stored.Path), "next");
  EXPECT_TRUE(fs::is_directory(taken));
  EXPECT_EQ(HiddenEntries(root_ / "0/000/000"), 0u);

  // A file that is not there fails with its name, and stores nothing.
  const std::string missing = (base_ / "held" / "missing").string();
  try {
    m.StoreMessageFrom(".icq", missing);
    ADD_FAILURE() << "stored a missing file";
  } catch (const EFileServerError& e) {
    EXPECT_EQ(std::string(e.what()), missing + ": No such file or directory");
  }
  // Two identifiers have gone since next was read, one to the folder and one to the stored
  // message. The missing file took none.
  EXPECT_EQ(m.NextId(), next + 2);
}

}  // namespace

namespace {

// Writes a configuration of its own beside the fixture's, whose range of one would hide the
// leasing. With an empty extra the range key is absent and the default applies.
std::string Config(const fs::path& base, const fs::path& root, const std::string& extra) {
  const std::string path = (base / "ranged.ini").string();
  std::ofstream(path, std::ios::trunc) << "[FILESERVER]\r\nRootDir=" << root.string() << "\r\n" << extra;
  return path;
}

// Lowest byte first, as in the counter file: {13, 0, 0, 0} is 13. A vector shorter than four bytes
// throws from at().
uint32_t Le32(const std::vector<uint8_t>& b) {
  return uint32_t(b.at(0)) | uint32_t(b.at(1)) << 8 | uint32_t(b.at(2)) << 16 | uint32_t(b.at(3)) << 24;
}

// Gives 0 when there is no counter file. A file replaced by a rename would show another inode,
// while one rewritten in place keeps its own.
ino_t CounterInode(const fs::path& root) {
  struct stat st{};
  return ::stat((root / "fsf.bin").c_str(), &st) == 0 ? st.st_ino : 0;
}

// The counter file moves on by a whole range at a time, and identifiers are then handed out from
// memory. With a range of 4 from 5, the lease [5,9) gives 5 to 8; 9 needs a second lease, [9,13),
// and the file ends at 13. In the wrapping case, the first lease covers 0xFFFFFFFE, 0xFFFFFFFF, 0
// and 1, and 0 is passed over.
TEST_F(StoreTest, IdentifiersAreLeasedInRanges) {
  struct Case {
    const char* what;
    std::string ini;  // the range key
    std::vector<uint8_t> counter;  // before; empty: none
    std::vector<std::string> files;
    std::vector<uint32_t> ids;      // handed out in order
    size_t leases;                  // ranges taken from the counter file for them
    std::vector<uint8_t> after;     // the counter file then
  };
  const std::vector<Case> cases = {
      // The counter is made from the scan (0): the lease [0,64) never hands out 0.
      {"default range of 64", "", {}, {}, {1, 2, 3}, 1, {64, 0, 0, 0}},
      {"range of 4 used up", "IdRange=4\r\n", {5, 0, 0, 0}, {}, {5, 6, 7, 8, 9}, 2, {13, 0, 0, 0}},
      {"taken identifiers inside the range", "IdRange=4\r\n", {5, 0, 0, 0}, {"0/000/000/006.mail"}, {5, 7, 8, 9}, 2,
       {13, 0, 0, 0}},
      // Each range starts where the counter stands: [5,7) [7,9) [9,11).
      {"taken identifiers past the range's end", "IdRange=2\r\n", {5, 0, 0, 0},
       {"0/000/000/006.http", "0/000/000/007.icq", "0/000/000/008.wav"}, {5, 9, 10}, 3, {11, 0, 0, 0}},
      {"wraps past zero", "IdRange=4\r\n", {0xFE, 0xFF, 0xFF, 0xFF}, {}, {0xFFFFFFFEu, 0xFFFFFFFFu, 1, 2}, 2,
       {6, 0, 0, 0}},
      {"nonsense range is one", "IdRange=-3\r\n", {9, 0, 0, 0}, {}, {9, 10}, 2, {11, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // An empty vector means no file at all. Writing it out would make a counter of zero bytes,
    // which fails construction.
    if (!c.counter.empty()) WriteCounter(c.counter);
    for (const auto& f : c.files) Touch(f);
    const std::string config = Config(base_, root_, c.ini);
    std::vector<uint32_t> ids;
    uint64_t leases = 0;
    {
      // The inner scope ends this manager before the restarted one opens the same store, so the
      // lease count is copied out first.
      TFileManager m(config);
      const ino_t inode = CounterInode(root_);
      for (size_t i = 0; i < c.ids.size(); ++i) {
        std::string name;
        ids.push_back(m.AllocateMessageId(name));
        if (inode != 0) {
          EXPECT_EQ(CounterInode(root_), inode);  // written in place: a lock on it holds
        }
      }
      leases = m.LeasesTaken();
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(leases, c.leases);
    EXPECT_EQ(ReadCounter(), c.after);
    // A restart goes on after the range: its unused rest is skipped.
    TFileManager restarted(config);
    std::string name;
    // In the first case 1 to 3 were used out of [0,64). The restart does not know that and begins
    // at 64, so 4 to 63 are never given out, which is the price of not writing the file for each
    // identifier.
    EXPECT_EQ(restarted.AllocateMessageId(name), Le32(c.after));
  }
}

}  // namespace

namespace {

// Sets a folder's mtime an hour back, so that a listing of it is believed
// until the folder changes.
void AgeFolder(const fs::path& dir) {
  // The access time comes first and is left as it is; only the second entry, the modification
  // time, is set.
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

TEST_F(StoreTest, LookupFindsEachExtensionWhetherTheLeafIsCachedOrNot) {
  for (const char* ext : {".fsf", ".mail", ".http", ".icq", ".FSF", ".wav"}) {
    for (bool cachedFirst : {false, true}) {
      SCOPED_TRACE(std::string(ext) + (cachedFirst ? " cached" : " not cached"));
      fs::remove_all(root_);
      fs::create_directories(root_ / "0/000/000");
      Touch("0/000/000/500.mail");  // a neighbour
      TFileManager m(config_);
      std::string name;
      if (cachedFirst) {
        // The miss makes the manager read the folder before the file exists. The file then arrives
        // without its knowledge, and the lookup below must not answer from the old listing.
        EXPECT_FALSE(m.FindMessageFile(7, false, name));  // lists the leaf
      }
      Touch(std::string("0/000/000/007") + ext);
      EXPECT_TRUE(m.FindMessageFile(7, false, name));
      EXPECT_EQ(name, R(std::string("0/000/000/007") + ext));
      EXPECT_TRUE(m.FindMessageFile(500, false, name));
      EXPECT_EQ(name, R("0/000/000/500.mail"));
    }
  }
}

TEST_F(StoreTest, CachedLeafFollowsWritesByOthers) {
  // Each step changes the leaf behind the server's back after it was listed;
  // the folder is aged first, so only its new mtime can reveal the change.
  struct Case {
    const char* what;
    std::function<void(const fs::path& leaf)> change;
    bool found;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"file copied in", [](const fs::path& d) { std::ofstream(d / "007.icq") << "x"; }, true, "0/000/000/007.icq"},
      {"file removed", [](const fs::path& d) { fs::remove(d / "008.mail"); }, false, "0/000/000/008.fsf"},
      {"file renamed", [](const fs::path& d) { fs::rename(d / "008.mail", d / "008.http"); }, true,
       "0/000/000/008.http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    Touch("0/000/000/008.mail");
    const fs::path leaf = root_ / "0/000/000";
    // Must come after the file is made, which sets the folder's time anew, and before the first
    // lookup, which takes the listing.
    AgeFolder(leaf);
    TFileManager m(config_);
    std::string name;
    EXPECT_FALSE(m.FindMessageFile(7, false, name));  // listed and believed
    EXPECT_TRUE(m.FindMessageFile(8, false, name));
    c.change(leaf);
    // Only the first case brings in identifier 7; the other two act on 8. After the removal the
    // lookup fails and the name falls back to 008.fsf.
    const uint32_t id = c.name.find("007") != std::string::npos ? 7 : 8;
    EXPECT_EQ(m.FindMessageFile(id, false, name), c.found);
    EXPECT_EQ(name, R(c.name));
  }
}

TEST_F(StoreTest, AllocationSkipsFilesCopiedInWithinARange) {
  // The extensions this server writes; others are seen from the next range on.
  for (const char* ext : {".fsf", ".mail", ".http", ".icq"}) {
    SCOPED_TRACE(ext);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // A range of 64 puts all identifiers of this test into one lease, so no new lease is taken
    // between the copied file and the allocation that must notice it.
    TFileManager m(Config(base_, root_, "IdRange=64\r\n"));
    std::string name;
    ASSERT_EQ(m.AllocateMessageId(name), 1u);
    ASSERT_EQ(m.AllocateMessageId(name), 2u);  // the leaf is listed within this range
    Touch(std::string("0/000/000/003") + ext);
    EXPECT_EQ(m.AllocateMessageId(name), 4u);
    EXPECT_EQ(name, R("0/000/000/004.fsf"));
  }
}

// Changes made through the manager itself must show in the next lookup: a deleted message is gone
// at once, its neighbour stays, and a deleted identifier can be found again when a new file
// appears.
TEST_F(StoreTest, DeletedAndReservedMessagesUpdateTheCache) {
  TFileManager m(config_);
  const TFileManager::TNewMessage a = m.StoreNewMessage(".mail", "a");
  const TFileManager::TNewMessage b = m.StoreNewMessage(".icq", "b");
  std::string name;
  EXPECT_TRUE(m.FindMessageFile(a.Id, false, name));
  EXPECT_EQ(m.DeleteMessage(a.Id), TFileManager::TDeleted::Deleted);
  EXPECT_FALSE(m.FindMessageFile(a.Id, false, name));
  EXPECT_TRUE(m.FindMessageFile(b.Id, false, name));
  EXPECT_EQ(name, b.Path);
  // Written again by someone else under another extension.
  Touch("0/000/000/00" + std::to_string(a.Id) + ".http");
  EXPECT_TRUE(m.FindMessageFile(a.Id, false, name));
  EXPECT_EQ(name, R("0/000/000/00" + std::to_string(a.Id) + ".http"));
}

TEST_F(StoreTest, ConcurrentLookupsAndDeletesWhileAllocating) {
  TFileManager m(config_);
  // Fills identifiers 1 to 50 before any thread starts, so the deleting threads know which exist
  // without waiting for the writer.
  for (int i = 0; i < 50; ++i) m.StoreNewMessage(i % 2 ? ".mail" : ".fsf", "x");
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      std::string name;
      // Thread t takes 1 + t and every third identifier after it (1, 4, 7 for the first), so no
      // two threads share one. Each delete must therefore succeed, and each lookup's answer is
      // certain despite the others.
      for (uint32_t id = 1 + t; id <= 50; id += 3) {
        EXPECT_TRUE(m.FindMessageFile(id, false, name)) << id;
        EXPECT_EQ(m.DeleteMessage(id), TFileManager::TDeleted::Deleted) << id;
        EXPECT_FALSE(m.FindMessageFile(id, false, name)) << id;
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) m.StoreNewMessage(".http", "y");
  });
  for (auto& t : threads) t.join();
  std::string name;
  // The writer was the only thread allocating, and deleted identifiers are not reused, so its 50
  // messages are exactly 51 to 100 and none may be lost from the shared cache.
  for (uint32_t id = 51; id <= 100; ++id) EXPECT_TRUE(m.FindMessageFile(id, false, name)) << id;
}

}  // namespace
