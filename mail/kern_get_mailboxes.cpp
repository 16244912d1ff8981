// MAIL sub-command 0, "get_mailboxes": every mailbox alias, then every mail alias.
#include "mail/mail_agent.h"
#include "mail/mail_box.h"
#include "mail/mail_commands.h"

namespace fsrv {

namespace {

void DecodeGetMailBoxes(TMailCommand& c) { c.NewReply<TKernMailBoxesListMessage>(); }

TCommandOutcome RunGetMailBoxes(TMailCommand& c) {
  auto& list = c.ReplyAs<TKernMailBoxesListMessage>();
  // Mailbox aliases first, then the mail aliases.
  if (c.Lists.boxes) c.Lists.boxes->AddAliasNames(list.Names);
  if (c.Lists.mail) c.Lists.mail->AddAliasNames(list);
  return grOk;
}

}  // namespace

extern const TGatewayCommand<TMailCommand> kMailGetMailBoxes = {0, "get_mailboxes", DecodeGetMailBoxes, RunGetMailBoxes};

}  // namespace fsrv
