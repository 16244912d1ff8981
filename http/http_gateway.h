// THTTPGateway: the HTTP gateway (records 0x84) as the kernel link runs it:
// the kernels' HTTP commands over the client and server alias lists; the
// agents' notifications go out through the announcer while the link runs.
//
// Lifetime: borrows both lists (either may be null), which outlive it.
// Threading: as TGateway.
#pragma once
#include "gateway/gateway.h"

namespace fsrv {

class THTTPClientAgentList;
class THTTPServerAgentList;

class THTTPGateway : public TGateway {
 public:
  THTTPGateway(THTTPServerAgentList* servers, THTTPClientAgentList* clients)
      : servers_(servers), clients_(clients) {}

  uint8_t Code() const override;
  const char* Name() const override { return "HTTP"; }
  // Nothing for a command answered later by a notification.
  std::optional<std::string> Handle(int32_t client, const uint8_t* data, size_t length) override;
  // The commands on held requests (list, information, accept, reject): the
  // holder answers them under its lock, and an accept then only posts to the
  // agent's own I/O thread.
  bool Quick(const uint8_t* data, size_t length) const override;
  void Start(TKernelAnnouncer& announcer) override;
  // The agents answer a held request with 408 from here on.
  void Stop() override;

  // The server agents, null when none (for the status).
  THTTPServerAgentList* Servers() const { return servers_; }

 private:
  THTTPServerAgentList* const servers_;
  THTTPClientAgentList* const clients_;
};

}  // namespace fsrv
