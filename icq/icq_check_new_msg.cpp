// ICQ sub-command 3, "check_new_msg": the UIDLs of the held messages.
#include "common/error.h"
#include "gateway/holding_folder.h"
#include "icq/icq_commands.h"
#include "icq/icq_agent.h"
#include "log/log.h"

namespace fsrv {

namespace {

TCommandOutcome IcqCheckNewMsg(TICQCall& r) {
  try {
    const std::vector<std::string> names = r.Agent->Offered();
    r.Reply.SetValue("Count", std::to_string(names.size()));
    // Held names hold no comma or blank, so they are joined plainly.
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) list += (i ? "," : "") + names[i];
    r.Reply.SetValue("List", list);
    return grOk;
  } catch (const std::exception& e) {
    LogWrite(Format("Ошибка при получении детальной информации о сообщении (AliasName=%s, UIDL=%s, Error=%d):",
                    r.Agent->Alias().c_str(), r.Items.Value("UIDL").c_str(), int(grCheckFailed)) +
             e.what());
    return grCheckFailed;
  }
}

}  // namespace

extern const TGatewayCommand<TICQCall> kIcqCheckNewMsg = {3, "check_new_msg", nullptr, IcqCheckNewMsg};

}  // namespace fsrv
