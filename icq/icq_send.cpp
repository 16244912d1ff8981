// ICQ sub-command 2, "send": a text to a UIN, kept in the store unless
// DoNotSave=1.
#include "common/error.h"
#include "icq/icq_commands.h"
#include "icq/icq_agent.h"
#include "log/log.h"
#include "platform/ini.h"
#include "store/file_manager.h"

namespace fsrv {

namespace {

TCommandOutcome IcqSend(TICQCall& r) {
  const TICQAgentConfig& c = r.Agent->Config();
  try {
    if (!r.Agent->LoggedIn()) throw Exception("Отсутствует подключение к ICQ серверу");
    const std::string toText = r.Items.Value("To");
    const int32_t to = platform::StrToIntDef(toText, 0);
    if (to <= 0) throw Exception("Задан неверный UIN: " + toText);
    if (!r.Agent->SendText(std::to_string(to), UnescapeValue(r.Items.Value("Msg"))))
      throw Exception("Отсутствует подключение к ICQ серверу");
    if (r.Items.Value("DoNotSave") != "1")
      r.Reply.SetValue("FSID", std::to_string(r.Files.StoreNewMessage(".icq", r.Items.Text()).Id));
    return grOk;
  } catch (const std::exception& e) {
    LogWrite(Format("Ошибка при отсылке ICQ сообшения (Alias=%s, Error=%d):", c.alias.c_str(), int(grSendFailed)) +
             e.what());
    return grSendFailed;
  }
}

}  // namespace

extern const TGatewayCommand<TICQCall> kIcqSend = {2, "send", nullptr, IcqSend};

}  // namespace fsrv
