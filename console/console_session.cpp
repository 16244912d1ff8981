/*
 * Runs one console connection: it reads a request head, checks host, origin and session, reads a
 * small body, and then carries out the step that routing chose. Uploads branch off at the head,
 * before any body is read. Slow calls and password checks run on other executors and post their
 * results back to the listener's context, where the session's state is changed. Pending handlers
 * hold a shared pointer to the session and so keep it alive, and Close cancels the timers and
 * closes the socket to let them finish.
 */
#include "console/console_session.h"

#include <sodium.h>

#include <limits>

#include "console/request_origin.h"
#include "http/http_text.h"

namespace fsrv::console_detail {

namespace {

TConsoleMethod MethodOf(http::verb method) {
  switch (method) {
    case http::verb::get: return TConsoleMethod::Get;
    case http::verb::head: return TConsoleMethod::Head;
    case http::verb::post: return TConsoleMethod::Post;
    case http::verb::put: return TConsoleMethod::Put;
    case http::verb::delete_: return TConsoleMethod::Delete;
    default: return TConsoleMethod::Other;
  }
}

}  // namespace

// The count, the host entry and the raw pointer registered here are undone in the destructor, so
// the console object must outlive its sessions. When the local address cannot be read, local_
// keeps its initial value.
TConsoleSession::TConsoleSession(TWebConsole::Impl& c, tcp::socket socket, std::string peer)
    : TConsoleConnection(std::move(peer)),
      c_(c),
      stream_(std::move(socket), c.ssl.get()),
      timer_(c.listener.Context()),
      life_(c.listener.Context()) {
  error_code ec;
  const auto local = Lowest().socket().local_endpoint(ec);
  if (!ec) local_ = local.address().to_string();
  ++c_.connections;
  c_.hosts.Add(peer_);
  c_.conns.insert(this);
}

TConsoleSession::~TConsoleSession() {
  upload_.reset();  // an upload under way breaks off with the connection
  c_.conns.erase(this);
  c_.hosts.Remove(peer_);
  --c_.connections;
}

// Needs the object to be owned by a shared_ptr already, since the handlers call shared_from_this.
// The life timer is armed once for the whole connection, not per request, so sending request after
// request without a valid session and token does not extend the time.
void TConsoleSession::Start() {
  life_.expires_after(kLifeWithoutSession);
  life_.async_wait([self = this->shared_from_this()](const error_code& ec) {
    if (ec || self->hadSession_) return;
    // A request under way is answered first; then the connection ends.
    if (self->writing_ || self->checking_) self->keepAlive_ = false;
    else self->Close();
  });
  if (stream_.Tls()) {
    Lowest().expires_after(kIdle);
    stream_.AsyncHandshake([self = this->shared_from_this()](const error_code& ec) {
      if (ec) return self->Close();
      self->ReadHeader();
    });
  } else {
    ReadHeader();
  }
}

void TConsoleSession::Shutdown() {
  // A response being written is left to finish; ReadHeader then sees that the listener is stopping
  // and closes.
  if (!writing_) Close();
}

void TConsoleSession::Close() {
  // The cancelled handlers may call Close again, and this makes the second call do nothing.
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  life_.cancel();
  error_code ec;
  Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
  Lowest().socket().close(ec);
}

void TConsoleSession::ReadHeader() {
  if (c_.listener.Stopping() || closed_) return Close();
  // After a refused or failed log-in, not even the next request is read
  // before the wait is over.
  if (const auto now = std::chrono::steady_clock::now(); pauseUntil_ > now) {
    timer_.expires_at(pauseUntil_);
    return timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (ec) return self->Close();
      self->ReadHeader();
    });
  }
  // Each request gets a fresh parser, while buffer_ stays, as it may already hold the first bytes
  // of the next request.
  head_.emplace();
  head_->header_limit(kHeaderBytes);
  head_->body_limit(std::numeric_limits<uint64_t>::max());  // each route sets its own
  Lowest().expires_after(kHeaderTime);
  http::async_read_header(stream_, buffer_, *head_,
                          [self = this->shared_from_this()](const error_code& ec, size_t) { self->OnHeader(ec); });
}

