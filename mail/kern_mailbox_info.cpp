// MAIL sub-command 1, "get_mailbox_info": asked of the mailbox list first;
// a name it does not know is asked of the mail alias list.
#include "mail/mail_agent.h"
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

namespace {

void DecodeMailBoxInfo(TMailCommand& c) { c.NewReply<TKernMailBoxInfoMessage>(); }

TCommandOutcome RunMailBoxInfo(TMailCommand& c) {
  // Each list logs its own failure; the command adds none.
  c.FailureLogged = true;
  try {
    auto& box = c.ReplyAs<TKernMailBoxInfoMessage>();
    TMailBoxInfo info;
    // A mail alias that is no mailbox is not asked of the mailbox list,
    // which would log its name as unknown though the answer is 0.
    const bool mailAliasOnly = c.Lists.mail && c.Lists.mail->FindAgent(c.Alias()) &&
                               !(c.Lists.boxes && c.Lists.boxes->FindBox(c.Alias()));
    box.Result = c.Lists.boxes && !mailAliasOnly ? c.Lists.boxes->GetBoxInfo(c.Alias(), info) : uint8_t(grNoAlias);
    box.BoxType = info.BoxType;
    box.Port = info.Port;
    box.Host = info.Host;
    box.UserName = info.UserName;
    box.MailBoxName = info.MailBoxName;
    box.CheckTimeOut = info.CheckTimeOut;
    if (box.Result == grNoAlias) {
      // Asked anew in the SMTP server form, which logs the command again.
      c.Log(c.ReceivedLine());
      auto& server = c.NewReply<TKernMailServerInfoMessage>();
      if (c.Lists.mail) c.Lists.mail->GetServerInfo(c, server);
      else server.Result = grNoAlias;
    }
  } catch (const std::exception& e) {
    c.Log("Ошибка при выполнении команды " + c.LogName() + ": " + e.what());
  }
  return TGatewayResult(c.Reply->Result);
}

}  // namespace

extern const TGatewayCommand<TMailCommand> kMailBoxInfo = {1, "get_mailbox_info", DecodeMailBoxInfo, RunMailBoxInfo};

}  // namespace fsrv
