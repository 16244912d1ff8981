// TConsoleSession: one connection of the console, plain or over TLS: reads
// each request, routes it, writes the answer; a message's WAV and a held item
// are streamed (TFileSend), an upload is read a chunk at a time into
// TConsoleUpload. Included only by the two files that instantiate it
// (console_session_plain.cpp, console_session_tls.cpp).
//
// Lifetime: shared by the handlers it has pending; I/O thread only, but for
// the calls it posts to the console's worker threads, which hand their
// results back to the I/O thread.
#pragma once
// Boost 1.74 under C++20 needs <utility> before Asio.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <sodium.h>

#include <chrono>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_format.h"
#include "admin/admin_log.h"
#include "common/error.h"
#include "console/console_pages.h"
#include "console/console_upload.h"
#include "console/file_send.h"
#include "console/message_wave.h"
#include "console/request_origin.h"
#include "console/server_status.h"
#include "console/web_console_impl.h"
#include "http/http_text.h"

namespace fsrv::console_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using nlohmann::json;

inline constexpr uint32_t kHeaderBytes = 16 * 1024;
inline constexpr uint64_t kSmallBody = 64 * 1024;  // every body but an upload
inline constexpr size_t kChunk = 64 * 1024;
// Waiting for the next request's head, whole, and for any other read or write.
inline constexpr auto kHeaderTime = std::chrono::seconds(10);
inline constexpr auto kIdle = std::chrono::seconds(30);
// A connection that has shown no session by then is closed: without a
// session nobody has a reason to hold one for long.
inline constexpr auto kLifeWithoutSession = std::chrono::seconds(30);

template <bool kTls>
class TConsoleSession : public TConsoleConnection, public std::enable_shared_from_this<TConsoleSession<kTls>> {
 public:
  using Stream = TBeastStream<kTls>;

  TConsoleSession(TWebConsole::Impl& c, tcp::socket socket, std::string peer)
      : TConsoleConnection(std::move(peer)),
        c_(c),
        stream_(MakeBeastStream<kTls>(std::move(socket), c.ssl.get())),
        timer_(c.listener.Context()),
        life_(c.listener.Context()) {
    error_code ec;
    const auto local = Lowest().socket().local_endpoint(ec);
    if (!ec) local_ = local.address().to_string();
    ++c_.connections;
    c_.hosts.Add(peer_);
    c_.conns.insert(this);
  }
  ~TConsoleSession() override {
    upload_.reset();  // an upload under way breaks off with the connection
    c_.conns.erase(this);
    c_.hosts.Remove(peer_);
    --c_.connections;
  }

  bool Closed() const override { return closed_; }
  bool Checking() const override { return checking_; }
  void Evict() override { Close(); }

