#include "http/http_server_session.h"

namespace fsrv::http_detail {

void StartSession(THTTPServerAgent::Impl& agent, tcp::socket socket, const std::string& peer) {
  std::make_shared<TSession>(agent, std::move(socket), peer)->Start();
}

}  // namespace fsrv::http_detail
