// MAIL sub-command 0, "get_mailboxes": every mailbox alias, then every mail alias.
#include "mail/uMailAgent.h"
#include "mail/uMailTypes.h"

namespace fsrv {

TKernGetMailBoxesCommand::TKernGetMailBoxesCommand(const TGatewayLists& lists)
    : TKernMailCommand(lists, "MAIL \"get_mailboxes\"") {
  handler_ = [this](TMailMessage& reply) {
    auto& list = static_cast<TKernMailBoxesListMessage&>(reply);
    // The mailbox list adds its names first and then asks the alias list.
    if (lists_.mail) lists_.mail->AddAliasNames(list);
    else list.Result = mrOk;
  };
}

std::unique_ptr<TMailMessage> TKernGetMailBoxesCommand::MakeReply() const {
  return std::make_unique<TKernMailBoxesListMessage>();
}

}  // namespace fsrv
