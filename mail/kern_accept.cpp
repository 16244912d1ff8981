// MAIL sub-command 5, "accept": a held mail and its attachments into the message store.
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

TKernAcceptMailCommand::TKernAcceptMailCommand(const TMailLists& lists)
    : TKernUidlCommand(lists, "MAIL \"accept\"") {
  handler_ = [this](TMailMessage& reply) {
    auto& out = static_cast<TKernAcceptMailMessage&>(reply);
    out.Result = grNoAlias;
    if (!lists_.boxes) return;
    TAcceptedMail accepted;
    out.Result = lists_.boxes->AcceptMail(Alias(), UIDL(), accepted);
    if (out.Result == grNoAlias) return;
    // Also after a failure: the identifiers reserved so far stay named.
    out.UIDL = accepted.UIDL;
    out.FSID = int32_t(accepted.FSID);
    for (const auto& a : accepted.Attachments) out.StoredAttachments.emplace_back(a.Name, int32_t(a.FSID));
  };
}

std::unique_ptr<TMailMessage> TKernAcceptMailCommand::MakeReply() const {
  return std::make_unique<TKernAcceptMailMessage>();
}

}  // namespace fsrv
