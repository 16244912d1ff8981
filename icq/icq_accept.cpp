// ICQ sub-command 5, "accept": a held message into the store as ".icq"
// (unless DoNotSave=1), then out of the holding folder. The held file is
// already durable, so it is moved (linked under its store name), not copied.
#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "gateway/holding_folder.h"
#include "icq/icq_commands.h"
#include "icq/icq_agent.h"
#include "log/log.h"
#include "store/file_manager.h"

namespace fsrv {

namespace {

TCommandOutcome IcqAccept(TICQCall& r) {
  const std::string uidl = r.Items.Value("UIDL");
  r.Reply.SetValue("UIDL", uidl);
  const THoldingFolder& holding = r.Agent->Holding();
  TGatewayResult result = grAcceptFailed;
  std::string failure = kIcqNoMessageText;
  try {
    if (holding.Holds(uidl)) {
      if (r.Items.Value("DoNotSave") != "1")
        r.Reply.SetValue("FSID", std::to_string(r.Files.StoreMessageFrom(".icq", holding.Dir() + uidl).Id));
      if (!holding.Remove(uidl))
        LogWrite(std::string("Ошибка при сохранении сообщения - не удалось удалить исходное: ") + std::strerror(errno));
      return grOk;
    }
    result = grNoMessage;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  LogWrite(Format("Ошибка при сохранении сообщения (AliasName=%s, UIDL=%s, Error=%d):", r.Agent->Alias().c_str(),
                  uidl.c_str(), int(result)) +
           failure);
  return result;
}

}  // namespace

extern const TGatewayCommand<TICQCall> kIcqAccept = {5, "accept", nullptr, IcqAccept};

}  // namespace fsrv
