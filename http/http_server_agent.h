// THTTPServerAgent: one "HTTPServerAlias:" section. Listens on its port from
// construction to destruction; every request is announced to the kernels
// through the shared holder and answered when a kernel decides, the agent's
// time-out passes or the server shuts down.
//
// Threading: one I/O thread per agent runs every connection; a held request
// keeps no thread, only its connection. Construction throws when the port
// cannot be bound or the TLS files do not load.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/counters.h"
#include "common/keyvalue.h"
#include "http/http_config.h"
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

// Requests held for a kernel now, and how the held ones ended (kernel
// accepted, rejected, time-out, caller gone or failed). Any thread.
struct THTTPServerStats {
  std::atomic<int64_t> held{0};
  TCounter accepted, rejected, timedOut, dropped;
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
  const THTTPServerStats& Stats() const;
  // Diagnostics: open connections.
  int Connections() const;
  // The port actually listened on.
  int32_t Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fsrv
