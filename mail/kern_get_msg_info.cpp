// MAIL sub-command 4, "get_msg_info": the headers, text parts and attachment names of a held mail.
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

TKernGetMailInfoCommand::TKernGetMailInfoCommand(const TMailLists& lists)
    : TKernUidlCommand(lists, "MAIL \"get_msg_info\"") {
  handler_ = [this](TMailMessage& reply) {
    auto& out = static_cast<TKernMailInfoMessage&>(reply);
    out.Result = grNoAlias;
    if (!lists_.boxes) return;
    TMailInfo info;
    out.Result = lists_.boxes->GetMailInfo(Alias(), UIDL(), info);
    // An unknown alias leaves every field empty.
    if (out.Result != grNoAlias) FillMailInfoReply(info, out);
  };
}

std::unique_ptr<TMailMessage> TKernGetMailInfoCommand::MakeReply() const {
  return std::make_unique<TKernMailInfoMessage>();
}

}  // namespace fsrv
