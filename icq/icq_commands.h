// The kernels' ICQ sub-commands, one file each (icq_<word>.cpp); the list's
// HandleCommand picks the alias and calls them. Each fills the reply's keys
// and returns the result; failures are logged where they happen.
#pragma once
#include <string>
#include <vector>

#include "common/keyvalue.h"
#include "gateway/gateway_result.h"

namespace fsrv {

class TFileManager;
class TICQAgent;

// One command for one alias's agent.
struct TIcqRequest {
  const TKeyValueList& Command;
  TKeyValueList& Reply;
  TICQAgent& Agent;
  TFileManager& Files;
};

TGatewayResult IcqGetAliases(const std::vector<std::string>& aliases, TKeyValueList& reply);
TGatewayResult IcqGetAliasInfo(const TIcqRequest& r);
TGatewayResult IcqSend(const TIcqRequest& r);
TGatewayResult IcqCheckNewMsg(const TIcqRequest& r);
TGatewayResult IcqGetMsgInfo(const TIcqRequest& r);
TGatewayResult IcqAccept(const TIcqRequest& r);
TGatewayResult IcqReject(const TIcqRequest& r);

// The log line's text when a kernel names a UIDL no message is held under.
extern const char kIcqNoMessageText[];

}  // namespace fsrv
