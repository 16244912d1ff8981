// MAIL sub-command 2, "send": a mail through an SMTP alias.
#include "mail/uMailAgent.h"
#include "mail/uMailTypes.h"

namespace fsrv {

TKernSendMailCommand::TKernSendMailCommand(const TGatewayLists& lists)
    : TSendMailCommand(lists, 2, "MAIL \"send\"") {
  handler_ = [this](TMailMessage& reply) {
    auto& r = static_cast<TSendMailMessage&>(reply);
    if (lists_.mail) lists_.mail->SendMail(*this, r);
    else r.Result = mrNoAlias;
  };
}

std::unique_ptr<TMailMessage> TKernSendMailCommand::MakeReply() const {
  return std::make_unique<TKernSendMailMessage>();
}

}  // namespace fsrv
