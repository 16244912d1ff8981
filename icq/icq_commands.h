// The kernels' ICQ commands in the gateways' one shape (gateway/
// gateway_command.h): sub-commands 0..6 as a table, each row in the
// sub-command's own file (icq_<word>.cpp). The list's HandleCommand runs a
// record through the step; every command but get_aliases first finds its
// alias's agent. A row fills the reply's keys and returns the result; a
// failure is logged where it happens.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "common/keyvalue.h"
#include "gateway/gateway_command.h"
#include "gateway/gateway_result.h"

namespace fsrv {

class TFileManager;
class TICQAgent;

// One ICQ command on its way through the step. Lives for one command.
struct TICQCall : TGatewayCall {
  TICQCall(TFileManager& files, std::vector<std::string> aliases) : Files(files), Aliases(std::move(aliases)) {}

  TFileManager& Files;
  // Every configured account's alias, in order.
  const std::vector<std::string> Aliases;
  // The agent of the command's alias (set before any row but get_aliases runs).
  TICQAgent* Agent = nullptr;
  TKeyValueList Reply;
};

extern const TGatewayCommand<TICQCall> kIcqGetAliases;    // 0
extern const TGatewayCommand<TICQCall> kIcqGetAliasInfo;  // 1
extern const TGatewayCommand<TICQCall> kIcqSend;          // 2
extern const TGatewayCommand<TICQCall> kIcqCheckNewMsg;   // 3
extern const TGatewayCommand<TICQCall> kIcqGetMsgInfo;    // 4
extern const TGatewayCommand<TICQCall> kIcqAccept;        // 5
extern const TGatewayCommand<TICQCall> kIcqReject;        // 6

// The log line's text when a kernel names a UIDL no message is held under.
extern const char kIcqNoMessageText[];

}  // namespace fsrv
