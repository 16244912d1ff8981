// The plain session's instantiation, apart from the other kind's.
#include "console/console_session.h"

namespace fsrv::console_detail {

void StartPlainSession(TWebConsole::Impl& console, tcp::socket socket, const std::string& peer) {
  std::make_shared<TConsoleSession<false>>(console, std::move(socket), peer)->Start();
}

}  // namespace fsrv::console_detail
