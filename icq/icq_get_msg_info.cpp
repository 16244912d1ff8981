// ICQ sub-command 4, "get_msg_info": a held message's sender and text.
#include "common/error.h"
#include "gateway/holding_folder.h"
#include "icq/icq_commands.h"
#include "icq/icq_agent.h"
#include "log/log.h"

namespace fsrv {

namespace {

TCommandOutcome IcqGetMsgInfo(TICQCall& r) {
  const std::string uidl = r.Items.Value("UIDL");
  r.Reply.SetValue("UIDL", uidl);
  TGatewayResult result = grReadFailed;
  std::string failure = kIcqNoMessageText;
  try {
    if (r.Agent->Holding().Holds(uidl)) {
      const TKeyValueList held = TKeyValueList::FromText(r.Agent->Holding().Read(uidl));
      r.Reply.SetValue("From", held.Value("UIN"));
      r.Reply.SetValue("Msg", held.Value("Msg"));
      return grOk;
    }
    result = grNoMessage;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  LogWrite(Format("Ошибка при получении детальной информации о сообщении (AliasName=%s, UIDL=%s, Error=%d):",
                  r.Agent->Alias().c_str(), uidl.c_str(), int(result)) +
           failure);
  return result;
}

}  // namespace

extern const TGatewayCommand<TICQCall> kIcqGetMsgInfo = {4, "get_msg_info", nullptr, IcqGetMsgInfo};

}  // namespace fsrv
