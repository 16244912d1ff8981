// MAIL sub-command 5, "accept": a held mail and its attachments into the message store.
#include "mail/uMailTypes.h"

namespace fsrv {

TKernAcceptMailCommand::TKernAcceptMailCommand(const TGatewayLists& lists)
    : TKernUidlCommand(lists, "MAIL \"accept\"") {
  // Answered by the mailbox list; until it serves this command every alias
  // reads as unknown.
  handler_ = [](TMailMessage& reply) { reply.Result = mrNoAlias; };
}

std::unique_ptr<TMailMessage> TKernAcceptMailCommand::MakeReply() const {
  return std::make_unique<TKernAcceptMailMessage>();
}

}  // namespace fsrv
