// TSession: one connection of an HTTP server agent, plain or TLS (one
// TAnyStream): reads the request, holds it until a kernel answers, writes
// the answer. Included only by http_server_session.cpp.
//
// Lifetime: shared by the handlers it has pending; I/O thread only.
#pragma once
#include "http/any_stream.h"
#include "http/http_server_agent_impl.h"

namespace fsrv::http_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

class TSession : public TListenerConnection, public THeldSession, public std::enable_shared_from_this<TSession> {
 public:
  TSession(THTTPServerAgent::Impl& agent, tcp::socket socket, std::string peer)
      : a_(agent),
        stream_(std::move(socket), agent.ssl.get()),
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
    if (stream_.Tls()) {
      ArmDeadline();
      stream_.AsyncHandshake([self = this->shared_from_this()](const error_code& ec) {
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
  tcp::socket& Socket() { return stream_.Lowest().socket(); }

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
    stream_.Lowest().expires_never();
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
    TListenerConnection::Refuse([&] {
      keepAlive_ = false;
      version_ = 11;
      Respond(static_cast<unsigned>(status));
    });
  }

  void Handle(http::request<http::string_body> req) {
    buffer_.shrink_to_fit();
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    try {
      THTTPRequestParts parts;
      parts.method = std::string(req.method_string());
      parts.get = req.method() == http::verb::get;
      parts.post = req.method() == http::verb::post;
      parts.head = req.method() == http::verb::head;
      parts.target = std::string(req.target());
      parts.host = std::string(req[http::field::host]);
      parts.contentType = std::string(req[http::field::content_type]);
      parts.body = std::move(req.body());
      const THTTPIntake in = TakeIn(a_.cfg.metod, parts);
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
    // Held from here; the hold's time-out starts once the announcement is out.
    heldSince_ = std::chrono::steady_clock::now();
    announced_ = watching_ = false;
    a_.stats.held.fetch_add(1, std::memory_order_relaxed);
    a_.held.insert(this);
    a_.WatchKernels();
    a_.Notify(4, AnnouncementOf(message_, uidl_), [self = this->shared_from_this(), uidl = uidl_](bool sent) {
      self->Announced(uidl, sent);
    });
  }

  void Announced(const std::string& uidl, bool sent) {
    if (uidl_ != uidl) return;  // ended meanwhile (shutdown, no kernel left)
    if (!sent) {
      a_.holder.Take(uidl_);
      uidl_.clear();
      // Never held, so no line of how the hold ended.
      heldSince_.reset();
      a_.held.erase(this);
      a_.stats.held.fetch_sub(1, std::memory_order_relaxed);
      a_.Log(Format("Request to HTTP server on port %d from host %s not announced to the kernels: 408", a_.port,
                    peer_.c_str()));
      return Respond(408);
    }
    // Armed without a time-out too: its handler keeps the session while held.
    if (a_.cfg.processTimeOut > 0)
      hold_.expires_after(std::chrono::milliseconds(a_.cfg.processTimeOut));
    else
      hold_.expires_at(net::steady_timer::time_point::max());
    hold_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (ec || self->uidl_.empty()) return;
      self->a_.holder.Take(self->uidl_);
      self->uidl_.clear();
      self->Cancel();
      self->Respond(408);
    });
    announced_ = true;
  }

  // A caller that goes away while its request is held frees it. Most
  // requests are answered within the first check of the kernels, so the
  // watch starts there (the caller's going is seen within two checks) and
  // the rest pay nothing for it.
  void StillHeld() override {
    if (!announced_ || watching_ || uidl_.empty()) return;
    watching_ = true;
    WatchPeer();
  }

  // A peeking read rather than a wait: Asio leaves the socket's epoll
  // registration alone for a read, where every wait would modify it.
  void WatchPeer() {
    Socket().async_receive(net::buffer(&peek_, 1), tcp::socket::message_peek,
                           [self = this->shared_from_this()](const error_code& ec, size_t n) {
      if (ec == net::error::operation_aborted || self->uidl_.empty()) return;
      if (!ec && n > 0) return;  // more from the caller: still there
      self->a_.holder.Take(self->uidl_);
      self->uidl_.clear();
      self->LogHeld(0);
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

  void Finish(THTTPOutcome outcome, const std::string& answerText) {
    try {
      THTTPVerdict v = VerdictOf(outcome, answerText, message_);
      TFileManager::TNewMessage stored;
      if (v.store) {
        // Stored before the kernels hear its FSID, under the next identifier when its name is taken.
        stored = a_.files.ReserveMessage(".http");
        a_.files.StoreReservedMessage(stored, [&](uint32_t id) {
          MarkStored(v.answer, id);
          return StoredExchangeText(message_, v.answer);
        });
      }
      if (!v.notice) return Respond(v.status, std::move(v.body), kTextPlain);
      // The caller is answered once the kernels have been told.
      const uint8_t notice = v.notice;
      const TKeyValueList answer = v.answer;
      a_.Notify(notice, answer, [self = this->shared_from_this(), v = std::move(v), id = stored.Id](bool sent) mutable {
        self->Noticed(std::move(v), id, sent);
      });
    } catch (const std::exception& e) {
      Fail(e.what());
      return Respond(500);
    }
  }

  void Noticed(THTTPVerdict v, uint32_t storedId, bool sent) {
    try {
      if (!sent && v.store) a_.files.DeleteMessage(storedId);  // no kernel heard of it
    } catch (const std::exception& e) {
      Fail(e.what());
      return Respond(500);
    }
    Respond(v.status, std::move(v.body), kTextPlain);
  }

  // One line per held request: how it ended (the status answered, 0 when
  // the caller went away) and how long it was held.
  void LogHeld(unsigned status) {
    if (!heldSince_) return;
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            *heldSince_);
    heldSince_.reset();
    a_.held.erase(this);
    a_.stats.held.fetch_sub(1, std::memory_order_relaxed);
    (status == 200   ? a_.stats.accepted
     : status == 403 ? a_.stats.rejected
     : status == 408 ? a_.stats.timedOut
                     : a_.stats.dropped)
        .Add();
    const std::string outcome = status ? Format("answered %u", status) : std::string("caller disconnected");
    a_.Log(Format("Held request to HTTP server on port %d from host %s (path %s) %s after %lld ms", a_.port,
                  peer_.c_str(), path_.c_str(), outcome.c_str(), static_cast<long long>(held.count())));
  }

  void Respond(unsigned status, std::string body = {}, const char* type = kTextPlain) {
    LogHeld(status);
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
    stream_.Lowest().expires_after(kWriteTimeOut);
    http::async_write(stream_, res_, [self = this->shared_from_this()](const error_code& ec, size_t) {
      self->writing_ = false;
      if (!ec && self->Lingering())
        return self->Linger(self, self->Socket(), self->deadline_, [s = self.get()] { s->Close(); });
      if (ec || !self->res_.keep_alive() || self->a_.listener.Stopping()) return self->Close();
      self->res_ = {};
      self->Read();
    });
  }

  THTTPServerAgent::Impl& a_;
  TAnyStream stream_;
  char peek_ = 0;  // WatchPeer's byte, never consumed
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
  bool announced_ = false;  // the held request is out to the kernels
  bool watching_ = false;   // WatchPeer's read is pending for it
};

}  // namespace fsrv::http_detail
