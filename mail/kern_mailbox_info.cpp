// MAIL sub-command 1, "get_mailbox_info": asked of the mailbox list first;
// a name it does not know is asked of the mail alias list.
#include "mail/mail_agent.h"
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

TKernMailBoxInfoCommand::TKernMailBoxInfoCommand(const TMailLists& lists)
    : TKernMailCommand(lists, "MAIL \"get_mailbox_info\"") {}

std::unique_ptr<TMailMessage> TKernMailBoxInfoCommand::MakeReply() const {
  return std::make_unique<TKernMailBoxInfoMessage>();
}

void TKernMailBoxInfoCommand::Execute(const TReceivedCommand& command) {
  try {
    SetReply(std::make_unique<TKernMailBoxInfoMessage>());
    if (Decode(command, *Reply()) == grOk) {
      auto& box = static_cast<TKernMailBoxInfoMessage&>(*Reply());
      TMailBoxInfo info;
      // A mail alias that is no mailbox is not asked of the mailbox list,
      // which would log its name as unknown though the answer is 0.
      const bool mailAliasOnly = lists_.mail && lists_.mail->FindAgent(Alias()) &&
                                 !(lists_.boxes && lists_.boxes->FindBox(Alias()));
      box.Result = lists_.boxes && !mailAliasOnly ? lists_.boxes->GetBoxInfo(Alias(), info) : uint8_t(grNoAlias);
      box.BoxType = info.BoxType;
      box.Port = info.Port;
      box.Host = info.Host;
      box.UserName = info.UserName;
      box.MailBoxName = info.MailBoxName;
      box.CheckTimeOut = info.CheckTimeOut;
    }
    if (Reply()->Result == grNoAlias) {
      SetReply(std::make_unique<TKernMailServerInfoMessage>());
      if (Decode(command, *Reply()) == grOk) {
        auto& info = static_cast<TKernMailServerInfoMessage&>(*Reply());
        if (lists_.mail) lists_.mail->GetServerInfo(*this, info);
        else info.Result = grNoAlias;
      }
    }
  } catch (const std::exception& e) {
    Log("Ошибка при выполнении команды " + LogName() + ": " + e.what());
  }
  try {
    if (Reply()) SendReply(command);
  } catch (const std::exception& e) {
    Log("Ошибка при выполнении команды " + LogName() + ": " + e.what());
  }
}

}  // namespace fsrv
