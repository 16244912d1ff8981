// Process entry: configuration path, log switch, log header, command line.
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/console_signals.h"
#include "platform/ini.h"
#include "platform/malloc_arenas.h"
#include "platform/paths.h"
#include "shell/file_modes.h"
#include "shell/service_task_fs.h"

namespace {
// One arena costs nothing measurable and keeps the resident size lowest (the soak figures in docs/benchmarks.md).
constexpr int kMallocArenas = 1;
}  // namespace

int main(int argc, char** argv) {
  using namespace fsrv;
  // Before any thread: one arena per core would grow with every transfer thread.
  platform::BoundMallocArenas(kMallocArenas);
  // Stop signals are taken by a thread of ours; every thread inherits the mask.
  platform::TConsoleSignals::Block();

  const std::string config = platform::ConfigPath();
  const std::string version = VersionText();
  const platform::TIniFile ini(config);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Before any file is made, the first log line included.
  std::string modeError;
  ApplyFileModes(FileModesOf(ini.ReadString("FILESERVER", "FileMode", ""), modeError));
  // Read before a missing configuration is recreated, so a first start logs.
  if (ini.ReadBool("OPTIONS", "Log", true) && !IsPasswordCommand(args)) {
    LogOpen();
    const std::string stars(67, '*');
    LogWrite("");
    LogWrite(stars);
    LogWrite("ZELO File Server service v" + version);
    LogWrite("Using config file: " + config);
    LogWrite(stars);
    if (!modeError.empty()) LogWrite(modeError);
  }
  int code = 0;
  {
    tService_Task0 shell(MakeServiceControl());
    shell.Execute(args);
    code = shell.ExitCode();
  }
  LogClose();
  return code;
}
