// The command class of each kernel MAIL sub-command.
#include "mail/mail_commands.h"

namespace fsrv {

// Each call makes a new command object that the caller owns. A sub-command above 6 gives null, not
// an exception, so the caller has to test the pointer before using it.
std::unique_ptr<TMailCommand> MakeKernMailCommand(uint8_t subCommand, const TMailLists& lists) {
  switch (subCommand) {
    case 0: return std::make_unique<TKernGetMailBoxesCommand>(lists);
    case 1: return std::make_unique<TKernMailBoxInfoCommand>(lists);
    case 2: return std::make_unique<TKernSendMailCommand>(lists);
    case 3: return std::make_unique<TKernCheckNewMailCommand>(lists);
    case 4: return std::make_unique<TKernGetMailInfoCommand>(lists);
    case 5: return std::make_unique<TKernAcceptMailCommand>(lists);
    case 6: return std::make_unique<TKernRejectMailCommand>(lists);
    default: return nullptr;
  }
}

}  // namespace fsrv
