// The save target's rule for a taken identifier, against real folders: a new
// message passes over an identifier whose name is taken, at the open and (when
// its identifier has not been told) at the commit, and never writes over
// what took it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/file_manager.h"
#include "store/record_lock.h"
#include "store/save_target.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace fsrv::test {
namespace {

class SaveTargetTest : public ::testing::Test {
 protected:
  SaveTargetTest() {
    std::ofstream(Config()) << "[FILESERVER]\r\nRootDir=" << Root().string() << "\r\n";
  }
  std::string Config() const { return (dir_.Path() / "FileServer.ini").string(); }
  fs::path Root() const { return dir_.Path() / "store"; }
  fs::path Leaf() const { return Root() / "0/000/000"; }
  static bool Put(TSaveTarget& t, const std::string& text) {
    return t.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  size_t Hidden() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(Leaf())) n += e.path().filename().string()[0] == '.';
    return n;
  }

  TempDir dir_;
};

// What takes an identifier's name at the open: an entry the store does not
// take for a message (so it hands the identifier out), or another upload's
// temporary, locked.
TEST_F(SaveTargetTest, ANewMessagePassesOverATakenIdentifierAtTheOpen) {
  fs::create_directories(Leaf() / "001.fsf");
  const platform::TFileHandle other(::open((Leaf() / ".002.fsf.part").c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_TRUE(other);
  ASSERT_EQ(TryWriteLock(other.Get()), 0);
  TFileManager files(Config());
  TSaveTarget t;
  ASSERT_TRUE(t.OpenNew(files));
  EXPECT_EQ(t.Id(), 3u);
  ASSERT_TRUE(Put(t, "three") && t.Commit() && t.Close());
  EXPECT_EQ(ReadFile((Leaf() / "003.fsf").string()), "three");
  EXPECT_TRUE(fs::is_directory(Leaf() / "001.fsf"));
  EXPECT_TRUE(fs::exists(Leaf() / ".002.fsf.part")) << "another upload's temporary went";
}

// A name taken while the message arrived: a writer that has told nobody the
// identifier moves on to the next; one that has (keepId) fails, and neither
// writes over what took it or leaves a temporary.
TEST_F(SaveTargetTest, ANameTakenDuringTheUploadIsNeverWrittenOver) {
  for (const bool keepId : {false, true}) {
    SCOPED_TRACE(keepId ? "identifier told" : "identifier not told");
    TFileManager files(Config());
    TSaveTarget t;
    ASSERT_TRUE(t.OpenNew(files));
    const uint32_t first = t.Id();
    const std::string theirs = t.Path();
    ASSERT_TRUE(Put(t, "ours"));
    std::ofstream(theirs) << "theirs";
    EXPECT_EQ(t.Commit(keepId), !keepId);
    if (keepId) {
      EXPECT_EQ(errno, EEXIST);
      EXPECT_EQ(t.Id(), first);
    } else {
      EXPECT_GT(t.Id(), first);
      EXPECT_EQ(ReadFile(t.Path()), "ours");
    }
    EXPECT_TRUE(t.Close());
    EXPECT_EQ(ReadFile(theirs), "theirs");
    EXPECT_EQ(Hidden(), 0u);
  }
}

}  // namespace
}  // namespace fsrv::test
