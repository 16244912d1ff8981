// ICQ sub-command 1, "get_alias_info": an account's settings.
#include "icq/icq_commands.h"
#include "icq/icq_format.h"
#include "icq/icq_agent.h"

namespace fsrv {

namespace {

TCommandOutcome IcqGetAliasInfo(TICQCall& c) {
  PutAliasSettings(c.Agent->Config(), c.Reply);
  return grOk;
}

}  // namespace

extern const TGatewayCommand<TICQCall> kIcqGetAliasInfo = {1, "get_alias_info", nullptr, IcqGetAliasInfo};

}  // namespace fsrv
