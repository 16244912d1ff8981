// ICQ sub-command 6, "reject": a held message deleted.
#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "gateway/holding_folder.h"
#include "icq/icq_commands.h"
#include "icq/icq_agent.h"
#include "log/log.h"

namespace fsrv {

namespace {

TCommandOutcome IcqReject(TICQCall& r) {
  const std::string uidl = r.Items.Value("UIDL");
  r.Reply.SetValue("UIDL", uidl);
  // ICQ has always answered a failed delete with the accept's code; the
  // kernels know it by that.
  TGatewayResult result = grAcceptFailed;
  std::string failure = kIcqNoMessageText;
  if (!r.Agent->Holding().Holds(uidl)) {
    result = grNoMessage;
  } else if (r.Agent->Holding().Remove(uidl)) {
    return grOk;
  } else {
    failure = std::strerror(errno);
  }
  LogWrite(Format("Ошибка при удалении сообщения (AliasName=%s, UIDL=%s, Error=%d):", r.Agent->Alias().c_str(),
                  uidl.c_str(), int(result)) +
           failure);
  return result;
}

}  // namespace

extern const TGatewayCommand<TICQCall> kIcqReject = {6, "reject", nullptr, IcqReject};

}  // namespace fsrv
