// THTTPServerAgent: one "HTTPServerAlias:" section. Listens on its port from
// construction to destruction; every request is announced to the kernels
// through the shared holder and answered when a kernel decides, the agent's
// time-out passes or the server shuts down.
//
// Threading: one I/O thread per agent runs every connection; a held request
// keeps no thread, only its connection. Construction throws when the port
// cannot be bound or the TLS files do not load.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/keyvalue.h"
#include "http/http_text.h"

namespace fsrv {

class TFileManager;
class THttpServerMSGHolder;

// Bounds on what one request may occupy; the README lists them.
struct THTTPServerLimits {
  static constexpr uint32_t kHeaderBytes = 16 * 1024;  // request line and headers
  static constexpr uint64_t kBodyBytes = 1024 * 1024;
  // Bytes read ahead of the parser: a chunk-size line (extensions and all)
  // must fit, as must the header block.
  static constexpr size_t kReadBuffer = 64 * 1024;
};

struct THTTPServerConfig {
  std::string alias;
  std::string ip;  // listening address; empty or 0.0.0.0: every IPv4 address
  int32_t port = 80;
  // Addresses and CIDR ranges that may connect; empty admits everyone.
  std::string allow;
  bool useSSL = false;
  std::string keyFile, certFile, rootCertFile, sslMethod = "ssl23", sslPassword;
  int32_t processTimeOut = 60000;
  std::string metod = "GET";
  int32_t maxConnection = 10;
  // Open connections one peer address may hold; 0 = no limit of its own.
  int32_t maxConnectionPerHost = 5;
  // Paths served (exact, or a prefix ending in '*'), comma separated; empty:
  // every path but kNotServed. Others are answered 404 unannounced.
  std::string paths;
  static constexpr const char* kNotServed[] = {"/favicon.ico", "/robots.txt"};
  // Time allowed to receive one request (and the idle time between
  // requests of a kept-alive connection), milliseconds.
  int32_t requestTimeOut = 30000;
  std::string templates;  // name=template lines, CR LF separated
};

class THTTPServerAgent {
 public:
  THTTPServerAgent(const THTTPServerConfig& config, THttpServerMSGHolder& holder, TFileManager& files);
  ~THTTPServerAgent();
  THTTPServerAgent(const THTTPServerAgent&) = delete;
  THTTPServerAgent& operator=(const THTTPServerAgent&) = delete;

  const std::string& Alias() const;
  // The agent's information keys for the alias-information command.
  TKeyValueList Information() const;
  // Closes the listener and every connection (answering the held ones as
  // unanswered first); waits for the I/O thread. Idempotent.
  void Stop();
  // Diagnostics: open connections.
  int Connections() const;
  // The port actually listened on.
  int32_t Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fsrv
