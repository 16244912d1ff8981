// MAIL sub-command 6, "reject": a held mail dropped.
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

namespace {

TCommandOutcome RunReject(TMailCommand& c) {
  auto& out = c.ReplyAs<TKernRejectMailMessage>();
  // The reply names the UIDL even when the alias is unknown.
  out.UIDL = c.UIDL;
  return TGatewayResult(c.Lists.boxes ? c.Lists.boxes->RejectMail(c.Alias(), c.UIDL) : uint8_t(grNoAlias));
}

}  // namespace

extern const TGatewayCommand<TMailCommand> kMailReject = {6, "reject", DecodeHeldMail<TKernRejectMailMessage>, RunReject};

}  // namespace fsrv
