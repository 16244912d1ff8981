// A small HTTP CONNECT proxy on 127.0.0.1 for the tests: optional Basic
// credentials, resolves the target itself, relays bytes both ways, and
// remembers every request head it got.
#pragma once
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"

namespace fsrv::test {

// One thread accepts, and each connection gets a relay thread of its own. lock_ guards the open
// sockets, the relay list and the recorded heads, which those threads share with the test.
class ConnectProxy {
 public:
  // `credentials`: "Basic ..." value required, or empty for none.
  explicit ConnectProxy(std::string credentials = "") : credentials_(std::move(credentials)) {
    // The listener and port_ have to be ready before the thread starts, as it uses the socket at
    // once.
    fd_ = ListenLoopback(port_);
    accept_ = std::thread([this] { Accept(); });
  }
  // The order matters. The flag is set before the shutdown wakes accept, and the accepting thread
  // is joined first, so no relay can be added while the list is walked. The relays are joined
  // outside the lock because each one needs it in Close.
  ~ConnectProxy() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard<std::mutex> g(lock_);
      // Shut down but not closed: this wakes a relay blocked in recv or poll, and the relay still
      // owns the descriptor and closes it.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> g(lock_);
    return heads_;
  }

 private:
  void Accept() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      // Held across both steps, so a relay that ends quickly waits in Close until its socket is in
      // the list.
      std::lock_guard<std::mutex> g(lock_);
      open_.push_back(c);
      relays_.emplace_back([this, c] { Serve(c); });
    }
  }
  // With MSG_NOSIGNAL a peer that has gone gives an error instead of a signal that would end the
  // test process.
  static void SendAll(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  void Serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return Close(c, -1);
      head.append(buf, size_t(n));
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      // Recorded before the credentials are checked, so refused requests show up in Heads too.
      heads_.push_back(head.substr(0, head.find("\r\n\r\n") + 4));
    }
    if (!credentials_.empty() && head.find("\r\nProxy-Authorization: " + credentials_ + "\r\n") == std::string::npos) {
      SendAll(c, "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n");
      return Close(c, -1);
    }
    // "CONNECT host:port HTTP/1.x"
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    // For "CONNECT localhost:5190 HTTP/1.0" the spaces are at 7 and 22, which gives the 14
    // characters "localhost:5190".
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto colon = target.rfind(':');
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int up = -1;
    if (::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints, &res) == 0) {
      up = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(up, res->ai_addr, res->ai_addrlen) != 0) {
        ::close(up);
        up = -1;
      }
      ::freeaddrinfo(res);
    }
    if (up < 0) {
      SendAll(c, "HTTP/1.0 502 Bad Gateway\r\n\r\n");
      return Close(c, -1);
    }
    SendAll(c, "HTTP/1.0 200 Connection established\r\n\r\n");
    pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    while (::poll(p, 2, -1) > 0) {
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        // A hang-up or error is also read, so that recv reports the end and the loop can stop.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // p[1 - i] is the other side. When either side ends, or a send falls short, both are
        // closed.
        if (n <= 0 || ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    Close(c, up);
  }
  void Close(int c, int up) {
    if (up >= 0) ::close(up);
    std::lock_guard<std::mutex> g(lock_);
    // Taken off the list before it is closed, under the lock, so the destructor cannot shut down a
    // descriptor number that has since been reused.
    open_.erase(std::find(open_.begin(), open_.end(), c));
    ::close(c);
  }

  std::string credentials_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::mutex lock_;
  std::vector<int> open_;
  std::vector<std::thread> relays_;
  std::vector<std::string> heads_;
};

}  // namespace fsrv::test
