/*
 * Blocked stop signals stay pending until a watcher thread collects one by timed wait; the
 * destructor ends that thread through the shared quit_ flag.
 */
#include "platform/console_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace fsrv::platform {

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}
}  // namespace

void TConsoleSignals::Block() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TConsoleSignals::Install(std::function<void(int)> handler) {
  // A repeated call is ignored, so handler_ is not replaced while the watcher may be reading it.
  if (thread_.joinable()) return;
  handler_ = std::move(handler);
  thread_ = std::thread([this] {
    sigset_t set = StopSignals();
    timespec tick{0, 200 * 1000 * 1000};
    while (!quit_.load()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      // Timeout and interruption both return -1; looping rechecks quit_ at least every 200 ms.
      if (sig < 0) continue;
      try {
        if (handler_) handler_(sig);
      } catch (...) {
      }
      // The handler removes itself: from now on the default disposition
      // applies, delivered to this thread, which leaves the signals unblocked.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &dfl, nullptr);
      // Unblocking comes after the reset, so a signal already pending takes the default action at
      // once.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      // Staying alive keeps one thread able to receive the second signal.
      while (!quit_.load()) {
        timespec nap{0, 200 * 1000 * 1000};
        nanosleep(&nap, nullptr);
      }
      break;
    }
  });
}

TConsoleSignals::~TConsoleSignals() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace fsrv::platform