  void Start() {
    life_.expires_after(kLifeWithoutSession);
    life_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (ec || self->hadSession_) return;
      // A request under way is answered first; then the connection ends.
      if (self->writing_ || self->checking_) self->keepAlive_ = false;
      else self->Close();
    });
    if constexpr (kTls) {
      Lowest().expires_after(kIdle);
      stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](const error_code& ec) {
        if (ec) return self->Close();
        self->ReadHeader();
      });
    } else {
      ReadHeader();
    }
  }

  void Shutdown() override {
    if (!writing_) Close();
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void Close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    life_.cancel();
    error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().socket().close(ec);
  }

  // ---- reading ----

  void ReadHeader() {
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
    head_.emplace();
    head_->header_limit(kHeaderBytes);
    head_->body_limit(std::numeric_limits<uint64_t>::max());  // each route sets its own
    Lowest().expires_after(kHeaderTime);
    http::async_read_header(stream_, buffer_, *head_,
                            [self = this->shared_from_this()](const error_code& ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const error_code& ec) {
    if (ec) {
      if (ec == http::error::header_limit) return Refuse(431, "the request head is too large");
      if (ec.category() == error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream)
        return Refuse(400, "bad request: " + ec.message());
      return Close();
    }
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
    if (host.empty() ? version_ >= 11 : !HostAdmitted(host, local_, c_.cfg.names))
      return Refuse(421, "this console does not answer for that host name; see [WEB_CONSOLE] Names");
    const bool change = method_ != http::verb::get && method_ != http::verb::head;
    if (change && !OriginAdmitted(origin, host, kTls))
      return Refuse(403, "the request comes from a page of another site");
    session_ = c_.auth.Find(CookieValue(std::string(req[http::field::cookie]), TConsoleAuth::kCookie),
                            TConsoleAuth::Clock::now());
    if (session_ && SameText(token_, session_->token)) hadSession_ = true;
    const auto seg = Segments(path_);
    const bool upload =
        seg.size() >= 2 && seg[0] == "api" && seg[1] == "messages" &&
        ((method_ == http::verb::post && seg.size() == 2) || (method_ == http::verb::put && seg.size() == 3));
    if (upload) return StartUpload(seg);
    if (head_->content_length() && *head_->content_length() > kSmallBody) return Refuse(413, "the body is too large");
    if (head_->chunked()) return Refuse(411, "a Content-Length is needed");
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

  // Answers "100 Continue" first when the caller waits for it.
  template <class Then>
  void Continue(Then then) {
    if (!expectContinue_) return then();
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
    Lowest().expires_after(kIdle);
    http::async_write(stream_, *res,
                      [res, then = std::move(then), self = this->shared_from_this()](const error_code& ec, size_t) {
                        if (ec) return self->Close();
                        then();
                      });
  }

  // ---- routing ----

  // The session and its token, for reads as for changes: a cookie alone
  // reaches any port of the host (another program there gets it), so it
  // admits nothing by itself. False after answering.
  bool Admitted() {
    if (!session_) {
      Reply(ApiError(401, "not logged in"));
      return false;
    }
    if (!SameText(token_, session_->token)) {
      Reply(ApiError(403, "the X-Console-Token header is missing or wrong"));
      return false;
    }
    return true;
  }

  void Dispatch(const std::string& body) {
    try {
      Route(body);
    } catch (const std::exception& e) {
      Log(Format("Web console: request %s from host %s failed: %s", Logged(target_).c_str(), peer_.c_str(), e.what()));
      Reply(ApiError(500, "internal error"));
    }
  }

  void Route(const std::string& body) {
    const auto seg = Segments(path_);
    const bool get = method_ == http::verb::get || method_ == http::verb::head;
    if (path_ == "/metrics") {
      if (!get) return Reply(ApiError(405, "method not allowed"));
      const TMetricsFormat format = MetricsFormatFor(accept_);
      return Reply({200, MetricsText(c_.api.Snapshot(), format), MetricsContentType(format)});
    }
    if (seg.empty() || seg[0] != "api") {
      TConsolePage page;
      if (!get) return Reply(ApiError(405, "method not allowed"));
      if (!FindConsolePage(path_, page)) return Reply(ApiError(404, "no such page"));
      return Reply({200, std::move(page.body), page.type});
    }
    const std::string call = seg.size() > 1 ? seg[1] : "";
    if (call == "login" && seg.size() == 2) {
      if (method_ != http::verb::post) return Reply(ApiError(405, "method not allowed"));
      return LogIn(body);
    }
    if (!Admitted()) return;
    const std::string& user = session_->user;
    if (call == "session" && seg.size() == 2) {
      if (!get) return Reply(ApiError(405, "method not allowed"));
      return Reply({200, json{{"user", user}}.dump()});  // the token only ever in the log-in's answer
    }
    if (call == "logout" && seg.size() == 2) {
      if (method_ != http::verb::post) return Reply(ApiError(405, "method not allowed"));
      c_.auth.LogOut(session_->id);
      Log(Format("Web console: user %s logged out from host %s", Logged(user).c_str(), peer_.c_str()));
      cookie_ = std::string(TConsoleAuth::kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                (kTls ? "; Secure" : "");
      return Reply({200, "{}"});
    }
    if (call == "status" && seg.size() == 2)
      return get ? Reply(c_.api.Status()) : Reply(ApiError(405, "method not allowed"));
    if (call == "messages" && seg.size() == 2)
      return get ? Reply(c_.api.Messages(query_)) : Reply(ApiError(405, "method not allowed"));
    if (call == "messages" && seg.size() == 3) {
      if (get) return Reply(c_.api.MessageHead(seg[2]));
      if (method_ == http::verb::delete_) return Reply(c_.api.Delete(seg[2], user));
      return Reply(ApiError(405, "method not allowed"));
    }
    if (call == "messages" && seg.size() == 4 && seg[3] == "wav") {
      if (!get) return Reply(ApiError(405, "method not allowed"));
      return SendWave(seg[2]);
    }
    if (call == "reserve" && seg.size() == 2) {
      if (method_ != http::verb::post) return Reply(ApiError(405, "method not allowed"));
      return Reply(c_.api.Reserve(body, user));
    }
    if (call == "held" && seg.size() == 5 && seg[4] == "raw") {
      if (!get) return Reply(ApiError(405, "method not allowed"));
      return SendHeld(seg[2], seg[3]);
    }
    if (call == "held" && (seg.size() == 3 || seg.size() == 4)) {
      if (!get) return Reply(ApiError(405, "method not allowed"));
      if (seg.size() == 3) return OffThread([&api = c_.api, kind = seg[2]] { return api.HeldList(kind); });
      return OffThread([&api = c_.api, kind = seg[2], key = seg[3], query = query_] {
        return api.HeldItem(kind, key, query);
      });
    }
    if (call == "log" && seg.size() == 2) {
      if (!get) return Reply(ApiError(405, "method not allowed"));
      return OffThread([&api = c_.api, query = query_] { return api.LogTail(query); });
    }
    Reply(ApiError(404, "no such call"));
  }

  // Calls that read files run on the console's worker, so that the other
  // connections go on meanwhile; the answer comes back to the I/O thread.
  template <class Call>
  void OffThread(Call call) {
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

  // ---- log-in ----

  void LogIn(const std::string& body) {
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("user") || !j.contains("password") ||
        !j["user"].is_string() || !j["password"].is_string())
      return Reply(ApiError(400, "the body is not {\"user\": ..., \"password\": ...}"));
    auto user = j["user"].get<std::string>();
    auto password = j["password"].get<std::string>();
    const auto verdict = c_.gate.Begin(peer_, user, TLoginGate::Clock::now());
    if (!verdict.admitted) {
      sodium_memzero(password.data(), password.size());
      return TooSoon(verdict.retryAfter);
    }
    // The connection waits for nothing else meanwhile: the check keeps it,
    // and hands it back to the I/O thread, where it may end.
    auto self = this->shared_from_this();
    TWebConsole::Impl& c = c_;
    checking_ = true;
    const bool known = verdict.known || hadSession_;
    net::post(known ? c_.knownChecks : c_.strangerChecks, [self = std::move(self), &c, user = std::move(user),
                                                           password = std::move(password), verdict]() mutable {
      std::optional<TConsoleAuth::TSession> s;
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

  void LoggedIn(const std::string& user, const TLoginGate::TVerdict& verdict,
                const std::optional<TConsoleAuth::TSession>& s) {
    checking_ = false;
    const auto wait = c_.gate.Done(peer_, user, verdict, s.has_value(), TLoginGate::Clock::now());
    if (closed_) return;
    if (s) {
      hadSession_ = true;
      Log(Format("Web console: user %s logged in from host %s", Logged(user).c_str(), peer_.c_str()));
      cookie_ = std::string(TConsoleAuth::kCookie) + "=" + s->id + "; Path=/; HttpOnly; SameSite=Strict" +
                (kTls ? "; Secure" : "");
      return Reply({200, json{{"user", s->user}, {"token", s->token}}.dump()});
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    Log(Format("Web console: failed log-in as %s from host %s (next attempt after %lld ms)", Logged(user).c_str(),
               peer_.c_str(), static_cast<long long>(ms)));
    Pause(wait);
    Reply(ApiError(401, "wrong user or password"));
  }

  // A log-in that may not be checked yet: answered at once, and the
  // connection ends, so that waiting guessers hold no room.
  void TooSoon(std::chrono::steady_clock::duration wait) {
    const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
    retryAfter_ = std::to_string(seconds);
    keepAlive_ = false;
    Reply(ApiError(429, Format("too many log-in attempts: try again in %lld s", seconds)));
  }
  void Pause(std::chrono::steady_clock::duration wait) { pauseUntil_ = std::chrono::steady_clock::now() + wait; }

  // ---- answers ----

  void Reply(TApiReply r) {
    if (closed_) return;
    res_ = {};
    res_.version(version_);
    res_.result(r.status);
    res_.set(http::field::content_type, r.type);
    res_.set(http::field::cache_control, "no-store");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.set("Content-Security-Policy", "default-src 'self'; media-src 'self' blob:; frame-ancestors 'none'");
    if (!cookie_.empty()) res_.set(http::field::set_cookie, cookie_);
    cookie_.clear();
    if (!contentRange_.empty()) res_.set(http::field::content_range, contentRange_);
    contentRange_.clear();
    if (!retryAfter_.empty()) res_.set(http::field::retry_after, retryAfter_);
    retryAfter_.clear();
    res_.keep_alive(keepAlive_ && !c_.listener.Stopping());
    const bool head = method_ == http::verb::head;
    res_.body() = std::move(r.body);
    res_.prepare_payload();
    if (head) res_.body().clear();
    writing_ = true;
    Lowest().expires_after(kIdle);
    if (head) {
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(res_);
      return http::async_write_header(
          stream_, *sr, [sr, self = this->shared_from_this()](const error_code& ec, size_t) { self->Written(ec); });
    }
    http::async_write(stream_, res_,
                      [self = this->shared_from_this()](const error_code& ec, size_t) { self->Written(ec); });
  }

  void Written(const error_code& ec) {
    writing_ = false;
    if (!ec && linger_) return Linger();
    if (ec || !keepAlive_ || c_.listener.Stopping()) return Close();
    small_.reset();
    big_.reset();
    head_.reset();
    ReadHeader();
  }

  // A refusal before the body was read: the answer, then no more reading of
  // this connection but a short drain, so the answer is not lost in a reset.
  void Refuse(unsigned status, const std::string& text) { Refuse(ApiError(status, text)); }
  void Refuse(TApiReply r) {
    keepAlive_ = false;
    linger_ = true;
    Reply(std::move(r));
  }
  void Linger() {
    error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    timer_.expires_after(std::chrono::seconds(2));
    timer_.async_wait([self = this->shared_from_this()](const error_code& e) {
      if (!e) self->Close();
    });
    Drain();
  }
  void Drain() {
    chunk_.resize(4096);
    Lowest().socket().async_read_some(net::buffer(chunk_),
                                      [self = this->shared_from_this()](const error_code& ec, size_t) {
                                        if (ec) return self->Close();
                                        self->Drain();
                                      });
  }

  // ---- files: a message as WAV, a held item ----

  void SendWave(const std::string& idText) {
    TApiReply error;
    auto file = TFileSend::Wave(c_.api, idText, error);
    if (!file) return Reply(std::move(error));
    SendFile(std::move(*file));
  }

  void SendHeld(const std::string& kind, const std::string& key) {
    TApiReply error;
    auto file = TFileSend::Held(c_.api, kind, key, query_, error);
    if (!file) return Reply(std::move(error));
    SendFile(std::move(*file));
  }

  // The file streamed a chunk at a time, with Range.
  void SendFile(TFileSend file) {
    const uint64_t total = file.Total();
    const TByteRange range = ParseRange(range_, total);
    if (range.kind == TByteRange::Kind::Unsatisfiable) {
      contentRange_ = "bytes */" + std::to_string(total);
      return Reply(ApiError(416, "the range is outside the file"));
    }
    if (total == 0) return Reply({200, "", file.Type()});
    const uint64_t from = range.kind == TByteRange::Kind::Part ? range.first : 0;
    const uint64_t last = range.kind == TByteRange::Kind::Part ? range.last : total - 1;
    file.Select(from, last);
    wres_ = {};
    wres_.version(version_);
    wres_.result(range.kind == TByteRange::Kind::Part ? http::status::partial_content : http::status::ok);
    wres_.set(http::field::content_type, file.Type());
    wres_.set(http::field::accept_ranges, "bytes");
    wres_.set(http::field::cache_control, "no-store");
    wres_.set("X-Content-Type-Options", "nosniff");
    wres_.set(http::field::content_disposition, file.Disposition());
    if (range.kind == TByteRange::Kind::Part)
      wres_.set(http::field::content_range,
                "bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" + std::to_string(total));
    wres_.content_length(last - from + 1);
    wres_.keep_alive(keepAlive_ && !c_.listener.Stopping());
    wres_.body().data = nullptr;
    wres_.body().more = true;
    sending_.emplace(std::move(file));
    wsr_.emplace(wres_);
    writing_ = true;
    Lowest().expires_after(kIdle);
    if (method_ == http::verb::head) {
      return http::async_write_header(stream_, *wsr_, [self = this->shared_from_this()](const error_code& ec, size_t) {
        self->sending_.reset();
        self->Written(ec);
      });
    }
    http::async_write_header(stream_, *wsr_, [self = this->shared_from_this()](const error_code& ec, size_t) {
      if (ec) return self->Written(ec);
      self->NextChunk();
    });
  }

  void NextChunk() {
    if (sending_->Done()) {
      wres_.body().data = nullptr;
      wres_.body().more = false;
    } else {
      if (!sending_->Next(chunk_, kChunk)) {
        Log(Format("Web console: message file shrank while sent to host %s", peer_.c_str()));
        writing_ = false;
        return Close();
      }
      wres_.body().data = chunk_.data();
      wres_.body().size = chunk_.size();
      wres_.body().more = true;
    }
    Lowest().expires_after(kIdle);
    http::async_write(stream_, *wsr_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec || self->wsr_->is_done()) {
        self->sending_.reset();
        self->wsr_.reset();
        return self->Written(ec);
      }
      self->NextChunk();
    });
  }

  // ---- upload ----

  void StartUpload(const std::vector<std::string>& seg) {
    if (!session_) return Refuse(401, "not logged in");
    if (!SameText(token_, session_->token)) return Refuse(403, "the X-Console-Token header is missing or wrong");
    std::optional<uint32_t> id;
    if (seg.size() == 3 && !(id = ParseMessageId(seg[2]))) return Refuse(400, "bad message identifier");
    if (id && *id == 0) return Refuse(400, "identifier 0 is not for messages (a failed reply carries it)");
    if (head_->chunked() || !head_->content_length()) return Refuse(411, "a Content-Length is needed");
    const uint64_t length = *head_->content_length();
    if (length > c_.cfg.maxUpload)
      return Refuse(413,
                    Format("the body is larger than %llu bytes", static_cast<unsigned long long>(c_.cfg.maxUpload)));
    const auto raw = query_.find("raw");
    const bool wave = raw == query_.end() || raw->second == "0";
    if (wave && length < admin::kMinWaveSize) return Refuse(415, "the body is not a WAV file");
    upload_.emplace(c_.api.Files(), "console user " + Logged(session_->user), peer_);
    if (!Went(upload_->Begin(id, wave, length))) return;
    big_.emplace(std::move(*head_));
    big_->body_limit(c_.cfg.maxUpload);
    head_.reset();
    Continue([self = this->shared_from_this()] { self->ReadBody(); });
  }

  void ReadBody() {
    if (big_->is_done()) return;  // the upload has ended
    chunk_.resize(kChunk);
    big_->get().body().data = chunk_.data();
    big_->get().body().size = chunk_.size();
    Lowest().expires_after(kIdle);
    http::async_read_some(stream_, buffer_, *big_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (self->upload_)
          self->upload_->BreakOff(ec == beast::error::timeout ? "no byte came for " + std::to_string(kIdle.count()) + " s"
                                                              : ec.message());
        self->upload_.reset();
        return self->Close();
      }
      const size_t n = self->chunk_.size() - self->big_->get().body().size;
      if (!self->Went(self->upload_->Feed(self->chunk_.data(), n))) return;
      if (self->big_->is_done()) {
        // Every byte arrived but the stream did not end: cannot happen with
        // the head announcing the length; kept as a guard.
        self->upload_->BreakOff("the body ended before the message");
        self->upload_.reset();
        return self->Reply(ApiError(500, "the upload ended early"));
      }
      self->ReadBody();
    });
  }

  // True while the upload wants more; otherwise it is over and answered.
  bool Went(TConsoleUpload::TStep step) {
    if (step.more) return true;
    upload_.reset();
    if (step.refuse) Refuse(std::move(step.reply));
    else Reply(std::move(step.reply));
    return false;
  }

  TWebConsole::Impl& c_;
  Stream stream_;
  net::steady_timer timer_;  // the pause after a log-in refused, the linger
  net::steady_timer life_;   // the life without a session
  std::string local_;        // the address the peer reached
  beast::flat_buffer buffer_{kHeaderBytes + 1024};
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> small_;
  std::optional<http::request_parser<http::buffer_body>> big_;
  http::response<http::string_body> res_;
  std::vector<uint8_t> chunk_;

  // The request.
  unsigned version_ = 11;
  bool keepAlive_ = true;
  http::verb method_ = http::verb::unknown;
  std::string target_, path_;
  TQuery query_;
  std::optional<TConsoleAuth::TSession> session_;
  std::string cookie_;         // Set-Cookie of the next answer
  std::string contentRange_;   // of the next answer
  std::string retryAfter_;     // of the next answer
  std::chrono::steady_clock::time_point pauseUntil_{};  // no reading before
  std::string token_, range_;  // the request's X-Console-Token and Range
  std::string accept_;         // and Accept, for the metrics' format
  bool expectContinue_ = false;

  // The file being sent.
  http::response<http::buffer_body> wres_;
  std::optional<http::response_serializer<http::buffer_body>> wsr_;
  std::optional<TFileSend> sending_;

  // The upload being received.
  std::optional<TConsoleUpload> upload_;

  bool writing_ = false;
  bool checking_ = false;  // a password check or a call on the worker holds the connection
  bool linger_ = false;
  bool closed_ = false;
};


}  // namespace fsrv::console_detail
