// The administrator's send-mail (record type 4): the same send as the
// kernels', answered with 4 and the result byte.
#include "mail/mail_commands.h"

namespace fsrv {

namespace {

void DecodeAdminSend(TMailCommand& c) {
  c.NewReply<TAdminSendMailMessage>();
  DecodeSendMail(c);
}

}  // namespace

extern const TGatewayCommand<TMailCommand> kAdminSendMail = {4, "cmSendMail", DecodeAdminSend, RunSendMail};

}  // namespace fsrv
