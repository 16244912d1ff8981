// The TLS session's instantiation, apart from the other kind's.
#include "console/console_session.h"

namespace fsrv::console_detail {

void StartTlsSession(TWebConsole::Impl& console, tcp::socket socket, const std::string& peer) {
  std::make_shared<TConsoleSession<true>>(console, std::move(socket), peer)->Start();
}

}  // namespace fsrv::console_detail