void TConsoleSession::OnHeader(const error_code& ec) {
  if (ec) {
    if (ec == http::error::header_limit) return Refuse(431, "the request head is too large");
    // Errors of the HTTP category mean malformed input, which can still be answered. A timeout or
    // socket error has another category and just closes, as does end_of_stream, the normal end
    // between requests.
    if (ec.category() == error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream)
      return Refuse(400, "bad request: " + ec.message());
    return Close();
  }
  // What later steps need is copied into members here, because req refers into head_, which is
  // moved from and reset before the body is read.
  const auto& req = head_->get();
  version_ = req.version();
  keepAlive_ = req.keep_alive();
  method_ = req.method();
  target_ = std::string(req.target());
  query_ = SplitTarget(target_, path_);
  token_ = std::string(req["X-Console-Token"]);
  range_ = std::string(req[http::field::range]);
  accept_ = std::string(req[http::field::accept]);
  expectContinue_ = beast::iequals(req[http::field::expect], "100-continue");
  const auto hostField = req[http::field::host], originField = req[http::field::origin];
  const std::string_view host(hostField.data(), hostField.size()), origin(originField.data(), originField.size());
  // Version 11 is HTTP/1.1, which requires a Host header, so a missing one is refused; an HTTP/1.0
  // request (10) may leave it out. A header that is present must be admitted in either case.
  if (host.empty() ? version_ >= 11 : !HostAdmitted(host, local_, c_.cfg.names))
    return Refuse(421, "this console does not answer for that host name; see [WEB_CONSOLE] Names");
  const bool change = method_ != http::verb::get && method_ != http::verb::head;
  if (change && !OriginAdmitted(origin, host, stream_.Tls()))
    return Refuse(403, "the request comes from a page of another site");
  session_ = c_.auth.Find(CookieValue(std::string(req[http::field::cookie]), TConsoleAuth::kCookie),
                          TConsoleAuth::Clock::now());
  // Only the cookie together with its token lifts the time limit set in Start; the cookie alone
  // does not.
  if (session_ && SameText(token_, session_->token)) hadSession_ = true;
  // This must come before the checks below, which would refuse an upload larger than kSmallBody or
  // one sent in chunks.
  if (const auto seg = Segments(path_); IsUploadRoute(MethodOf(method_), seg)) return StartUpload(seg);
  if (head_->content_length() && *head_->content_length() > kSmallBody) return Refuse(413, "the body is too large");
  if (head_->chunked()) return Refuse(411, "a Content-Length is needed");
  // The new parser takes over the head already read and goes on with the body. The unlimited body
  // size set in ReadHeader is replaced by kSmallBody before any of the body is read.
  small_.emplace(std::move(*head_));
  head_.reset();
  small_->body_limit(kSmallBody);
  Continue([self = this->shared_from_this()] {
    self->Lowest().expires_after(kIdle);
    http::async_read(self->stream_, self->buffer_, *self->small_, [self](const error_code& e, size_t) {
      if (e == http::error::body_limit) return self->Refuse(413, "the body is too large");
      if (e) {
        Log(Format("Web console: request from host %s cut short: %s", self->peer_.c_str(), e.message().c_str()));
        return self->Close();
      }
      self->Dispatch(self->small_->get().body());
    });
  });
}

void TConsoleSession::Continue(std::function<void()> then) {
  // Without an Expect header the next step runs at once, on the caller's stack. Otherwise the
  // client may be holding its body back until the interim 100 answer arrives, so reading starts
  // only after that write.
  if (!expectContinue_) return then();
  auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
  Lowest().expires_after(kIdle);
  http::async_write(stream_, *res,
                    [res, then = std::move(then), self = this->shared_from_this()](const error_code& ec, size_t) {
                      if (ec) return self->Close();
                      then();
                    });
}

void TConsoleSession::Dispatch(const std::string& body) {
  try {
    TConsoleRequest r;
    r.method = MethodOf(method_);
    r.path = path_;
    r.segments = Segments(path_);
    r.query = query_;
    // A view, not a copy: the text lives in small_, which must stay untouched while a call that
    // uses it runs on the worker.
    r.body = body;
    r.accept = accept_;
    // The session and its token, for reads as for changes: a cookie alone
    // reaches any port of the host (another program there gets it), so it
    // admits nothing by itself.
    r.admission = !session_                             ? TAdmission::NoSession
                  : !SameText(token_, session_->token) ? TAdmission::WrongToken
                                                        : TAdmission::Admitted;
    if (r.admission == TAdmission::Admitted) r.user = session_->user;
    Do(RouteRequest(c_.api, r), body);
  } catch (const std::exception& e) {
    Log(Format("Web console: request %s from host %s failed: %s", Logged(target_).c_str(), peer_.c_str(), e.what()));
    Reply(ApiError(500, "internal error"));
  }
}

// Exceptions from here, such as a missing argument in at() or the final throw, are caught in
// Dispatch and answered with 500.
void TConsoleSession::Do(TConsoleAction action, const std::string& body) {
  switch (action.step) {
    case TConsoleStep::Reply: return Reply(std::move(action.reply));
    case TConsoleStep::OffThread: return OffThread(std::move(action.call));
    case TConsoleStep::SendWave: return SendWave(action.args.at(0));
    case TConsoleStep::SendHeld: return SendHeld(action.args.at(0), action.args.at(1));
    case TConsoleStep::LogIn: return LogIn(body);
    case TConsoleStep::LogOut: return LogOut();
    case TConsoleStep::Upload: break;  // taken at the head (OnHeader), never after the body was read
  }
  throw Exception("no step for the route");
}

