// Runs a command with a replicated GlusterFS volume mounted twice (the
// tests' volume: glusterd, two bricks, two FUSE mounts), the mounts' folders
// in place of {0} and {1} in its arguments; everything is taken down after.
// Exits 77 with the reason when the volume cannot be had here.
//
//   on_gluster PROGRAM [ARG...]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/cluster/gluster_volume.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: on_gluster PROGRAM [ARG...]\n");
    return 2;
  }
  fsrv::test::TGlusterVolume volume;
  if (!volume.Up()) {
    std::fprintf(stderr, "no GlusterFS volume: %s%s\n", volume.Skip().c_str(), volume.Error().c_str());
    return 77;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    for (int n = 0; n < 2; ++n) {
      const std::string mark = "{" + std::to_string(n) + "}";
      for (size_t at; (at = a.find(mark)) != std::string::npos;) a.replace(at, mark.size(), volume.Mount(n));
    }
    args.push_back(a);
  }
  std::vector<char*> argvv;
  for (auto& a : args) argvv.push_back(a.data());
  argvv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argvv[0], argvv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
