// ICQ sub-command 0, "get_aliases": the names of the configured accounts.
#include "icq/icq_commands.h"

namespace fsrv {

extern const TGatewayCommand<TICQCall> kIcqGetAliases = {0, "get_aliases", nullptr,
                                                         [](TICQCall& c) -> TCommandOutcome {
                                                           c.Reply.SetValue("Count", std::to_string(c.Aliases.size()));
                                                           c.Reply.SetValue("List", JoinCommaText(c.Aliases));
                                                           return grOk;
                                                         }};

}  // namespace fsrv