void TConsoleSession::LogOut() {
  // Dereferences session_, so the log-out route must let through only requests that have a
  // session.
  c_.auth.LogOut(session_->id);
  Log(Format("Web console: user %s logged out from host %s", Logged(session_->user).c_str(), peer_.c_str()));
  // Max-Age=0 makes the browser drop the cookie; name and path must match those set in LoggedIn,
  // or the old cookie would stay.
  cookie_ = std::string(TConsoleAuth::kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
            (stream_.Tls() ? "; Secure" : "");
  Reply({200, "{}"});
}

void TConsoleSession::OffThread(std::function<TApiReply()> call) {
  // While this is set, the life timer does not cut the connection but only turns keep-alive off,
  // so the answer still goes out.
  checking_ = true;
  net::post(c_.work, [self = this->shared_from_this(), call = std::move(call)]() mutable {
    TApiReply reply;
    try {
      reply = call();
    } catch (const std::exception& e) {
      Log(Format("Web console: request %s from host %s failed: %s", Logged(self->target_).c_str(),
                 self->peer_.c_str(), e.what()));
      reply = ApiError(500, "internal error");
    }
    net::post(self->c_.listener.Context(), [self, reply = std::move(reply)]() mutable {
      self->checking_ = false;
      self->Reply(std::move(reply));
    });
  });
}

void TConsoleSession::LogIn(const std::string& body) {
  // With false as the last argument, malformed JSON gives a discarded value instead of an
  // exception, and the client gets 400 rather than 500.
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("user") || !j.contains("password") ||
      !j["user"].is_string() || !j["password"].is_string())
    return Reply(ApiError(400, "the body is not {\"user\": ..., \"password\": ...}"));
  auto user = j["user"].get<std::string>();
  auto password = j["password"].get<std::string>();
  // An admitted attempt must be closed with gate.Done, which LoggedIn does; a refused one returns
  // without it.
  const auto verdict = c_.gate.Begin(peer_, user, TLoginGate::Clock::now());
  if (!verdict.admitted) {
    sodium_memzero(password.data(), password.size());
    return TooSoon(verdict.retryAfter);
  }
  // The connection waits for nothing else meanwhile: the check keeps it,
  // and hands it back to the I/O thread, where it may end.
  auto self = this->shared_from_this();
  // Captured apart from self, because the worker moves self into the posted handler in the same
  // expression that needs the context.
  TWebConsole::Impl& c = c_;
  checking_ = true;
  // Attempts the gate knows, or from a connection that already showed a valid session, use an
  // executor of their own, so queued checks from strangers do not delay them.
  const bool known = verdict.known || hadSession_;
  net::post(known ? c_.knownChecks : c_.strangerChecks, [self = std::move(self), &c, user = std::move(user),
                                                         password = std::move(password), verdict]() mutable {
    std::optional<TConsoleAuth::TSession> s;
    // An exception counts as a failed log-in: s stays empty and LoggedIn still runs, which clears
    // checking_ and reports to the gate.
    try {
      s = c.auth.LogIn(user, password, TConsoleAuth::Clock::now());
    } catch (const std::exception& e) {
      Log(std::string("Web console: password check failed: ") + e.what());
    }
    sodium_memzero(password.data(), password.size());
    net::post(c.listener.Context(), [self = std::move(self), s = std::move(s), user = std::move(user), verdict] {
      self->LoggedIn(user, verdict, s);
    });
  });
}

void TConsoleSession::TooSoon(std::chrono::steady_clock::duration wait) {
  // Rounded up so that the client does not return too early: 1200 ms becomes 2 s, and a wait of
  // zero still becomes 1 s.
  const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  retryAfter_ = std::to_string(seconds);
  keepAlive_ = false;
  Reply(ApiError(429, Format("too many log-in attempts: try again in %lld s", seconds)));
}

void TConsoleSession::LoggedIn(const std::string& user, const TLoginGate::TVerdict& verdict,
                               const std::optional<TConsoleAuth::TSession>& s) {
  checking_ = false;
  // Comes before the closed_ check, so hanging up during the password check does not keep a failed
  // attempt from being counted.
  const auto wait = c_.gate.Done(peer_, user, verdict, s.has_value(), TLoginGate::Clock::now());
  if (closed_) return;
  if (s) {
    hadSession_ = true;
    Log(Format("Web console: user %s logged in from host %s", Logged(user).c_str(), peer_.c_str()));
    cookie_ = std::string(TConsoleAuth::kCookie) + "=" + s->id + "; Path=/; HttpOnly; SameSite=Strict" +
              (stream_.Tls() ? "; Secure" : "");
    return Reply({200, json{{"user", s->user}, {"token", s->token}}.dump()});
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  Log(Format("Web console: failed log-in as %s from host %s (next attempt after %lld ms)", Logged(user).c_str(),
             peer_.c_str(), static_cast<long long>(ms)));
  // Set before the answer is written, because the next ReadHeader can follow as soon as that write
  // ends.
  Pause(wait);
  Reply(ApiError(401, "wrong user or password"));
}

// The local shared pointer ends with this statement; from then on the handlers started by Start
// own the session.
void StartSession(TWebConsole::Impl& console, tcp::socket socket, const std::string& peer) {
  std::make_shared<TConsoleSession>(console, std::move(socket), peer)->Start();
}

}  // namespace fsrv::console_detail
