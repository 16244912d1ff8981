// MAIL sub-command 6, "reject": a held mail dropped.
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

TKernRejectMailCommand::TKernRejectMailCommand(const TMailLists& lists)
    : TKernUidlCommand(lists, "MAIL \"reject\"") {
  handler_ = [this](TMailMessage& reply) {
    auto& out = static_cast<TKernRejectMailMessage&>(reply);
    // The reply names the UIDL even when the alias is unknown.
    out.UIDL = UIDL();
    out.Result = lists_.boxes ? lists_.boxes->RejectMail(Alias(), UIDL()) : uint8_t(grNoAlias);
  };
}

std::unique_ptr<TMailMessage> TKernRejectMailCommand::MakeReply() const {
  return std::make_unique<TKernRejectMailMessage>();
}

}  // namespace fsrv
