// Console stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) handled on a thread
// of the process instead of in an async signal handler.
//
// Block() must run on the main thread before any other thread exists, so that
// every thread inherits the blocked mask. Install() starts the watcher; on the
// first signal it calls the handler once and returns the default disposition,
// so a second signal ends the process. The destructor stops the watcher.
#pragma once
#include <atomic>
#include <functional>
#include <thread>

namespace fsrv::platform {

class TConsoleSignals {
 public:
  static void Block();
  TConsoleSignals() = default;
  ~TConsoleSignals();
  TConsoleSignals(const TConsoleSignals&) = delete;
  TConsoleSignals& operator=(const TConsoleSignals&) = delete;

  void Install(std::function<void(int sig)> handler);

 private:
  std::function<void(int)> handler_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace fsrv::platform
