// An empty program folder holding the executable and the shipped libraries;
// the executable runs in it as a child process.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "tests/support/log_file.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace fsrv {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

inline std::string Usage() {
  return "\nZELO File Server service v1.0.0.1\n\nUsage:        FileServer <command>\n\n<Commands>\n"
         "  install     install and run as service\n  uninstall   stop and uninstall service\n"
         "  run         run as application\n  run -s      run as service\n"
         "  kill        stop already running service\n"
         "  password    print the hash of a password read from standard input\n  /?          show this help\n\n"
         "NOTICE: Commands are NOT case sensitive.\n";
}

class ProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = FS_BIN_DIR;
    for (const char* f : {"FileServer.bin", "srv_ZELO_TPKT_Transport.so", "LogClient.so"})
      if (fs::exists(bin / f)) fs::copy_file(bin / f, dir.Path() / f);
    // The children find the service manager through these; by default they
    // meet a machine without one, whatever runs the tests.
    fs::create_directory(dir.Path() / "units");
    ::setenv("FILESERVER_SYSTEMCTL", (dir.Slash() + "no-systemctl").c_str(), 1);
    ::setenv("FILESERVER_UNIT_DIR", (dir.Slash() + "units").c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
  }
  std::string Exe() const { return dir.Slash() + "FileServer.bin"; }
  std::string Ini() const { return dir.Slash() + "FileServer.ini"; }
  // The current hour's log file of the executable named `module`.
  std::string LogText(const std::string& tag = "", const std::string& module = "FileServer.bin") const {
    return test::HourLogText(dir.Slash(), tag, module);
  }
  void WriteIni(const std::string& extra = "") {
    WriteFile(Ini(), "[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(test::FreePort()) +
                         "\r\n[ADMIN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" +
                         std::to_string(test::FreePort()) + "\r\n[ADMIN_DATA_POINT]\r\nIP=127.0.0.1\r\nPort=" +
                         std::to_string(test::FreePort()) + "\r\n[FILESERVER]\r\nRootDir=store\r\n" + extra);
  }
  // Runs the server, stops it with one SIGINT and returns its output.
  std::string RunAndInterrupt(ChildProcess& p) {
    EXPECT_TRUE(p.WaitFor("Running as application - OK", 10s)) << p.Output();
    std::this_thread::sleep_for(300ms);
    p.Signal(SIGINT);
    int status = p.Wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << p.Output();
    return p.Output();
  }
  TempDir dir;
};

}  // namespace fsrv
