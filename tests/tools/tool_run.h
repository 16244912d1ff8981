// Runs one of the command-line tools of the build as a user would.
#pragma once
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tools/net/socket.h"

namespace fsrv::test {

struct TToolRun {
  int Exit = -1;       // the exit code; -1 when it did not exit by itself
  std::string Output;  // standard output and error
};

inline TToolRun RunTool(const std::string& tool, const std::vector<std::string>& args) {
  ChildProcess p(std::string(FS_BIN_DIR) + "/" + tool, args);
  const int status = p.Wait(std::chrono::seconds(60));
  return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, p.Output()};
}

// True once a TCP connection to the port succeeds (a point opens a moment
// after the server says it runs).
inline bool WaitAccepting(int port) {
  return WaitUntil([port] {
    try {
      tools::ConnectTcp("127.0.0.1", uint16_t(port), std::chrono::seconds(1));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
}

// Text typed in a UTF-8 terminal (the sources' own literals are Windows-1251).
inline std::string Utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

}  // namespace fsrv::test
