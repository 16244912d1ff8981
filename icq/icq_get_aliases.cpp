// ICQ sub-command 0, "get_aliases": the names of the configured accounts.
#include "icq/icq_commands.h"

namespace fsrv {

namespace {

TCommandOutcome IcqGetAliases(TICQCall& c) {
  c.Reply.SetValue("Count", std::to_string(c.Aliases.size()));
  c.Reply.SetValue("List", JoinCommaText(c.Aliases));
  return grOk;
}

}  // namespace

extern const TGatewayCommand<TICQCall> kIcqGetAliases = {0, "get_aliases", nullptr, IcqGetAliases};

}  // namespace fsrv
