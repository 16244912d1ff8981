// MAIL sub-command 6, "reject": a held mail dropped.
#include "mail/uMailTypes.h"

namespace fsrv {

TKernRejectMailCommand::TKernRejectMailCommand(const TGatewayLists& lists)
    : TKernUidlCommand(lists, "MAIL \"reject\"") {
  // Answered by the mailbox list; until it serves this command every alias
  // reads as unknown.
  handler_ = [](TMailMessage& reply) { reply.Result = mrNoAlias; };
}

std::unique_ptr<TMailMessage> TKernRejectMailCommand::MakeReply() const {
  return std::make_unique<TKernRejectMailMessage>();
}

}  // namespace fsrv
