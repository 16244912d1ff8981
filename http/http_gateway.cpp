/*
 * Connects the kernel link to the HTTP commands: records are run over both alias lists, and Start
 * and Stop attach and detach the announcer on whichever lists exist.
 */
#include "http/http_gateway.h"

#include "gateway/gateway_record.h"
#include "http/http_agent_lists.h"
#include "http/http_commands.h"

namespace fsrv {

uint8_t THTTPGateway::Code() const { return gcHTTP; }

std::optional<std::string> THTTPGateway::Handle(int32_t client, const uint8_t* data, size_t length) {
  return RunHTTPCommand(client, data, length, servers_, clients_);
}

bool THTTPGateway::Quick(const uint8_t* data, size_t length) const {
  // The length is tested first, because the sub-command is the record's second byte.
  return length >= 2 && data[1] >= 3 && data[1] <= 6;
}

void THTTPGateway::Start(TKernelAnnouncer& announcer) {
  if (servers_) servers_->Holder().Announcer().Attach(announcer);
  if (clients_) clients_->Announcer().Attach(announcer);
}

void THTTPGateway::Stop() {
  if (servers_) servers_->Holder().Announcer().Detach();
  if (clients_) clients_->Announcer().Detach();
}

}  // namespace fsrv
