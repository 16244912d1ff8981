// MAIL sub-command 2, "send": a mail through an SMTP alias.
#include "mail/mail_commands.h"

namespace fsrv {

namespace {

void DecodeSend(TMailCommand& c) {
  c.NewReply<TKernSendMailMessage>();
  DecodeSendMail(c);
}

}  // namespace

extern const TGatewayCommand<TMailCommand> kMailSend = {2, "send", DecodeSend, RunSendMail};

}  // namespace fsrv
