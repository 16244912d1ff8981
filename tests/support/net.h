// Small helpers for tests and benchmarks that talk to servers on 127.0.0.1.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fsrv::test {

// A port for a server the caller starts next, which binds it with
// SO_REUSEADDR (every server the tests start does). A port that was merely
// free a moment ago can meanwhile go to another test's bind or outgoing
// connection, on any loopback address (tests run side by side), and a
// server binding all addresses then fails. So the port stays held until
// this process ends: a socket bound to every address, never listening,
// keeps the system from handing the port to anyone else, while the
// server's own bind and listen beside it succeed; a connection to it is
// refused until the server listens.
inline int FreePort() {
  static std::mutex lock;
  static std::vector<int> held;  // closed by the process's end
  const int one = 1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  std::lock_guard g(lock);
  held.push_back(fd);
  return ntohs(a.sin_port);
}

// A socket listening on a loopback port of the system's choosing; -1 on failure.
inline int ListenLoopback(int& port, int backlog = 64) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A port that accepts connections (the kernel queues them) and never answers.
class SilentPort {
 public:
  SilentPort() : fd_(ListenLoopback(port_, 8)) {}
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int Port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
};

// Whether something listens on 127.0.0.1:`port` (a port FreePort holds
// refuses until its server listens).
inline bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Polls `pred` until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace fsrv::test
