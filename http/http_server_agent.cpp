/*
 * Runs one HTTP server alias from its configuration to its stop. Open checks the settings, binds
 * the port and starts the listener, whose accepted sockets reach OnAccept and there become
 * sessions or are refused. While requests are held, a repeating timer tells their sessions whether
 * a kernel is connected. Notifications are queued by Notify and sent in batches by SendNotes on
 * the listener's context, each with a callback that learns the result. The public class at the end
 * forwards to the implementation object.
 */
#include "http/http_server_agent.h"

#include "http/http_server_agent_impl.h"

#include "gateway/gateway_record.h"

namespace fsrv {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace http_detail;

namespace http_detail {

// Callers send parameters in UTF-8 as a rule, log lines are in the server's
// code page: a UTF-8 text is read as such, so the line has one encoding.
std::string LoggedParams(const std::vector<std::string>& params) {
  const std::string text = JoinCommaText(params);
  return platform::IsUtf8(text) ? platform::Utf8ToWin1251(text) : text;
}

// "address:port" of the connection's peer; the address alone when the
// socket no longer says.
std::string CallerOf(const tcp::socket& socket, const std::string& address) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? address : address + ":" + std::to_string(peer.port());
}

}  // namespace http_detail

// The settings are checked and TLS is prepared before the port is bound, and accepting starts
// last, so no connection meets a half-configured server. Each failure is thrown with the alias or
// port in its text.
void THTTPServerAgent::Impl::Open() {
  std::string bad;
  if (!TAllowList::Parse(cfg.allow, allow, bad))
    throw Exception(Format("Ошибка в параметре Allow секции [HTTPServerAlias:%s]: \"%s\"", cfg.alias.c_str(),
                           bad.c_str()));
  paths = SplitCommaText(cfg.paths);
  // With no IP given the server listens on every IPv4 address.
  net::ip::address address = net::ip::address_v4::any();
  if (!cfg.ip.empty()) {
    error_code ec;
    // Takes a literal address, IPv4 or IPv6; a host name is an error, not looked up.
    address = net::ip::make_address(cfg.ip, ec);
    if (ec)
      throw Exception(Format("Ошибка в параметре IP секции [HTTPServerAlias:%s]: \"%s\"", cfg.alias.c_str(),
                             cfg.ip.c_str()));
  }
  if (cfg.useSSL) {
    // These values only cause a log line: the context below is made the same way whatever
    // SSLMethod says.
    if (cfg.sslMethod == "ssl2" || cfg.sslMethod == "ssl3")
      Log(Format("SSLMethod %s for HTTP server on port %d is obsolete: TLS 1.2 and up are negotiated",
                 cfg.sslMethod.c_str(), cfg.port));
    try {
      ssl = MakeTlsServerContext();
      // Must be set before the key file is loaded, since loading an encrypted key is what asks for
      // the password.
      ssl->set_password_callback([this](std::size_t, net::ssl::context::password_purpose) {
        Log(Format("Password requested for HTTP server on port %d", cfg.port));
        return cfg.sslPassword;
      });
      ssl->use_certificate_chain_file(cfg.certFile);
      ssl->use_private_key_file(cfg.keyFile, net::ssl::context::pem);
      if (!cfg.rootCertFile.empty()) ssl->load_verify_file(cfg.rootCertFile);
    } catch (const std::exception& e) {
      throw Exception(Format("Ошибка настройки TLS HTTP сервера на порту %d: %s", cfg.port, e.what()));
    }
  }
  try {
    // Messages from here on name the port that Bind returned, not the configured one.
    port = listener.Bind(address, cfg.port);
  } catch (const std::exception& e) {
    throw Exception(Format("Не удалось запустить HTTP сервер на порту %d: %s", cfg.port, e.what()));
  }
  TListenerHooks hooks;
  // The hooks hold a bare pointer to this object, so the listener must not run longer than it
  // lives.
  hooks.accepted = [this](tcp::socket socket, const std::string& peer) { OnAccept(std::move(socket), peer); };
  hooks.acceptFailed = [this](const std::string& message) {
    Log(Format("Exception in server thread from HTTP server on port %d <MSG=%s>", port, message.c_str()));
  };
  hooks.threadFailed = hooks.acceptFailed;
  listener.Start(std::move(hooks));
  Log(Format("Status for HTTP server on port %d as <%s>", port, "Listening"));
}

void THTTPServerAgent::Impl::OnAccept(tcp::socket socket, const std::string& peer) {
  // The address list comes first, then the total limit, then the limit per host. With
  // MaxConnection 10 a caller is let in while 9 are open and refused at 10.
  if (!allow.Admits(peer)) {
    // Not even an answer: nothing is read from or written to such a peer.
    if (refusals.ShouldLog(peer, TRefusalThrottle::Clock::now()))
      Log(Format("Exception in server thread from HTTP server on port %d <MSG=host %s not in Allow, refused>", port,
                 peer.c_str()));
    error_code ec;
    // The overload with an error code does not throw, so a peer that is already gone does no harm.
    socket.close(ec);
  } else if (connections >= cfg.maxConnection) {
    Refuse(std::move(socket), peer, Format("connection limit %d reached", cfg.maxConnection));
  } else if (cfg.maxConnectionPerHost > 0 && hosts.Of(peer) >= cfg.maxConnectionPerHost) {
    Refuse(std::move(socket), peer, Format("limit of %d connections per host reached", cfg.maxConnectionPerHost));
  } else {
    http_detail::StartSession(*this, std::move(socket), peer);
  }
}

