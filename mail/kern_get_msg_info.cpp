// MAIL sub-command 4, "get_msg_info": the headers, text parts and attachment names of a held mail.
#include "mail/uMailTypes.h"

namespace fsrv {

TKernGetMailInfoCommand::TKernGetMailInfoCommand(const TGatewayLists& lists)
    : TKernUidlCommand(lists, "MAIL \"get_msg_info\"") {
  // Answered by the mailbox list; until it serves this command every alias
  // reads as unknown.
  handler_ = [](TMailMessage& reply) { reply.Result = mrNoAlias; };
}

std::unique_ptr<TMailMessage> TKernGetMailInfoCommand::MakeReply() const {
  return std::make_unique<TKernMailInfoMessage>();
}

}  // namespace fsrv
