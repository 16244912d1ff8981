// MAIL sub-command 5, "accept": a held mail and its attachments into the message store.
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

namespace {

TCommandOutcome RunAccept(TMailCommand& c) {
  auto& out = c.ReplyAs<TKernAcceptMailMessage>();
  out.Result = grNoAlias;
  if (!c.Lists.boxes) return grNoAlias;
  TAcceptedMail accepted;
  out.Result = c.Lists.boxes->AcceptMail(c.Alias(), c.UIDL, accepted);
  if (out.Result == grNoAlias) return grNoAlias;
  // Also after a failure: the identifiers reserved so far stay named.
  out.UIDL = accepted.UIDL;
  out.FSID = int32_t(accepted.FSID);
  for (const auto& a : accepted.Attachments) out.StoredAttachments.emplace_back(a.Name, int32_t(a.FSID));
  return TGatewayResult(out.Result);
}

}  // namespace

extern const TGatewayCommand<TMailCommand> kMailAccept = {5, "accept", DecodeHeldMail<TKernAcceptMailMessage>, RunAccept};

}  // namespace fsrv