// Over a connection limit: a plain caller gets 503, a TLS caller a close.
// Logged once per address a minute, so a flood cannot fill the log.
void THTTPServerAgent::Impl::Refuse(tcp::socket socket, const std::string& peer, const std::string& why) {
  if (refusals.ShouldLog(peer, TRefusalThrottle::Clock::now()))
    Log(Format("Exception in server thread from HTTP server on port %d <MSG=%s, host %s refused>", port, why.c_str(),
               peer.c_str()));
  // A TLS caller expects a handshake and could not read a plain reply. Returning destroys the
  // socket, which closes it.
  if (ssl) return;
  // Built once and kept for the life of the program, so the buffer stays valid while the write is
  // still under way.
  static const std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
      std::to_string(StatusPage(503).size()) + "\r\n\r\n" + StatusPage(503);
  // The handler's copy of this pointer keeps the socket open until the write ends; otherwise it
  // would close when the function returns.
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  net::async_write(*s, net::buffer(reply), [s](const error_code&, size_t) {
    error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  });
}

void THTTPServerAgent::Impl::WatchKernels() {
  // One timer serves all held sessions. Setting its expiry again would cancel the wait already
  // pending, so a running watch is left alone.
  if (watching || held.empty()) return;
  if (!kernelWatch) kernelWatch.emplace(listener.Context());
  watching = true;
  kernelWatch->expires_after(kKernelWatch);
  kernelWatch->async_wait([this](const error_code& ec) {
    // Cleared first, or the call at the end of this handler would return without starting the next
    // wait.
    watching = false;
    if (ec || listener.Stopping()) return;
    try {
      // Asked once per round, so every session in the round gets the same verdict.
      const bool none = holder.KernelCount() == 0;
      // Goes over a copy, because a session told that no kernel is there may leave the held set
      // during the loop.
      for (THeldSession* s : std::set<THeldSession*>(held)) none ? s->NoKernel() : s->StillHeld();
      // Starts the next round, or ends the watch when no request is held any more.
      WatchKernels();
    } catch (const std::exception& e) {
      Log(Format("Exception in server thread from HTTP server on port %d <MSG=%s>", port, e.what()));
    }
  });
}

void THTTPServerAgent::Impl::Notify(uint8_t code, const TKeyValueList& list, std::function<void(bool)> then) {
  // Only the first note of a batch posts the sending; three notes queued before it runs go out
  // together through one post.
  if (notes_.empty()) net::post(listener.Context(), [this] { SendNotes(); });
  notes_.push_back(BuildGatewayRecord(gcHTTP, code, list));
  // Both queues grow together, so a record and its callback share the same index.
  noteThens_.push_back(std::move(then));
}

void THTTPServerAgent::Impl::SendNotes() {
  const std::vector<std::string> records = std::move(notes_);
  const std::vector<std::function<void(bool)>> thens = std::move(noteThens_);
  // A moved-from vector has no promised content, and Notify tests for emptiness, so both are
  // cleared explicitly. This happens before the callbacks run, so a note queued by one of them
  // starts a new batch.
  notes_.clear();
  noteThens_.clear();
  const std::vector<bool> sent = holder.Announcer().SendEachToAll(records);
  for (size_t i = 0; i < thens.size(); ++i) {
    // Caught for each callback separately, so one that throws does not keep the others from
    // learning their result.
    try {
      thens[i](sent[i]);
    } catch (const std::exception& e) {
      Log(Format("Exception in server thread from HTTP server on port %d <MSG=%s>", port, e.what()));
    }
  }
}

void THTTPServerAgent::Impl::Stop() {
  const bool ran = listener.Stop([this] {
    // Works on a copy, since a session may take itself out of the set while it shuts down.
    for (auto* s : std::set<TListenerConnection*>(sessions)) s->Shutdown();
  }, connections, kStopGrace);
  // Logged only when the listener reports that it was running, so a repeated stop need not write
  // the line again.
  if (ran) Log(Format("Status for HTTP server on port %d as <%s>", port, "Stopped"));
}

THTTPServerAgent::THTTPServerAgent(const THTTPServerConfig& config, THttpServerMSGHolder& holder, TFileManager& files)
    : impl_(std::make_unique<Impl>(config, holder, files)) {
  // An exception from here leaves the constructor, so an agent that exists has opened its port;
  // the implementation object is freed on the way out.
  impl_->Open();
}

// Defined here, where the implementation type is complete, as deleting it through unique_ptr
// requires.
THTTPServerAgent::~THTTPServerAgent() = default;

const std::string& THTTPServerAgent::Alias() const { return impl_->cfg.alias; }

// Reports the configured values, not the live state: the port is the one from the configuration,
// while Port gives the bound one.
TKeyValueList THTTPServerAgent::Information() const {
  TKeyValueList info;
  const auto& c = impl_->cfg;
  info.SetValue("Alias", c.alias);
  info.SetValue("HTTP.Server.Method", c.metod);
  info.SetValue("HTTP.Server.SLL", c.useSSL ? "1" : "0");
  info.SetValue("HTTP.Server.Port", std::to_string(c.port));
  info.SetValue("HTTP.Server.MaxConnections", std::to_string(c.maxConnection));
  info.SetValue("HTTP.Server.TimeOut", std::to_string(c.processTimeOut));
  return info;
}

void THTTPServerAgent::Stop() { impl_->Stop(); }
int THTTPServerAgent::Connections() const { return impl_->connections; }
const THTTPServerStats& THTTPServerAgent::Stats() const { return impl_->stats; }
int32_t THTTPServerAgent::Port() const { return impl_->port; }

}  // namespace fsrv
