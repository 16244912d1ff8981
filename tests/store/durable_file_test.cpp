// Durable writes against real folders: a replace, a create that never goes
// over a taken name, and nothing left behind by either when it fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/durable_file.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace fsrv::test {
namespace {

// Entries of `dir` whose name starts with a dot: temporaries left behind.
size_t HiddenEntries(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string()[0] == '.';
  return n;
}

TEST(DurableFile, WriteReplacesAndLeavesNothingOnFailure) {
  TempDir dir;
  const fs::path& root = dir.Path();
  const std::string path = (root / "note.mail").string();
  WriteFileDurably(path, "first, longer text");
  WriteFileDurably(path, "second");
  EXPECT_EQ(ReadFile(path), "second");
  // A temporary left by an interrupted write does not stop the next one.
  std::ofstream(root / ".note.mail.part") << "stale";
  WriteFileDurably(path, "third");
  EXPECT_EQ(ReadFile(path), "third");
  EXPECT_EQ(HiddenEntries(root), 0u);

  EXPECT_THROW(WriteFileDurably((root / "missing" / "x.mail").string(), "y"), EFileServerError);
  fs::create_directory(root / "taken.mail");  // a folder in the way of the rename
  EXPECT_THROW(WriteFileDurably((root / "taken.mail").string(), "y"), EFileServerError);
  EXPECT_EQ(HiddenEntries(root), 0u);
  EXPECT_THROW(WriteNewFile(path, "over", true), EFileServerError);  // never over a file
  EXPECT_EQ(ReadFile(path), "third");
}

TEST(DurableFile, CreateNeverGoesOverATakenName) {
  TempDir dir;
  const fs::path& root = dir.Path();
  const std::string path = (root / "001.fsf").string();
  EXPECT_TRUE(TryCreateFileDurably(path, "one"));
  EXPECT_FALSE(TryCreateFileDurably(path, "two"));
  EXPECT_THROW(CreateFileDurably(path, "two"), EFileServerError);
  EXPECT_EQ(ReadFile(path), "one");
  fs::create_directory(root / "002.fsf");  // any entry takes the name
  EXPECT_FALSE(TryCreateFileDurably((root / "002.fsf").string(), "x"));
  EXPECT_EQ(HiddenEntries(root), 0u);
}

}  // namespace
}  // namespace fsrv::test
