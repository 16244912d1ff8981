// MAIL sub-command 2, "send": a mail through an SMTP alias.
#include "mail/mail_commands.h"

namespace fsrv {

TKernSendMailCommand::TKernSendMailCommand(const TMailLists& lists)
    : TSendMailCommand(lists, 2, "MAIL \"send\"") {}

std::unique_ptr<TMailMessage> TKernSendMailCommand::MakeReply() const {
  return std::make_unique<TKernSendMailMessage>();
}

}  // namespace fsrv
