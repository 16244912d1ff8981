// TWebConsole: the operators' HTTP(S) point: the pages, the REST calls under
// /api/ and /metrics. Listens from construction to Stop or destruction.
//
// Threading: one I/O thread runs every connection; password checks run on
// two threads of their own (one for addresses that have logged in before,
// one for strangers) and the calls that read files on a third, so neither
// holds up the other connections.
// Construction throws Exception when the address cannot be bound or the TLS
// files do not load.
#pragma once
#include <cstdint>
#include <memory>

#include "console/console_api.h"
#include "console/console_config.h"

namespace fsrv {

class TWebConsole {
 public:
  TWebConsole(const TConsoleConfig& config, const TConsoleApi::TParts& parts);
  ~TWebConsole();
  TWebConsole(const TWebConsole&) = delete;
  TWebConsole& operator=(const TWebConsole&) = delete;

  // Closes the listener and every connection, waits for the threads. Idempotent.
  void Stop();
  int32_t Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fsrv
