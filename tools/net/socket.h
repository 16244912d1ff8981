// The tools' TCP connection: an owned descriptor and a connect whose error
// says why it failed (bad port, unknown host, refused, unreachable, timed
// out), so a user can tell a typo from a server that is down.
#pragma once
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace fsrv::tools {

class EClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An owned socket descriptor.
class TSocket {
 public:
  TSocket() = default;
  explicit TSocket(int fd) : fd_(fd) {}
  TSocket(TSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TSocket& operator=(TSocket&& o) noexcept;
  ~TSocket() { Close(); }
  int Get() const { return fd_; }
  // Gives the descriptor up to the caller.
  int Release();
  explicit operator bool() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

// A port argument: a decimal number 1-65535; throws EClientError naming `what`.
uint16_t ParsePort(const std::string& text, const char* what = "port");

// Connects to host:port within `timeout`, every address of the host in turn
// (IPv4 only with `ipv4Only`). The socket comes back non-blocking when asked,
// else blocking. Throws EClientError "cannot connect to HOST:PORT: <cause>".
TSocket ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, bool nonBlocking = true,
                  bool ipv4Only = true);

}  // namespace fsrv::tools
