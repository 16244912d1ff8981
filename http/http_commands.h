// The kernels' HTTP commands (sub-commands 0..6) over the two alias lists.
#pragma once
#include <cstdint>
#include <optional>

#include "common/keyvalue.h"
#include "gateway/gateway_result.h"

namespace fsrv {

class THTTPServerAgentList;
class THTTPClientAgentList;

// The code for a command's reply's Error key, or nothing when there is no
// reply now (the answer comes later as a notification). Either list may be
// null. Throws what a sub-command raises; the caller counts that as grFailed.
std::optional<TGatewayResult> HTTPCommandHandler(uint8_t code, const TKeyValueList& request, TKeyValueList& reply,
                                                 THTTPServerAgentList* servers, THTTPClientAgentList* clients);

}  // namespace fsrv
