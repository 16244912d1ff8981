// tService_Task0: the service shell. It dispatches the command line and runs
// the server (console or service mode) through one run loop with one start-up
// and one shutdown sequence.
//
// One instance per process, used from the main thread; RequestStop() is the
// only call other threads (control handlers) make.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/keyvalue.h"  // SplitCommaText
#include "shell/service_control.h"

namespace fsrv {

class tService_Task0 {
 public:
  explicit tService_Task0(std::unique_ptr<TServiceControl> control);
  ~tService_Task0();

  // Runs the command line (arguments without the program name).
  void Execute(const std::vector<std::string>& args);
  // Sets the stop flag; called by the console or service control handler.
  void RequestStop() { stop_.store(true); }
  bool StopRequested() const { return stop_.load(); }
  // The process exit code after Execute: non-zero when the server failed to
  // start, so that scripts and the service manager see it.
  int ExitCode() const { return startFailed_ ? 1 : exitCode_; }

 private:
  void DispatchNotInstalled(const std::vector<std::string>& args);
  void DispatchInstalled(const std::vector<std::string>& args);
  void RunAsApplication();
  void RunLoop();
  bool StartUp();
  void ShutDown();

  std::unique_ptr<TServiceControl> control_;
  std::atomic<bool> stop_{false};
  bool serviceMode_ = true;
  bool startFailed_ = false;
  int exitCode_ = 0;  // of a command that is not a run
  struct Managers;  // the managers the start-up sequence creates
  std::unique_ptr<Managers> m_;
};

// The usage text, line by line, for a program named `baseName`.
std::vector<std::string> UsageLines(const std::string& baseName, const std::string& version);
// The version text "%d.%d.%d.%d" of the build.
std::string VersionText();
// PASSWORD alone: a tool run that prints a hash and touches nothing of the
// server's, its log included.
bool IsPasswordCommand(const std::vector<std::string>& args);

}  // namespace fsrv
