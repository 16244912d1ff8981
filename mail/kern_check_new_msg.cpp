// MAIL sub-command 3, "check_new_msg": check for new mail of a mailbox alias; the UIDLs of its held mails.
#include "mail/uMailTypes.h"

namespace fsrv {

TKernCheckNewMailCommand::TKernCheckNewMailCommand(const TGatewayLists& lists)
    : TKernMailCommand(lists, "MAIL \"check_new_msg\"") {
  // Answered by the mailbox list; until it serves this command every alias
  // reads as unknown.
  handler_ = [](TMailMessage& reply) { reply.Result = mrNoAlias; };
}

std::unique_ptr<TMailMessage> TKernCheckNewMailCommand::MakeReply() const {
  return std::make_unique<TKernMailListMessage>();
}

}  // namespace fsrv
