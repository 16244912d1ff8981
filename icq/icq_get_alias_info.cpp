// ICQ sub-command 1, "get_alias_info": an account's settings.
#include "icq/icq_commands.h"
#include "icq/icq_format.h"
#include "icq/icq_agent.h"

namespace fsrv {

TGatewayResult IcqGetAliasInfo(const TIcqRequest& r) {
  PutAliasSettings(r.Agent.Config(), r.Reply);
  return grOk;
}

}  // namespace fsrv
