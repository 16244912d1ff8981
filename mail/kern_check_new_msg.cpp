// MAIL sub-command 3, "check_new_msg": check for new mail of a mailbox alias; the UIDLs of its held mails.
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

namespace {

void DecodeCheckNewMsg(TMailCommand& c) { c.NewReply<TKernMailListMessage>(); }

TCommandOutcome RunCheckNewMsg(TMailCommand& c) {
  auto& list = c.ReplyAs<TKernMailListMessage>();
  return TGatewayResult(c.Lists.boxes ? c.Lists.boxes->CheckNewMail(c.Alias(), list.Names) : uint8_t(grNoAlias));
}

}  // namespace

extern const TGatewayCommand<TMailCommand> kMailCheckNewMsg = {3, "check_new_msg", DecodeCheckNewMsg, RunCheckNewMsg};

}  // namespace fsrv
