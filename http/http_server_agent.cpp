#include "http/http_server_agent.h"

// Boost 1.74 under C++20 needs <utility> before Asio.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "common/error.h"
#include "store/file_manager.h"
#include "http/beast_listener.h"
#include "http/http_exchange.h"
#include "http/http_msg_holder.h"
#include "log/log.h"
#include "platform/code_page.h"
#include "platform/ini.h"
#include "transport/allow_list.h"

namespace fsrv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

const char kTag[] = "http-server";
const char kTextPlain[] = "text/plain; charset=windows-1251";
constexpr auto kWriteTimeOut = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(3);
// How often held requests look for a kernel still there to answer them.
constexpr auto kKernelWatch = std::chrono::milliseconds(200);

// A session holding a request, told when no kernel is left to answer it.
class THeldSession {
 public:
  virtual void NoKernel() = 0;

 protected:
  ~THeldSession() = default;
};

}  // namespace

struct THTTPServerAgent::Impl {
  Impl(const THTTPServerConfig& c, THttpServerMSGHolder& h, TFileManager& f)
      : cfg(c), holder(h), files(f), templates(c.templates) {}
  ~Impl() { Stop(); }

  void Log(const std::string& text) const { LogWriteTagged(text, kTag); }
  void Open();
  void OnAccept(tcp::socket socket, const std::string& peer);
  void Refuse(tcp::socket socket, const std::string& peer, const std::string& why);
  void Stop();
  // While requests are held: checks now and then that a kernel is connected,
  // and answers them when the last one has gone. I/O thread.
  void WatchKernels();

  const THTTPServerConfig cfg;
  THttpServerMSGHolder& holder;
  TFileManager& files;
  const TFSRequestTemplate templates;
  int32_t port = 0;

  TAllowList allow;
  std::vector<std::string> paths;  // empty: all but the ones not served

  // Touched on the I/O thread only (and after it has ended).
  std::set<TListenerConnection*> sessions;
  std::set<THeldSession*> held;
  bool watching = false;
  TPeerConnections hosts;
  TRefusalThrottle refusals;
  std::atomic<int> connections{0};
  THTTPServerStats stats;

  // Declared after what the sessions use: pending handlers (and the sessions
  // they keep) die with the context.
  std::unique_ptr<net::ssl::context> ssl;
  TBeastListener listener;
  std::optional<net::steady_timer> kernelWatch;  // on the listener's context
};

