#include "console/web_console.h"

#include <sodium.h>

#include "common/error.h"
#include "console/web_console_impl.h"
#include "http/http_text.h"
#include "log/log.h"
#include "platform/code_page.h"

namespace fsrv {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

const char kTag[] = "Console";
constexpr int kMaxConnections = 64;
constexpr int kMaxPerPeer = 8;
constexpr auto kStopGrace = std::chrono::seconds(3);

}  // namespace

namespace console_detail {

void Log(const std::string& text) { LogWriteTagged(text, kTag); }

// A caller's text in a log line: one line, in the log's code page, bounded.
std::string Logged(std::string text) {
  // The cut comes first, so the loop and the conversion handle 64 bytes at most. The cast below
  // matters where char is signed: Cyrillic bytes would otherwise be negative and turn into '?'.
  if (text.size() > 64) text.resize(64);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return platform::IsUtf8(text) ? platform::Utf8ToWin1251(text) : text;
}

// The value of one cookie in a Cookie header.
std::string CookieValue(std::string_view header, std::string_view name) {
  // Takes one item per turn up to the next ';' and returns the first whose name matches in full.
  // In "a=1; sid=xy" a search for "sid" skips the blank and yields "xy"; "sid2=z" does not match,
  // as '=' must follow the name.
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view item = header.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

// The comparison takes the same time wherever the texts differ, so timing tells nothing about how
// much of a token was right. Only a difference in length returns early.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The path split at '/': "/api/messages/7/wav" -> {"api","messages","7","wav"}.
std::vector<std::string> Segments(const std::string& path) {
  // Starts after the leading slash. Each piece is decoded after the split, so a slash that
  // decoding brings out stays inside its segment. One empty piece at the end is dropped: "/" gives
  // an empty list and "/api/" gives {"api"}.
  std::vector<std::string> out;
  size_t at = 1;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    out.push_back(UrlDecode(
        std::string_view(path).substr(at, slash == std::string::npos ? std::string::npos : slash - at), false));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace console_detail

using console_detail::Log;

void TWebConsole::Impl::Open() {
  // With no address configured the console listens on every IPv4 interface.
  net::ip::address address = net::ip::address_v4::any();
  if (!cfg.ip.empty()) address = net::ip::make_address(cfg.ip);
  if (cfg.Tls()) {
    // Done before the port is bound, so a bad certificate or key stops the start with nothing
    // listening. Either failure leaves as an Exception with a readable cause, and the constructor
    // fails with it.
    try {
      ssl = MakeTlsServerContext();
      ssl->use_certificate_chain_file(cfg.certFile);
      ssl->use_private_key_file(cfg.keyFile, net::ssl::context::pem);
    } catch (const std::exception& e) {
      throw Exception(Format("Web console: the TLS files do not load: %s", e.what()));
    }
  }
  try {
    port = listener.Bind(address, cfg.port);
  } catch (const std::exception& e) {
    throw Exception(
        Format("Web console: cannot listen on %s:%d: %s", cfg.ip.empty() ? "*" : cfg.ip.c_str(), cfg.port, e.what()));
  }
  // Connections can arrive as soon as the listener starts, so the port, the scheme and the TLS
  // context are all in place before that.
  scheme = cfg.Tls() ? "https" : "http";
  TListenerHooks hooks;
  hooks.accepted = [this](tcp::socket socket, const std::string& peer) { OnAccept(std::move(socket), peer); };
  hooks.acceptFailed = [](const std::string& message) {
    Log(Format("Web console: accept failed <MSG=%s>", message.c_str()));
  };
  hooks.threadFailed = [](const std::string& message) {
    Log(Format("Web console: exception in the server thread <MSG=%s>", message.c_str()));
  };
  listener.Start(std::move(hooks));
  const std::string host = cfg.ip.empty() ? "0.0.0.0" : cfg.ip;
  // A colon marks an IPv6 address, which needs brackets in a URL so that its end can be told from
  // the port: "::1" becomes "[::1]".
  const std::string line =
      Format("Web console listening on %s://%s:%d/", scheme.c_str(),
             host.find(':') != std::string::npos ? ("[" + host + "]").c_str() : host.c_str(), port);
  LogWrite(line);
  Log(line);
}

void TWebConsole::Impl::OnAccept(tcp::socket socket, const std::string& peer) {
  if (!cfg.allow.Admits(peer)) {
    if (refusals.ShouldLog(peer, TRefusalThrottle::Clock::now()))
      Log(Format("Web console: host %s not in Allow, refused", peer.c_str()));
    error_code e;
    socket.close(e);
  } else if (hosts.Of(peer) >= kMaxPerPeer) {
    if (refusals.ShouldLog(peer, TRefusalThrottle::Clock::now()))
      Log(Format("Web console: limit of %d connections per host reached, host %s refused", kMaxPerPeer, peer.c_str()));
    error_code e;
    socket.close(e);
  } else if (connections >= kMaxConnections && !MakeRoom()) {
    if (refusals.ShouldLog(peer, TRefusalThrottle::Clock::now()))
      Log(Format("Web console: connection limit %d reached, host %s refused", kMaxConnections, peer.c_str()));
    error_code e;
    socket.close(e);
  } else {
    console_detail::StartSession(*this, std::move(socket), peer);
  }
}

// Full: the oldest connection without a session of the peer that holds the
// most goes, so that many peers together cannot keep a new one out either.
bool TWebConsole::Impl::MakeRoom() {
  console_detail::TConsoleConnection* victim = nullptr;
  int most = 0;
  for (auto* c : conns) {
    if (c->Closed() || c->HadSession() || c->Checking()) continue;
    const int n = hosts.Of(c->Peer());
    if (!victim || n > most || (n == most && c->Opened() < victim->Opened())) {
      victim = c;
      most = n;
    }
  }
  if (!victim) return false;
  victim->Evict();
  return true;
}

void TWebConsole::Impl::Stop() {
  knownChecks.join();
  strangerChecks.join();
  work.join();
  const bool ran = listener.Stop([this] {
    for (auto* s : std::set<console_detail::TConsoleConnection*>(conns)) s->Shutdown();
  }, connections, kStopGrace);
  if (ran) Log("Web console stopped");
}

TWebConsole::TWebConsole(const TConsoleConfig& config, const TConsoleApi::TParts& parts)
    : impl_(std::make_unique<Impl>(config, parts)) {
  // If this throws, the console does not come into being, and impl_ is destroyed on the way out,
  // which runs Stop.
  impl_->Open();
}

// Defined here because Impl must be a complete type where it is destroyed.
TWebConsole::~TWebConsole() = default;

void TWebConsole::Stop() { impl_->Stop(); }
// The port the listener reported when it was bound, not the configured one.
int32_t TWebConsole::Port() const { return impl_->port; }

}  // namespace fsrv
