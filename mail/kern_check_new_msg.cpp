// MAIL sub-command 3, "check_new_msg": check for new mail of a mailbox alias; the UIDLs of its held mails.
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

TKernCheckNewMailCommand::TKernCheckNewMailCommand(const TMailLists& lists)
    : TKernMailCommand(lists, "MAIL \"check_new_msg\"") {
  handler_ = [this](TMailMessage& reply) {
    auto& list = static_cast<TKernMailListMessage&>(reply);
    list.Result = lists_.boxes ? lists_.boxes->CheckNewMail(Alias(), list.Names) : uint8_t(grNoAlias);
  };
}

std::unique_ptr<TMailMessage> TKernCheckNewMailCommand::MakeReply() const {
  return std::make_unique<TKernMailListMessage>();
}

}  // namespace fsrv
