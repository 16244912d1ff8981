#include "console/web_console.h"

// Boost 1.74 under C++20 needs <utility> before Asio.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "admin/admin_format.h"
#include "admin/admin_log.h"
#include "admin/save_target.h"
#include "admin/upload_stream.h"
#include "common/byte_order.h"
#include "common/error.h"
#include "console/console_auth.h"
#include "console/console_pages.h"
#include "console/login_gate.h"
#include "console/request_origin.h"
#include "console/message_list.h"
#include "console/message_wave.h"
#include "console/server_status.h"
#include "http/beast_listener.h"
#include "http/http_text.h"
#include "log/log.h"
#include "platform/code_page.h"
#include "platform/file_handle.h"
#include "store/file_manager.h"

namespace fsrv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using nlohmann::json;

namespace {

const char kTag[] = "Console";
constexpr uint32_t kHeaderBytes = 16 * 1024;
constexpr uint64_t kSmallBody = 64 * 1024;  // every body but an upload
constexpr size_t kChunk = 64 * 1024;
constexpr int kMaxConnections = 64;
constexpr int kMaxPerPeer = 8;
// Waiting for the next request's head, whole, and for any other read or write.
constexpr auto kHeaderTime = std::chrono::seconds(10);
constexpr auto kIdle = std::chrono::seconds(30);
// A connection that has shown no session by then is closed: without a
// session nobody has a reason to hold one for long.
constexpr auto kLifeWithoutSession = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(3);

void Log(const std::string& text) { LogWriteTagged(text, kTag); }

// A caller's text in a log line: one line, in the log's code page, bounded.
std::string Logged(std::string text) {
  if (text.size() > 64) text.resize(64);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return platform::IsUtf8(text) ? platform::Utf8ToWin1251(text) : text;
}

// The value of one cookie in a Cookie header.
std::string CookieValue(std::string_view header, std::string_view name) {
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

// A held item's key inside a quoted file name.
std::string FileNamePart(std::string key) {
  for (char& c : key)
    if (c == '"' || c == '\\') c = '_';
  return key;
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The path split at '/': "/api/messages/7/wav" -> {"api","messages","7","wav"}.
std::vector<std::string> Segments(const std::string& path) {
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

// What the console knows of each connection, to make room for a new peer.
class TConsoleConnection : public TListenerConnection {
 public:
  using Clock = std::chrono::steady_clock;
  TConsoleConnection(std::string peer) : peer_(std::move(peer)) {}
  const std::string& Peer() const { return peer_; }
  Clock::time_point Opened() const { return opened_; }
  bool HadSession() const { return hadSession_; }
  virtual bool Closed() const = 0;
  // A password check holds it: its peer is waiting for the answer.
  virtual bool Checking() const = 0;
  // Closes at once, whatever it is doing.
  virtual void Evict() = 0;

 protected:
  const std::string peer_;
  const Clock::time_point opened_ = Clock::now();
  bool hadSession_ = false;
};

}  // namespace

struct TWebConsole::Impl {
  Impl(const TConsoleConfig& c, const TConsoleApi::TParts& p)
      : cfg(c), api(p), auth(c.users, std::chrono::seconds(c.sessionIdle)) {}
  ~Impl() { Stop(); }

  void Open();
  void OnAccept(tcp::socket socket, const std::string& peer);
  bool MakeRoom();
  void Stop();

  const TConsoleConfig cfg;
  TConsoleApi api;
  TConsoleAuth auth;
  int32_t port = 0;
  std::string scheme;

  // Touched on the I/O thread only.
  std::set<TConsoleConnection*> conns;
  TPeerConnections hosts;
  TRefusalThrottle refusals;
  TLoginGate gate;
  std::atomic<int> connections{0};

  // Declared after what the connections use: pending handlers (and the
  // connections they keep) die with the context.
  std::unique_ptr<net::ssl::context> ssl;
  TBeastListener listener;

  // Password checks: one lane for addresses that have logged in before, one
  // for strangers, so a flood of strangers' guesses does not queue them.
  // After the listener: a task that never ran lets its connection go while
  // the connection's context is still there.
  net::thread_pool knownChecks{1};
  net::thread_pool strangerChecks{1};
  net::thread_pool work{1};  // calls that read files
};

namespace {

template <bool kTls>
class TConn : public TConsoleConnection, public std::enable_shared_from_this<TConn<kTls>> {
 public:
  using Stream = TBeastStream<kTls>;

  TConn(TWebConsole::Impl& c, tcp::socket socket, std::string peer)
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
  ~TConn() override {
    if (upload_) AbandonUpload();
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
  void Refuse(unsigned status, const std::string& text) {
    keepAlive_ = false;
    linger_ = true;
    Reply(ApiError(status, text));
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

  // ---- the message as WAV ----

  void SendWave(const std::string& idText) {
    const auto id = ParseMessageId(idText);
    if (!id) return Reply(ApiError(400, "bad message identifier"));
    std::string path;
    if (!c_.api.Files().FindMessageFile(*id, false, path)) return Reply(ApiError(404, "no such message"));
    // A mail's attachment or a gateway's record in a WAV head would play as noise.
    TMessageEntry entry;
    if (!DescribeMessage(*id, path, entry)) return Reply(ApiError(404, "no such message"));
    if (entry.kind != MessageKind::Voice)
      return Reply(ApiError(415, Format("message %u is not voice but %s", *id, KindName(entry.kind))));
    platform::TFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0) return Reply(ApiError(404, "no such message"));
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX - 64)
      return Reply(ApiError(500, "the message is too large for WAV"));
    const uint32_t size = static_cast<uint32_t>(st.st_size);
    SendFile(std::move(fd), AlawWaveHead(size), size, "audio/wav", Format("inline; filename=\"%u.wav\"", *id));
  }

  // A held mail or ICQ message as it is on the disk, in parts when asked.
  void SendHeld(const std::string& kind, const std::string& key) {
    TApiReply error;
    const auto path = c_.api.HeldPath(kind, key, query_, error);
    if (!path) return Reply(std::move(error));
    platform::TFileHandle fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Reply(ApiError(404, "no such held item"));
    SendFile(std::move(fd), "", static_cast<uint64_t>(st.st_size),
             kind == "mail" ? "message/rfc822" : "application/octet-stream",
             "attachment; filename=\"" + FileNamePart(key) + (kind == "mail" ? ".eml\"" : ".txt\""));
  }

  // `head` and then `size` bytes of `fd` (and a pad byte when the head is a
  // WAV head and the size odd), streamed a chunk at a time, with Range.
  void SendFile(platform::TFileHandle fd, std::string head, uint64_t size, const char* type,
                const std::string& disposition) {
    const uint64_t total = head.empty() ? size : AlawWaveSize(static_cast<uint32_t>(size));
    const TByteRange range = ParseRange(range_, total);
    if (range.kind == TByteRange::Kind::Unsatisfiable) {
      contentRange_ = "bytes */" + std::to_string(total);
      return Reply(ApiError(416, "the range is outside the file"));
    }
    if (total == 0) return Reply({200, "", type});
    waveHead_ = std::move(head);
    waveFile_ = std::move(fd);
    waveData_ = size;
    from_ = range.kind == TByteRange::Kind::Part ? range.first : 0;
    last_ = range.kind == TByteRange::Kind::Part ? range.last : total - 1;
    wres_ = {};
    wres_.version(version_);
    wres_.result(range.kind == TByteRange::Kind::Part ? http::status::partial_content : http::status::ok);
    wres_.set(http::field::content_type, type);
    wres_.set(http::field::accept_ranges, "bytes");
    wres_.set(http::field::cache_control, "no-store");
    wres_.set("X-Content-Type-Options", "nosniff");
    wres_.set(http::field::content_disposition, disposition);
    if (range.kind == TByteRange::Kind::Part)
      wres_.set(http::field::content_range,
                "bytes " + std::to_string(from_) + "-" + std::to_string(last_) + "/" + std::to_string(total));
    wres_.content_length(last_ - from_ + 1);
    wres_.keep_alive(keepAlive_ && !c_.listener.Stopping());
    wres_.body().data = nullptr;
    wres_.body().more = true;
    wsr_.emplace(wres_);
    writing_ = true;
    Lowest().expires_after(kIdle);
    if (method_ == http::verb::head) {
      return http::async_write_header(stream_, *wsr_, [self = this->shared_from_this()](const error_code& ec, size_t) {
        self->waveFile_.Close();
        self->Written(ec);
      });
    }
    http::async_write_header(stream_, *wsr_, [self = this->shared_from_this()](const error_code& ec, size_t) {
      if (ec) return self->Written(ec);
      self->NextChunk();
    });
  }

  // The bytes [from_, ...] of head + samples + pad, up to one chunk.
  bool FillChunk(size_t& n) {
    const uint64_t want = std::min<uint64_t>(kChunk, last_ - from_ + 1);
    chunk_.resize(want);
    n = 0;
    while (n < want) {
      const uint64_t at = from_ + n;
      if (at < waveHead_.size()) {
        const size_t k = std::min<size_t>(waveHead_.size() - at, want - n);
        std::memcpy(chunk_.data() + n, waveHead_.data() + at, k);
        n += k;
      } else if (at < waveHead_.size() + waveData_) {
        const uint64_t fileAt = at - waveHead_.size();
        const size_t k = static_cast<size_t>(std::min<uint64_t>(waveData_ - fileAt, want - n));
        const ssize_t r = ::pread(waveFile_.Get(), chunk_.data() + n, k, static_cast<off_t>(fileAt));
        if (r <= 0) return false;  // cut short meanwhile: the length promised cannot be kept
        n += static_cast<size_t>(r);
      } else {
        chunk_[n++] = 0;  // the pad byte of an odd data chunk
      }
    }
    return true;
  }

  void NextChunk() {
    if (from_ > last_) {
      wres_.body().data = nullptr;
      wres_.body().more = false;
    } else {
      size_t n = 0;
      if (!FillChunk(n)) {
        Log(Format("Web console: message file shrank while sent to host %s", peer_.c_str()));
        writing_ = false;
        return Close();
      }
      from_ += n;
      wres_.body().data = chunk_.data();
      wres_.body().size = n;
      wres_.body().more = true;
    }
    Lowest().expires_after(kIdle);
    http::async_write(stream_, *wsr_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec || self->wsr_->is_done()) {
        self->waveFile_.Close();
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
    TFileManager& files = c_.api.Files();
    std::string path;
    uint32_t target = 0;
    bool opened = false;
    try {
      target = id ? *id : files.AllocateMessageId(path);
      opened = save_.Open(files, target, id.has_value(), path);
    } catch (const std::exception& e) {
      admin::Log(Format("Неизвестная ошибка при выполнении CatchForSaveOperate: %s (console user %s)", e.what(),
                        Logged(session_->user).c_str()));
      return Refuse(500, "the store cannot take the message");
    }
    if (!opened) {
      save_.Close();
      return Refuse(409, "the message cannot be written now (another upload holds it?)");
    }
    uploadId_ = target;
    uploadPath_ = path;
    uploadNew_ = !save_.Replacing();
    upload_.emplace(wave, target);
    // The data point's head (identifier and count) goes first, so the bytes
    // take the data point's own path to the store.
    uint8_t headBytes[admin::kFileHeadSize];
    le::Put32(headBytes, target);
    le::Put32(headBytes + 4, static_cast<uint32_t>(length));
    if (!Feed(headBytes, sizeof headBytes)) return;
    big_.emplace(std::move(*head_));
    big_->body_limit(c_.cfg.maxUpload);
    head_.reset();
    Continue([self = this->shared_from_this()] { self->ReadBody(); });
  }

  void ReadBody() {
    if (big_->is_done()) return;  // Feed has ended it
    chunk_.resize(kChunk);
    big_->get().body().data = chunk_.data();
    big_->get().body().size = chunk_.size();
    Lowest().expires_after(kIdle);
    http::async_read_some(stream_, buffer_, *big_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        self->AbandonUpload();
        return self->Close();
      }
      const size_t n = self->chunk_.size() - self->big_->get().body().size;
      if (!self->Feed(self->chunk_.data(), n)) return;
      if (self->big_->is_done()) {
        // Every byte arrived but the stream did not end: cannot happen with
        // the head announcing the length; kept as a guard.
        self->AbandonUpload();
        return self->Reply(ApiError(500, "the upload ended early"));
      }
      self->ReadBody();
    });
  }

  // Feeds the upload; false once it has ended (and been answered).
  bool Feed(const uint8_t* data, size_t length) {
    converted_.clear();
    const admin::TUploadStep step = upload_->Feed(data, length, converted_);
    const std::string who = "console user " + Logged(session_->user);
    if (!converted_.empty() && !save_.Write(converted_.data(), converted_.size())) {
      admin::Log(Format("Ошибка записи сообщения (ID=%u) в файл %s: %s (%s)", uploadId_, uploadPath_.c_str(),
                        std::strerror(errno), who.c_str()));
      AbandonUpload();
      return Refuse(507, "the message could not be written"), false;
    }
    switch (step.State) {
      case admin::UploadState::More:
        return true;
      case admin::UploadState::Done: {
        if (!save_.Commit()) {
          admin::Log(Format("Ошибка записи сообщения (ID=%u) в файл %s: %s (%s)", uploadId_, uploadPath_.c_str(),
                            std::strerror(errno), who.c_str()));
          AbandonUpload();
          return Reply(ApiError(500, "the message could not be written")), false;
        }
        save_.Close();
        upload_.reset();
        struct stat st {};
        const uint64_t size = ::stat(uploadPath_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        admin::Log(Format("Сообщение (ID=%u) записано через консоль (%llu байт): %s", uploadId_,
                          static_cast<unsigned long long>(size), who.c_str()));
        return Reply({201, json{{"id", uploadId_}, {"size", size}}.dump()}), false;
      }
      case admin::UploadState::WrongId:
        break;  // the head is ours
      case admin::UploadState::TooShort:
      case admin::UploadState::NotWave:
        admin::Log(Format("Сообщение (ID=%u) не является корректным Wav файлом. (%s)", uploadId_, who.c_str()));
        AbandonUpload();
        return Refuse(415, "the body is not a WAV file that can become A-law"), false;
      case admin::UploadState::ConvertFailed:
        admin::Log(
            Format("Не удалось конвертировать сообщение (ID=%u) в A-law: %d (%s)", uploadId_, step.Code, who.c_str()));
        AbandonUpload();
        return Refuse(422, "the sound could not be converted"), false;
    }
    AbandonUpload();
    return Refuse(500, "internal error"), false;
  }

  // An upload that did not complete: the earlier message stays, a new one goes.
  void AbandonUpload() {
    if (!upload_) return;
    upload_.reset();
    const bool fresh = uploadNew_;
    save_.Empty();
    save_.Close();
    if (fresh) {
      try {
        c_.api.Files().DeleteMessage(uploadId_);
      } catch (const std::exception& e) {
        Log(std::string("Web console: an abandoned upload stays: ") + e.what());
      }
    }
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

  // The WAV being sent.
  http::response<http::buffer_body> wres_;
  std::optional<http::response_serializer<http::buffer_body>> wsr_;
  platform::TFileHandle waveFile_;
  std::string waveHead_;
  uint64_t waveData_ = 0;
  uint64_t from_ = 0, last_ = 0;

  // The upload being received.
  std::optional<admin::TUploadStream> upload_;
  TSaveTarget save_;
  uint32_t uploadId_ = 0;
  std::string uploadPath_;
  bool uploadNew_ = false;
  std::vector<uint8_t> converted_;

  bool writing_ = false;
  bool checking_ = false;  // a password check or a call on the worker holds the connection
  bool linger_ = false;
  bool closed_ = false;
};

}  // namespace

void TWebConsole::Impl::Open() {
  net::ip::address address = net::ip::address_v4::any();
  if (!cfg.ip.empty()) address = net::ip::make_address(cfg.ip);
  if (cfg.Tls()) {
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
  } else if (ssl) {
    std::make_shared<TConn<true>>(*this, std::move(socket), peer)->Start();
  } else {
    std::make_shared<TConn<false>>(*this, std::move(socket), peer)->Start();
  }
}

// Full: the oldest connection without a session of the peer that holds the
// most goes, so that many peers together cannot keep a new one out either.
bool TWebConsole::Impl::MakeRoom() {
  TConsoleConnection* victim = nullptr;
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
    for (auto* s : std::set<TConsoleConnection*>(conns)) s->Shutdown();
  }, connections, kStopGrace);
  if (ran) Log("Web console stopped");
}

TWebConsole::TWebConsole(const TConsoleConfig& config, const TConsoleApi::TParts& parts)
    : impl_(std::make_unique<Impl>(config, parts)) {
  impl_->Open();
}

TWebConsole::~TWebConsole() = default;

void TWebConsole::Stop() { impl_->Stop(); }
int32_t TWebConsole::Port() const { return impl_->port; }

}  // namespace fsrv
