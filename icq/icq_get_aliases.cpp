// ICQ sub-command 0, "get_aliases": the names of the configured accounts.
#include "icq/icq_commands.h"

namespace fsrv {

TGatewayResult IcqGetAliases(const std::vector<std::string>& aliases, TKeyValueList& reply) {
  reply.SetValue("Count", std::to_string(aliases.size()));
  reply.SetValue("List", JoinCommaText(aliases));
  return grOk;
}

}  // namespace fsrv
