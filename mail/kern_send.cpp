// MAIL sub-command 2, "send": a mail through an SMTP alias.
#include "mail/mail_commands.h"

namespace fsrv {

extern const TGatewayCommand<TMailCommand> kMailSend = {2, "send",
                                                        [](TMailCommand& c) {
                                                          c.NewReply<TKernSendMailMessage>();
                                                          DecodeSendMail(c);
                                                        },
                                                        RunSendMail};

}  // namespace fsrv
