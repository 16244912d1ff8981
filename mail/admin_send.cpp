// The administrator's send-mail (record type 4): the same send as the
// kernels', answered with 4 and the result byte.
#include "log/log.h"
#include "mail/mail_commands.h"

namespace fsrv {

TAdminSendMailCommand::TAdminSendMailCommand(const TMailLists& lists)
    : TSendMailCommand(lists, 1, "ADMIN \"cmSendMail\"") {}

std::unique_ptr<TMailMessage> TAdminSendMailCommand::MakeReply() const {
  return std::make_unique<TAdminSendMailMessage>();
}

void TAdminSendMailCommand::Log(const std::string& text) const { LogWriteTagged(text, "Admin"); }

}  // namespace fsrv
