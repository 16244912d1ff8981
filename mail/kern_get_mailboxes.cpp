// MAIL sub-command 0, "get_mailboxes": every mailbox alias, then every mail alias.
#include "mail/mail_agent.h"
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

TKernGetMailBoxesCommand::TKernGetMailBoxesCommand(const TMailLists& lists)
    : TKernMailCommand(lists, "MAIL \"get_mailboxes\"") {
  handler_ = [this](TMailMessage& reply) {
    auto& list = static_cast<TKernMailBoxesListMessage&>(reply);
    // Mailbox aliases first, then the mail aliases.
    list.Result = grOk;
    if (lists_.boxes) lists_.boxes->AddAliasNames(list.Names);
    if (lists_.mail) lists_.mail->AddAliasNames(list);
  };
}

std::unique_ptr<TMailMessage> TKernGetMailBoxesCommand::MakeReply() const {
  return std::make_unique<TKernMailBoxesListMessage>();
}

}  // namespace fsrv
