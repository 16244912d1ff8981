// TEpollPeer: the bare reference the benchmarks measure the server against. One
// thread, one epoll set, level-triggered reads of TPKT records on loopback;
// each whole record is handed to `answer`, whose bytes (whole records, or
// none) go back in one write. Small answers: the socket buffer takes them.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/net.h"

namespace fsrv::bench {

class TEpollPeer {
 public:
  // Appends to `out` what to send back for one record (header included).
  using Answer = std::function<void(const uint8_t* record, size_t length, std::vector<uint8_t>& out)>;

  explicit TEpollPeer(Answer answer) : answer_(std::move(answer)) {
    listen_ = test::ListenLoopback(port_, 4096);
    if (listen_ < 0 || ::pipe(wake_) != 0) {
      std::perror("bare peer");
      std::exit(1);
    }
    ::fcntl(listen_, F_SETFL, O_NONBLOCK);
    ep_ = ::epoll_create1(0);
    Add(listen_);
    Add(wake_[0]);
    thread_ = std::thread([this] { Run(); });
  }
  ~TEpollPeer() {
    if (::write(wake_[1], "x", 1) != 1) std::perror("bare peer wake");
    thread_.join();
    for (auto& c : conns_) ::close(c.first);
    for (int fd : {listen_, ep_, wake_[0], wake_[1]}) ::close(fd);
  }
  TEpollPeer(const TEpollPeer&) = delete;
  TEpollPeer& operator=(const TEpollPeer&) = delete;

  int Port() const { return port_; }

 private:
  void Add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  void Run() {
    std::vector<epoll_event> events(512);
    std::vector<uint8_t> buf(65536), out;
    for (;;) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_[0]) return;
        if (fd == listen_) {
          for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            conns_.emplace_back(c, std::vector<uint8_t>());
            Add(c);
          }
          continue;
        }
        auto it = std::find_if(conns_.begin(), conns_.end(), [fd](auto& p) { return p.first == fd; });
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r <= 0) {
          ::close(fd);
          conns_.erase(it);
          continue;
        }
        auto& in = it->second;
        in.insert(in.end(), buf.begin(), buf.begin() + r);
        out.clear();
        size_t whole = 0;
        while (in.size() - whole >= 4) {
          const size_t len = (size_t(in[whole + 2]) << 8) | in[whole + 3];
          if (len < 4 || in.size() - whole < len) break;
          answer_(in.data() + whole, len, out);
          whole += len;
        }
        in.erase(in.begin(), in.begin() + static_cast<long>(whole));
        if (!out.empty() && ::write(fd, out.data(), out.size()) < 0) std::perror("bare peer answer");
      }
    }
  }

  const Answer answer_;
  int port_ = 0;
  int listen_ = -1, ep_ = -1, wake_[2] = {-1, -1};
  std::vector<std::pair<int, std::vector<uint8_t>>> conns_;
  std::thread thread_;
};

}  // namespace fsrv::bench
