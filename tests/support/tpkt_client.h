// Test helpers: a blocking TCP client on 127.0.0.1 with TPKT framing helpers.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"

namespace fsrv::test {

using Bytes = std::vector<uint8_t>;

// The length is big-endian and counts the 4 header bytes: a payload of 3 bytes gets the header 03
// 00 00 07. The 16-bit field holds payloads up to 65531 bytes.
inline Bytes TpktFrame(const Bytes& payload) {
  Bytes out{3, 0, static_cast<uint8_t>((payload.size() + 4) >> 8), static_cast<uint8_t>((payload.size() + 4) & 0xFF)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Values wrap modulo 256: with seed 0 they run 0, 7, 14, and index 37 gives 259, stored as 3. The
// sequence repeats after 256 bytes.
inline Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Polls `pred` until it holds or the deadline passes.
class Client {
 public:
  Client() = default;
  explicit Client(int port, int rcvbuf = 0) { Connect(port, rcvbuf); }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The source gives up the descriptor, so its destructor does not close the socket this object
  // now owns.
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  // `rcvbuf` > 0 shrinks the receive buffer (for peers that stop reading).
  bool Connect(int port, int rcvbuf = 0) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because TCP settles its window scaling during the handshake.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  bool Send(const Bytes& b) { return Send(b.data(), b.size()); }
  bool Send(const uint8_t* p, size_t n) {
    // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    while (n) {
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool SendRecord(const Bytes& payload) { return Send(TpktFrame(payload)); }

  // Reads exactly `n` bytes; false on close, error or time-out.
  bool Read(Bytes& out, size_t n, int timeoutMs = 10000) {
    // On failure `out` still has size n, though only its first `got` bytes were received by this
    // call. The time-out applies to each wait, so a slow sender can stretch the whole read beyond
    // it.
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // Reads one TPKT record and returns its payload.
  bool ReadRecord(Bytes& payload, int timeoutMs = 10000) {
    Bytes h;
    if (!Read(h, 4, timeoutMs) || h[0] != 3) return false;
    const size_t total = (size_t(h[2]) << 8) | h[3];
    // The total includes the header: 00 07 leaves 3 payload bytes, and 00 04 gives an empty
    // payload. Anything below 4 is rejected, since the subtraction would wrap around.
    return total >= 4 && Read(payload, total - 4, timeoutMs);
  }
  // True once the server has closed the connection.
  bool WaitClosed(int timeoutMs = 10000) {
    uint8_t b[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = ::recv(fd_, b, sizeof b, 0);
      // Data that was still pending is read and dropped until the end shows. A receive error, such
      // as a reset, counts as closed too.
      if (r <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

}  // namespace fsrv::test
