/*
 * Opens TCP connections for the tools and holds each descriptor in an owner that closes it.
 * ConnectTcp resolves the host, then tries the addresses one after another, with TryConnect
 * bounding each wait. The first success is returned, and if there is none the cause of the last
 * failure goes into the exception. ParsePort checks a typed port before it gets that far.
 */
#include "tools/net/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fsrv::tools {

TSocket& TSocket::operator=(TSocket&& o) noexcept {
  // Without this check a self-assignment would close the descriptor it is meant to keep.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

int TSocket::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void TSocket::Close() {
  // 0 is a valid descriptor, so negative values alone mean "none". Resetting fd_ afterwards makes
  // a second Close() harmless.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint16_t ParsePort(const std::string& text, const char* what) {
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would be
  // mistaken for an error.
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end || errno || v < 1 || v > 65535)
    throw EClientError(std::string("bad ") + what + " " + text + " (a port is 1-65535)");
  return static_cast<uint16_t>(v);
}

namespace {

std::string Cause(int err) {
  switch (err) {
    case ECONNREFUSED: return "connection refused (nothing listens there)";
    case ENETUNREACH: return "network unreachable";
    case EHOSTUNREACH: return "host unreachable";
    case ETIMEDOUT: return "timed out";
    default: return std::strerror(err);
  }
}

// 0 when connected, else the errno of the failure (ETIMEDOUT after `timeout`).
int TryConnect(int fd, const addrinfo& a, std::chrono::milliseconds timeout) {
  if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  while (rc < 0 && errno == EINTR);
  if (rc == 0) return ETIMEDOUT;
  if (rc < 0) return errno;
  // poll reports the socket as ready when the connect has failed too; SO_ERROR tells which it was,
  // with 0 for success.
  int err = 0;
  socklen_t len = sizeof(err);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

}  // namespace

TSocket ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, bool nonBlocking,
                  bool ipv4Only) {
  const std::string where = "cannot connect to " + host + ":" + std::to_string(port) + ": ";
  if (port == 0) throw EClientError(where + "bad port 0 (a port is 1-65535)");
  addrinfo hints{};
  hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0 || !found) {
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    throw EClientError(where + "unknown host (" + why + ")");
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  int last = 0;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // Opened non-blocking whatever the caller wants, because TryConnect can limit the wait only if
    // connect returns at once. Leaving the loop body by `continue` closes the socket.
    TSocket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!s) {
      last = errno;
      continue;
    }
    if ((last = TryConnect(s.Get(), *a, timeout)) != 0) continue;
    int one = 1;
    ::setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The caller asked for a blocking socket: the flag needed for the timed connect is taken off
    // again.
    if (!nonBlocking) ::fcntl(s.Get(), F_SETFL, ::fcntl(s.Get(), F_GETFL) & ~O_NONBLOCK);
    return s;
  }
  throw EClientError(where + Cause(last));
}

}  // namespace fsrv::tools