namespace {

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

template <bool kTls>
class TSession : public TListenerConnection,
                 public THeldSession,
                 public std::enable_shared_from_this<TSession<kTls>> {
 public:
  using Stream = TBeastStream<kTls>;

  TSession(THTTPServerAgent::Impl& agent, tcp::socket socket, std::string peer)
      : a_(agent),
        stream_(MakeBeastStream<kTls>(std::move(socket), agent.ssl.get())),
        deadline_(agent.listener.Context()),
        hold_(agent.listener.Context()),
        peer_(std::move(peer)),
        caller_(CallerOf(Socket(), peer_)) {
    ++a_.connections;
    a_.hosts.Add(peer_);
    a_.sessions.insert(this);
    a_.Log(Format("Connected to HTTP server on port %d from host %s", a_.port, peer_.c_str()));
  }

  ~TSession() override {
    if (!uidl_.empty()) a_.holder.Take(uidl_);
    a_.held.erase(this);
    a_.sessions.erase(this);
    a_.hosts.Remove(peer_);
    --a_.connections;
    a_.Log(Format("Disconnected to HTTP server on port %d from host %s", a_.port, peer_.c_str()));
  }

  void Start() {
    if constexpr (kTls) {
      ArmDeadline();
      stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](const error_code& ec) {
        self->deadline_.cancel();
        if (ec) {
          self->Fail(self->timedOut_ ? "TLS handshake timed out" : ec.message());
          return self->Close();
        }
        self->Read();
      });
    } else {
      Read();
    }
  }

  void Shutdown() override {
    if (!uidl_.empty()) {
      a_.holder.Take(uidl_);
      uidl_.clear();
      hold_.cancel();
      return Respond(408);
    }
    if (!writing_) Cancel();
  }

  void NoKernel() override {
    if (uidl_.empty()) return;
    THolderElementPtr e = a_.holder.Take(uidl_);
    uidl_.clear();
    hold_.cancel();
    Cancel();
    // Answered just before the kernel went: the answer stands.
    if (e && e->Signalled()) return Finish(e->Outcome(), e->Answer());
    a_.Log(Format("No kernel left to answer the held request to HTTP server on port %d (host %s): 503", a_.port,
                  peer_.c_str()));
    Respond(503);
  }

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_).socket(); }

  void Fail(const std::string& what) {
    a_.Log(Format("Exception in client thread from HTTP server on port %d from host %s <MSG=%s>", a_.port,
                  peer_.c_str(), what.c_str()));
  }

  void Cancel() {
    error_code ec;
    Socket().cancel(ec);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    hold_.cancel();
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  void ArmDeadline() {
    timedOut_ = false;
    deadline_.expires_after(std::chrono::milliseconds(a_.cfg.requestTimeOut));
    deadline_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (ec) return;
      self->timedOut_ = true;
      self->Cancel();
    });
  }

  void Read() {
    if (a_.listener.Stopping() || closed_) return Close();
    parser_.emplace();
    parser_->header_limit(THTTPServerLimits::kHeaderBytes);
    parser_->body_limit(THTTPServerLimits::kBodyBytes);
    beast::get_lowest_layer(stream_).expires_never();
    ArmDeadline();
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](const error_code& ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(const error_code& ec) {
    deadline_.cancel();
    if (!ec) return Handle(parser_->release());
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::ssl::error::stream_truncated)
      return Close();
    if (timedOut_) {
      if (!parser_->got_some()) return Close();
      Fail("request not received in time");
      return Refuse(http::status::request_timeout);
    }
    if (a_.listener.Stopping()) return Close();
    Fail(ec.message());
    if (ec == http::error::header_limit) {
      const auto data = buffer_.cdata();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      return Refuse(seen.find('\n') == std::string_view::npos ? http::status::uri_too_long
                                                               : http::status::request_header_fields_too_large);
    }
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large);
    if (ec.category() == error_code(http::error::end_of_stream).category()) return Refuse(http::status::bad_request);
    Close();
  }

  void Refuse(http::status status) {
    keepAlive_ = false;
    linger_ = true;
    version_ = 11;
    Respond(static_cast<unsigned>(status));
  }

  void Handle(http::request<http::string_body> req) {
    buffer_.shrink_to_fit();
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    try {
      THttpRequestParts parts;
      parts.method = std::string(req.method_string());
      parts.get = req.method() == http::verb::get;
      parts.post = req.method() == http::verb::post;
      parts.head = req.method() == http::verb::head;
      parts.target = std::string(req.target());
      parts.host = std::string(req[http::field::host]);
      parts.contentType = std::string(req[http::field::content_type]);
      parts.body = std::move(req.body());
      const THttpIntake in = TakeIn(a_.cfg.metod, parts);
      // The caller's address and port: the Host header names this agent.
      a_.Log(Format("Request to HTTP server on port %d from host %s [Method=%s,Params=<%s>]", a_.port, caller_.c_str(),
                    parts.method.c_str(), LoggedParams(in.params).c_str()));
      const unsigned refusal = RefusalOf(parts, ServesPath(a_.paths, in.path));
      if (refusal == 405) {
        // A HEAD answer carries no body; closing keeps the framing simple.
        if (parts.head) keepAlive_ = false;
        return Respond(405);
      }
      if (refusal == 404) {
        a_.Log(Format("Path %s not served by HTTP server on port %d (host %s): 404", in.path.c_str(), a_.port,
                      peer_.c_str()));
        return Respond(404);
      }
      message_ = BuildServerMessage(a_.cfg.alias, a_.templates, in.params);
      path_ = in.path;
    } catch (const EFilledTooLarge& e) {
      Fail(e.what());
      return Respond(413);
    } catch (const std::exception& e) {
      // Store paths and the like are for the log, not for the caller.
      Fail(e.what());
      return Respond(500);
    }
    Post();
  }

  // Announces the request and waits, without a thread, for the answer.
  void Post() {
    if (!a_.holder.Announcer().Attached()) {
      a_.Log(Format("No kernel link to answer HTTP server on port %d (host %s): 408", a_.port, peer_.c_str()));
      return Respond(408);
    }
    // Nobody could answer: no use holding the caller for ProcessTimeOut.
    if (a_.holder.KernelCount() == 0) {
      a_.Log(Format("No kernel connected to answer HTTP server on port %d (host %s): 503", a_.port, peer_.c_str()));
      return Respond(503);
    }
    std::weak_ptr<TSession> weak = this->shared_from_this();
    net::io_context& ioc = a_.listener.Context();
    uidl_ = a_.holder.Add(message_.Text(), [weak, &ioc] {
      net::post(ioc, [weak] {
        if (auto self = weak.lock()) self->OnSignal();
      });
    });
    if (!HTTPNotification(a_.holder.Announcer(), 4, AnnouncementOf(message_, uidl_))) {
      a_.holder.Take(uidl_);
      uidl_.clear();
      a_.Log(Format("Request to HTTP server on port %d from host %s not announced to the kernels: 408", a_.port,
                    peer_.c_str()));
      return Respond(408);
    }
    heldSince_ = std::chrono::steady_clock::now();
    a_.stats.held.fetch_add(1, std::memory_order_relaxed);
    a_.held.insert(this);
    a_.WatchKernels();
    if (a_.cfg.processTimeOut > 0) {
      hold_.expires_after(std::chrono::milliseconds(a_.cfg.processTimeOut));
      hold_.async_wait([self = this->shared_from_this()](const error_code& ec) {
        if (ec || self->uidl_.empty()) return;
        self->a_.holder.Take(self->uidl_);
        self->uidl_.clear();
        self->Cancel();
        self->Respond(408);
      });
    }
    WatchPeer();
  }

  // A caller that goes away while its request is held frees it at once.
  // A peeking read rather than a wait: Asio leaves the socket's epoll
  // registration alone for a read, where every wait would modify it.
  void WatchPeer() {
    Socket().async_receive(net::buffer(&peek_, 1), tcp::socket::message_peek,
                           [self = this->shared_from_this()](const error_code& ec, size_t n) {
      if (ec == net::error::operation_aborted || self->uidl_.empty()) return;
      if (!ec && n > 0) return;  // more from the caller: still there
      self->a_.holder.Take(self->uidl_);
      self->uidl_.clear();
      self->LogHeld("caller disconnected");
      self->Close();
    });
  }

  void OnSignal() {
    if (uidl_.empty()) return;
    THolderElementPtr e = a_.holder.Take(uidl_);
    uidl_.clear();
    hold_.cancel();
    Cancel();
    if (!e) return Respond(408);
    Finish(e->Outcome(), e->Answer());
  }

  void Finish(THttpOutcome outcome, const std::string& answerText) {
    try {
      THttpVerdict v = VerdictOf(outcome, answerText, message_);
      std::string path;
      if (v.store) {
        const TFileManager::TNewMessage stored = a_.files.ReserveMessage(".http");
        path = stored.Path;
        MarkStored(v.answer, stored.Id);
      }
      if (v.notice && HTTPNotification(a_.holder.Announcer(), v.notice, v.answer) && v.store)
        CreateFileDurably(path, StoredExchangeText(message_, v.answer));
      return Respond(v.status, std::move(v.body), kTextPlain);
    } catch (const std::exception& e) {
      Fail(e.what());
      return Respond(500);
    }
  }

  // One line per held request: how it ended and how long it was held.
  void LogHeld(const std::string& outcome) {
    if (!heldSince_) return;
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            *heldSince_);
    heldSince_.reset();
    a_.held.erase(this);
    a_.stats.held.fetch_sub(1, std::memory_order_relaxed);
    (outcome == "answered 200"   ? a_.stats.accepted
     : outcome == "answered 403" ? a_.stats.rejected
     : outcome == "answered 408" ? a_.stats.timedOut
                                 : a_.stats.dropped)
        .Add();
    a_.Log(Format("Held request to HTTP server on port %d from host %s (path %s) %s after %lld ms", a_.port,
                  peer_.c_str(), path_.c_str(), outcome.c_str(), static_cast<long long>(held.count())));
  }

  void Respond(unsigned status, std::string body = {}, const char* type = kTextPlain) {
    LogHeld(Format("answered %u", status));
    if (closed_) return;
    if (body.empty()) {
      body = StatusPage(status);
      type = "text/html";
    }
    res_ = {};
    res_.version(version_);
    res_.result(status);
    res_.set(http::field::content_type, type);
    res_.keep_alive(keepAlive_ && !a_.listener.Stopping());
    res_.body() = std::move(body);
    res_.prepare_payload();
    writing_ = true;
    beast::get_lowest_layer(stream_).expires_after(kWriteTimeOut);
    http::async_write(stream_, res_, [self = this->shared_from_this()](const error_code& ec, size_t) {
      self->writing_ = false;
      if (!ec && self->linger_) return self->Linger();
      if (ec || !self->res_.keep_alive() || self->a_.listener.Stopping()) return self->Close();
      self->res_ = {};
      self->Read();
    });
  }

  // After refusing a request whose rest is still coming: stop sending and
  // read what the caller sends, briefly, so the answer is not lost in a reset.
  void Linger() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    deadline_.expires_after(std::chrono::seconds(2));
    deadline_.async_wait([self = this->shared_from_this()](const error_code& e) {
      if (!e) self->Close();
    });
    Drain();
  }
  void Drain() {
    if (!drain_) drain_ = std::make_unique<std::array<char, 4096>>();
    Socket().async_read_some(net::buffer(*drain_), [self = this->shared_from_this()](const error_code& ec, size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  THTTPServerAgent::Impl& a_;
  Stream stream_;
  std::unique_ptr<std::array<char, 4096>> drain_;
  char peek_ = 0;  // WatchPeer's byte, never consumed
  bool linger_ = false;
  beast::flat_buffer buffer_{THTTPServerLimits::kReadBuffer};
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  net::steady_timer deadline_;
  net::steady_timer hold_;
  const std::string peer_;
  const std::string caller_;  // address:port
  TKeyValueList message_;
  std::string uidl_;
  // The request being held: its path and since when, for the outcome's line.
  std::string path_;
  std::optional<std::chrono::steady_clock::time_point> heldSince_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool timedOut_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

void THTTPServerAgent::Impl::Open() {
  std::string bad;
  if (!TAllowList::Parse(cfg.allow, allow, bad))
    throw Exception(Format("Ошибка в параметре Allow секции [HTTPServerAlias:%s]: \"%s\"", cfg.alias.c_str(),
                           bad.c_str()));
  paths = SplitCommaText(cfg.paths);
  net::ip::address address = net::ip::address_v4::any();
  if (!cfg.ip.empty()) {
    error_code ec;
    address = net::ip::make_address(cfg.ip, ec);
    if (ec)
      throw Exception(Format("Ошибка в параметре IP секции [HTTPServerAlias:%s]: \"%s\"", cfg.alias.c_str(),
                             cfg.ip.c_str()));
  }
  if (cfg.useSSL) {
    if (cfg.sslMethod == "ssl2" || cfg.sslMethod == "ssl3")
      Log(Format("SSLMethod %s for HTTP server on port %d is obsolete: TLS 1.2 and up are negotiated",
                 cfg.sslMethod.c_str(), cfg.port));
    try {
      ssl = MakeTlsServerContext();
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
    port = listener.Bind(address, cfg.port);
  } catch (const std::exception& e) {
    throw Exception(Format("Не удалось запустить HTTP сервер на порту %d: %s", cfg.port, e.what()));
  }
  TListenerHooks hooks;
  hooks.accepted = [this](tcp::socket socket, const std::string& peer) { OnAccept(std::move(socket), peer); };
  hooks.acceptFailed = [this](const std::string& message) {
    Log(Format("Exception in server thread from HTTP server on port %d <MSG=%s>", port, message.c_str()));
  };
  hooks.threadFailed = hooks.acceptFailed;
  listener.Start(std::move(hooks));
  Log(Format("Status for HTTP server on port %d as <%s>", port, "Listening"));
}

void THTTPServerAgent::Impl::OnAccept(tcp::socket socket, const std::string& peer) {
  if (!allow.Admits(peer)) {
    // Not even an answer: nothing is read from or written to such a peer.
    if (refusals.ShouldLog(peer, TRefusalThrottle::Clock::now()))
      Log(Format("Exception in server thread from HTTP server on port %d <MSG=host %s not in Allow, refused>", port,
                 peer.c_str()));
    error_code ec;
    socket.close(ec);
  } else if (connections >= cfg.maxConnection) {
    Refuse(std::move(socket), peer, Format("connection limit %d reached", cfg.maxConnection));
  } else if (cfg.maxConnectionPerHost > 0 && hosts.Of(peer) >= cfg.maxConnectionPerHost) {
    Refuse(std::move(socket), peer, Format("limit of %d connections per host reached", cfg.maxConnectionPerHost));
  } else if (ssl) {
    std::make_shared<TSession<true>>(*this, std::move(socket), peer)->Start();
  } else {
    std::make_shared<TSession<false>>(*this, std::move(socket), peer)->Start();
  }
}

// Over a connection limit: a plain caller gets 503, a TLS caller a close.
// Logged once per address a minute, so a flood cannot fill the log.
void THTTPServerAgent::Impl::Refuse(tcp::socket socket, const std::string& peer, const std::string& why) {
  if (refusals.ShouldLog(peer, TRefusalThrottle::Clock::now()))
    Log(Format("Exception in server thread from HTTP server on port %d <MSG=%s, host %s refused>", port, why.c_str(),
               peer.c_str()));
  if (ssl) return;
  static const std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
      std::to_string(StatusPage(503).size()) + "\r\n\r\n" + StatusPage(503);
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  net::async_write(*s, net::buffer(reply), [s](const error_code&, size_t) {
    error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  });
}

void THTTPServerAgent::Impl::WatchKernels() {
  if (watching || held.empty()) return;
  if (!kernelWatch) kernelWatch.emplace(listener.Context());
  watching = true;
  kernelWatch->expires_after(kKernelWatch);
  kernelWatch->async_wait([this](const error_code& ec) {
    watching = false;
    if (ec || listener.Stopping()) return;
    try {
      if (holder.KernelCount() == 0)
        for (THeldSession* s : std::set<THeldSession*>(held)) s->NoKernel();
      WatchKernels();
    } catch (const std::exception& e) {
      Log(Format("Exception in server thread from HTTP server on port %d <MSG=%s>", port, e.what()));
    }
  });
}

void THTTPServerAgent::Impl::Stop() {
  const bool ran = listener.Stop([this] {
    for (auto* s : std::set<TListenerConnection*>(sessions)) s->Shutdown();
  }, connections, kStopGrace);
  if (ran) Log(Format("Status for HTTP server on port %d as <%s>", port, "Stopped"));
}

THTTPServerAgent::THTTPServerAgent(const THTTPServerConfig& config, THttpServerMSGHolder& holder, TFileManager& files)
    : impl_(std::make_unique<Impl>(config, holder, files)) {
  impl_->Open();
}

THTTPServerAgent::~THTTPServerAgent() = default;

const std::string& THTTPServerAgent::Alias() const { return impl_->cfg.alias; }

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
