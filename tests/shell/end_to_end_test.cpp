// The whole server as an installation meets it: FileServer.bin with the
// simulated driver in its program folder, driven by the command-line kernel
// client and administrator tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::ReadFile;
using test::WriteFile;

// Builds a private installation in a temporary folder and runs the server there against its two
// command-line tools. SetUp copies the binaries, adjusts the driver's settings and writes three
// free ports into the server's INI file. Kern and Admin each start one tool on those ports, wait
// for it to end and return what it printed, which the test then searches. The server process
// belongs to the test itself, so it must be running before either helper is called.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = FS_BIN_DIR;
    for (const char* f : {"FileServer.bin", "srv_ZELO_TPKT_Transport.so", "LogClient.so", "SimDriver.so"})
      fs::copy_file(bin / f, dir.Path() / f);
    // The sample driver settings, at instant speed.
    std::string sim = ReadFile((bin / "SimDriver.ini").string());
    auto pos = sim.find("\n[Driver]");
    ASSERT_NE(pos, std::string::npos);
    // "\n[Driver]" is 9 characters long, so the text goes in right behind the section header, and
    // the line break already there ends the last inserted key. RecordMaxBytes=800 fixes the length
    // of the recording checked at the end of the test.
    sim.insert(pos + 9, "\nSpeed=0\nRecordMaxBytes=800");
    WriteFile(dir.Slash() + "SimDriver.ini", sim);
    kern = test::FreePort();
    control = test::FreePort();
    data = test::FreePort();
    WriteFile(dir.Slash() + "FileServer.ini",
              "[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(kern) +
                  "\r\n[ADMIN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(control) +
                  "\r\n[ADMIN_DATA_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(data) +
                  "\r\n[DLL]\r\n0=SimDriver.so\r\n[FILESERVER]\r\nRootDir=store\r\n");
  }
  // The options, address and port go in front of the command. A timeout fails the test but the
  // output is still returned; the tool's exit status is not examined, so callers have to check the
  // text.
  std::string Kern(std::vector<std::string> args) {
    args.insert(args.begin(), {"-w", "700", "127.0.0.1", std::to_string(kern)});
    ChildProcess p(FS_BIN_DIR "/kernclient", args);
    EXPECT_NE(p.Wait(30s), -1);
    return p.Output();
  }
  // Runs in the temporary folder, so a relative name such as msg.raw refers to the file written
  // there.
  std::string Admin(std::vector<std::string> args) {
    args.insert(args.begin(), {"--quiet", "--control-port", std::to_string(control), "--data-port",
                               std::to_string(data)});
    ChildProcess p(FS_BIN_DIR "/fsadmin", args, dir.Slash());
    EXPECT_NE(p.Wait(30s), -1);
    return p.Output();
  }
  test::TempDir dir;
  int kern = 0, control = 0, data = 0;
};

TEST_F(EndToEnd, KernelAndAdministratorAgainstTheRunningServer) {
  ChildProcess server(dir.Slash() + "FileServer.bin", {"RUN"});
  ASSERT_TRUE(server.WaitFor("Running as application - OK", 10s));
  // The start message alone is not enough to go on: the kernel client is run again and again until
  // the server lists resources.
  ASSERT_TRUE(test::WaitUntil([&] { return Kern({"resources"}).find("Last") != std::string::npos; }, 10s));

  std::string resources = Kern({"resources", "7"});
  EXPECT_NE(resources.find("ResID=3"), std::string::npos) << resources;

  // The administrator stores 1600 raw bytes; a kernel plays them.
  WriteFile(dir.Slash() + "msg.raw", std::string(1600, '\x55'));
  std::string up = Admin({"upload", "--raw", "msg.raw"});
  auto at = up.find("as message ");
  ASSERT_NE(at, std::string::npos) << up;
  // "as message " is 11 characters long. stoul stops at the first character that is not a digit,
  // so whatever follows the number is dropped.
  std::string id = std::to_string(std::stoul(up.substr(at + 11)));
  std::string play = Kern({"play", "1", "0", id});
  EXPECT_NE(play.find("Status=0"), std::string::npos) << play;

  // A kernel records a new message; the administrator downloads it.
  std::string rec = Kern({"record", "2"});
  auto mid = rec.find("MsgID=");
  ASSERT_NE(mid, std::string::npos) << rec;
  std::string recorded = std::to_string(std::stoul(rec.substr(mid + 6)));
  Kern({"stoprec", "2"});
  std::string down = Admin({"download", "--out", dir.Slash(), recorded});
  // The download must be exactly 800 bytes, the RecordMaxBytes set in SetUp.
  EXPECT_EQ(ReadFile(dir.Slash() + recorded + ".fsf"), std::string(800, '\xD5')) << down;

  // An interrupt must lead to an orderly stop with exit code 0, not to death by the signal, which
  // WIFEXITED tells apart.
  server.Signal(SIGINT);
  int status = server.Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.Output();
  EXPECT_NE(server.Output().find("Stop as application - OK"), std::string::npos);
}

}  // namespace
}  // namespace fsrv
