// The modes of what the server makes, under a caller's umask that would
// leave every file readable (and writable) by all.
#include <sys/stat.h>

#include "tests/shell/program_folder.h"

namespace fsrv {
namespace {

class FileModes : public ProgramFolder {
 protected:
  // The server under umask 0 with `lines` in [FILESERVER]; a message stored
  // through the administrator, then stopped.
  void RunWith(const std::string& lines) {
    const int control = test::FreePort(), data = test::FreePort();
    WriteFile(Ini(), "[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(test::FreePort()) +
                         "\r\n[ADMIN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(control) +
                         "\r\n[ADMIN_DATA_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(data) +
                         "\r\n[FILESERVER]\r\nRootDir=store\r\n" + lines);
    const mode_t old = ::umask(0);
    ChildProcess server(Exe(), {"RUN"});
    ::umask(old);
    ASSERT_TRUE(server.WaitFor("Running as application - OK", 20s)) << server.Output();
    // That line comes before the points open; a slow start (a loaded
    // machine, ThreadSanitizer) would still refuse the upload.
    ASSERT_TRUE(test::WaitUntil([&] { return test::Accepts(control) && test::Accepts(data); }, 20s))
        << server.Output();
    WriteFile(sound.Slash() + "message.raw", std::string(800, '\x55'));
    const std::string upload = std::string(FS_BIN_DIR) + "/fsadmin --quiet --control-port " +
                               std::to_string(control) + " --data-port " + std::to_string(data) +
                               " upload --raw " + sound.Slash() + "message.raw";
    EXPECT_EQ(std::system(upload.c_str()), 0) << upload;
    server.Signal(SIGINT);
    const int status = server.Wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Output();
  }
  // Everything the server made: not the programs and the folders the test put there.
  void ExpectModes(mode_t file, mode_t folder) {
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.Path())) {
      const std::string name = e.path().filename().string();
      if (name == "units" || name == "FileServer.bin" || name == "FileServer.ini" || e.path().extension() == ".so")
        continue;
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      const mode_t want = S_ISDIR(st.st_mode) ? folder : file;
      EXPECT_EQ(st.st_mode & 07777, want) << e.path() << " is 0" << std::oct << (st.st_mode & 07777);
      files += !S_ISDIR(st.st_mode);
    }
    EXPECT_GE(files, 3) << "a log, the message and the identifier counter";
  }
  TempDir sound;
};

TEST_F(FileModes, TheDefaultIsOwnerAndGroup) {
  RunWith("");
  ExpectModes(0640, 0750);
}

TEST_F(FileModes, TheOperatorsChoice) {
  RunWith("FileMode=0600\r\n");
  ExpectModes(0600, 0700);
}

TEST_F(FileModes, AModeNoWriterCanMakeFallsBackToTheDefault) {
  RunWith("FileMode=0666\r\n");
  ExpectModes(0640, 0750);
  EXPECT_NE(LogText().find("Bad [FILESERVER] FileMode=\"0666\""), std::string::npos) << LogText();
}

}  // namespace
}  // namespace fsrv
