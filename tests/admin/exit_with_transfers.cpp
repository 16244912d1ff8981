// Returns from main with the administrator's transfers in flight: the
// manager is a static, stopped by the exit handlers while the transport's
// thread still serves the connections that the test drives from outside.
//   exit_with_transfers GO_FILE: prints "ports CONTROL DATA", returns once
//   GO_FILE exists.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tests/admin/admin_server.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  static fsrv::test::AdminServer server;
  server.Store(50, std::string(16u << 20, '\x55'));
  std::printf("ports %u %u\n", unsigned(server.ControlPort()), unsigned(server.DataPort()));
  std::fflush(stdout);
  while (!std::filesystem::exists(argv[1])) ::usleep(10000);
  return 0;
}
