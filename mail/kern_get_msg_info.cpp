// MAIL sub-command 4, "get_msg_info": the headers, text parts and attachment names of a held mail.
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

namespace {

TCommandOutcome RunGetMsgInfo(TMailCommand& c) {
  auto& out = c.ReplyAs<TKernMailInfoMessage>();
  out.Result = grNoAlias;
  if (!c.Lists.boxes) return grNoAlias;
  TMailInfo info;
  out.Result = c.Lists.boxes->GetMailInfo(c.Alias(), c.UIDL, info);
  // An unknown alias leaves every field empty.
  if (out.Result != grNoAlias) FillMailInfoReply(info, out);
  return TGatewayResult(out.Result);
}

}  // namespace

extern const TGatewayCommand<TMailCommand> kMailGetMsgInfo = {4, "get_msg_info", DecodeHeldMail<TKernMailInfoMessage>, RunGetMsgInfo};

}  // namespace fsrv
