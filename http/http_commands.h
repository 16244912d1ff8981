// The kernels' HTTP commands in the gateways' one shape (gateway/
// gateway_command.h): sub-commands 0..6 as a table over the two alias
// lists, run through the HTTP step. A row fills the reply's keys and returns
// the result, or nothing when the answer follows as a notification.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/keyvalue.h"
#include "gateway/gateway_command.h"
#include "gateway/gateway_result.h"

namespace fsrv {

class THTTPServerAgentList;
class THTTPClientAgentList;

// One HTTP command on its way through the step; either list may be null.
struct THTTPCall : TGatewayCall {
  THTTPCall(THTTPServerAgentList* servers, THTTPClientAgentList* clients) : Servers(servers), Clients(clients) {}

  THTTPServerAgentList* const Servers;
  THTTPClientAgentList* const Clients;
  TKeyValueList Reply;
};

// The reply record to one kernel HTTP record of kernel `client`, or nothing
// when there is none now (the answer follows as a notification) or the
// record is shorter than two bytes. Never throws.
std::optional<std::string> RunHTTPCommand(int32_t client, const uint8_t* data, size_t length,
                                          THTTPServerAgentList* servers, THTTPClientAgentList* clients);

}  // namespace fsrv
