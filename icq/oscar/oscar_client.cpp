#include "icq/oscar/oscar_client.h"

#include <utility>  // before Asio (Boost 1.74 under C++20)

#include <boost/asio.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "common/error.h"
#include "icq/oscar/oscar_codec.h"
#include "platform/code_page.h"

namespace fsrv::oscar {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// A failure with the text the owner sees.
struct Failure : Exception {
  // `refused` marks a login the server itself turned down; Session then calls onError besides
  // onConnectionFailed.
  explicit Failure(const std::string& text, bool refused = false) : Exception(text), refused(refused) {}
  bool refused;
};

// A login overtaken by a logoff, a close or a newer login: it ends quietly.
struct Superseded : std::exception {
  const char* what() const noexcept override { return "superseded"; }
};

// Four characters for every three bytes begun, plus one for the zero EVP_EncodeBlock appends. Five
// bytes need 4 * 2 + 1 = 9, and the resize then drops the zero, leaving 8.
std::string Base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// snprintf cuts the result to the buffer, 511 bytes here, so a very long host name shortens the
// message.
std::string Printf(const char* fmt, const std::string& a, int b) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, a.c_str(), b);
  return buf;
}
std::string Printf(const char* fmt, int v) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// A text from the network fit for one log line: control characters become
// '?', and it is cut at 100 bytes.
std::string Printable(const std::string& text) {
  std::string out = text.substr(0, 100);
  for (char& c : out)
    if (uint8_t(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// The families announced to the BOS server, with their versions.
constexpr std::array<std::pair<uint16_t, uint16_t>, 6> kFamilies{{
    {snac::kGeneric, 4}, {snac::kSsi, 4}, {0x0002, 1}, {0x0003, 1}, {snac::kIcqMeta, 1}, {snac::kIcbm, 1}}};

}  // namespace

struct TOscarClient::Impl {
  Impl(TOscarClientSettings settings, TOscarClientEvents events) : s(std::move(settings)), ev(std::move(events)) {
    std::random_device rd;
    rng.seed(rd());
    seq = uint16_t(rng());
    thread = std::thread([this] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          // A failed handler must not end the thread the other work runs on.
        }
      }
    });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  const TOscarClientSettings s;
  const TOscarClientEvents ev;
  std::atomic<State> state{State::Offline};
  mutable std::mutex errorLock;
  std::string lastError;

  // Network thread only.
  std::mt19937 rng;
  std::shared_ptr<tcp::socket> sock;
  tcp::resolver resolver{io};
  TFlapReader reader;
  std::deque<std::shared_ptr<Bytes>> outbox;
  // True while a write is in flight. Asio allows one async_write on a socket at a time, so further
  // frames wait in the outbox.
  bool writing = false;
  bool closeAfterWrite = false;
  // One number per FLAP frame, whatever its channel; it wraps from 65535 to 0.
  uint16_t seq = 0;
  uint32_t requestId = 1;
  uint16_t metaSeq = 1;
  // The number of the current login. A coroutine keeps the value it started with and compares it
  // after waiting; a difference means its session is over.
  uint64_t gen = 0;
  bool closing = false;
  bool timedOut = false;
  // Failed logins in a row, from which RetryDelay works out the wait; reaching Online sets it back
  // to 0.
  int failures = 0;
  asio::steady_timer waitTimer{io}, loginTimer{io}, keepTimer{io};
  std::array<uint8_t, 8192> buf{};
  std::thread thread;

  template <class F>
  void Fire(const F& f) {
    // An exception let through would unwind into the session's read loop and end a working
    // connection.
    try {
      f();
    } catch (...) {
      // The owner's handlers report their own failures.
    }
  }

  void SetError(const std::string& e) {
    std::lock_guard<std::mutex> g(errorLock);
    lastError = e;
  }

  // --- Writing -------------------------------------------------------------

  void Send(Bytes frame) {
    // Without a connection the frame is dropped, not kept for the next login.
    if (!sock) return;
    outbox.push_back(std::make_shared<Bytes>(std::move(frame)));
    if (!writing) WriteNext();
  }
  void WriteNext() {
    if (outbox.empty()) {
      writing = false;
      // DoLogoff's deferred close: the queue is empty, so the sign-off frame has been written.
      if (closeAfterWrite) DropSocket();
      return;
    }
    writing = true;
    // The handler captures both: async_write needs the bytes to stay in place until it completes,
    // even if DropSocket clears the queue meanwhile.
    auto socket = sock;
    auto frame = outbox.front();
    asio::async_write(*socket, asio::buffer(*frame), [this, socket, frame](boost::system::error_code ec, size_t) {
      // By now the queue may belong to a new connection, and popping would lose one of its frames.
      if (socket != sock) return;  // an earlier connection
      if (ec) {  // the reader notices the broken connection
        outbox.clear();
        writing = false;
        return;
      }
      outbox.pop_front();
      WriteNext();
    });
  }
  void SendFlap(uint8_t channel, const Bytes& payload) { Send(BuildFlap(channel, seq++, payload)); }
  void SendSnac(uint16_t family, uint16_t subtype, const Bytes& data) {
    SendFlap(chSnac, BuildSnac(family, subtype, 0, requestId++, data));
  }

  // Also resets the write state, so that the next connection starts with an empty queue. The
  // error_code overloads keep a failed shutdown or close of a broken socket from throwing.
  void DropSocket() {
    closeAfterWrite = false;
    outbox.clear();
    writing = false;
    if (sock) {
      boost::system::error_code ec;
      sock->shutdown(tcp::socket::shutdown_both, ec);
      sock->close(ec);
    }
    sock.reset();
  }

  // Cancelled waits resume their coroutines with an error. Both callers raise `gen` beforehand, so
  // Session takes that error for a log-off and reports nothing.
  void StopTimers() {
    waitTimer.cancel();
    loginTimer.cancel();
    keepTimer.cancel();
    resolver.cancel();
  }

  // --- Reading -------------------------------------------------------------

  // The connection and the reader belong to the newest login only; a
  // completion may already be queued when a logoff or close drops them.
  void CheckCurrent(uint64_t g) const {
    if (g != gen || !sock) throw Superseded();
  }

  awaitable<TFlap> ReadFlap(uint64_t g) {
    for (;;) {
      CheckCurrent(g);
      if (auto f = reader.Next()) co_return std::move(*f);
      if (reader.Broken()) throw Failure("Нарушен формат данных сервера ICQ");
      Fire([&] {
        if (ev.onReadDone) ev.onReadDone();
      });
      const size_t n = co_await sock->async_read_some(asio::buffer(buf), use_awaitable);
      CheckCurrent(g);
      reader.Feed(buf.data(), n);
    }
  }

  [[noreturn]] void ServerClosed(const TFlap& f) {
    const TTlvList tlvs = ParseTlvs(f.payload);
    uint16_t code = 0;
    if (const TTlv* t = FindTlv(tlvs, 0x0009)) code = TOscarReader(t->value).U16();
    if (const TTlv* t = FindTlv(tlvs, tlv::kErrorCode)) code = TOscarReader(t->value).U16();
    throw Failure(Printf("Сервер ICQ закрыл соединение (код %d)", code));
  }

  // The next SNAC of a family and subtype; others are handled on the way.
  awaitable<TSnac> ReadSnac(uint64_t g, uint16_t family, uint16_t subtype) {
    for (;;) {
      TFlap f = co_await ReadFlap(g);
      if (f.channel == chSignoff) ServerClosed(f);
      if (f.channel != chSnac) continue;
      auto snac = ParseSnac(f.payload);
      if (!snac) continue;
      if (snac->family == family && snac->subtype == subtype) co_return std::move(*snac);
      Dispatch(*snac);
    }
  }

  // --- Connecting ----------------------------------------------------------

  awaitable<void> Connect(uint64_t g, const std::string& host, int port) {
    DropSocket();
    reader = TFlapReader();
    sock = std::make_shared<tcp::socket>(io);
    auto socket = sock;
    const bool proxy = !s.proxyHost.empty();
    const std::string where = proxy ? s.proxyHost : host;
    const int wherePort = proxy ? s.proxyPort : port;
    try {
      auto endpoints = co_await resolver.async_resolve(where, std::to_string(wherePort), use_awaitable);
      co_await asio::async_connect(*socket, endpoints, use_awaitable);
    } catch (const boost::system::system_error& e) {
      throw Failure(Printf("Нет связи с сервером %s:%d: ", where, wherePort) + e.code().message());
    }
    if (proxy) co_await ProxyConnect(g, socket, host, port);
  }

  // Asks the proxy for a tunnel to the target and returns once it answers 200; from then on the
  // socket carries the ICQ server's bytes.
  awaitable<void> ProxyConnect(uint64_t g, std::shared_ptr<tcp::socket> socket, const std::string& host, int port) {
    const std::string target = HostPortText(host, port);
    // Nothing may end the request line early.
    if (std::any_of(target.begin(), target.end(), [](char c) { return uint8_t(c) <= 0x20 || c == 0x7F; }))
      throw Failure("Неверный адрес сервера ICQ: " + Printable(target));
    std::string request = "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n";
    if (s.proxyAuth) request += "Proxy-Authorization: Basic " + Base64(s.proxyUser + ":" + s.proxyPass) + "\r\n";
    request += "\r\n";
    co_await asio::async_write(*socket, asio::buffer(request), use_awaitable);
    std::string head;
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      // Tested before each read of up to 8192 bytes, so the answer held can reach 16384 + 8192 =
      // 24576 bytes.
      if (head.size() > 16384) throw Failure("Слишком длинный ответ прокси-сервера");
      const size_t n = co_await socket->async_read_some(asio::buffer(buf), use_awaitable);
      head.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    // In "HTTP/1.0 200 OK" the first blank is at 8, and the three characters from 9 on must be
    // "200"; the wording after them does not matter.
    const std::string status = head.substr(0, head.find("\r\n"));
    const auto sp = status.find(' ');
    if (status.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos || status.compare(sp + 1, 3, "200") != 0)
      throw Failure("Прокси-сервер отказал в соединении: " + status.substr(0, 200));
    // The last read may have run past the blank line. Those bytes are the server's first frames
    // and go to the reader, or its hello would be lost.
    const std::string rest = head.substr(end + 4);
    CheckCurrent(g);
    reader.Feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  }

  // --- The session ---------------------------------------------------------

  void StartLogin() {
    // Ignored while a login is under way or online. The state changes here, before the coroutine
    // runs, so a second Login finds it taken.
    if (closing || state != State::Offline) return;
    state = State::Connecting;
    const uint64_t g = ++gen;
    asio::co_spawn(io, Session(g), asio::detached);
  }

  // No wait without failures, then the base, doubled for each further failure up to the limit.
  // With a base of 5 s and a limit of 60 s the waits are 5, 10, 20, 40 and 60 s.
  std::chrono::milliseconds RetryDelay() const {
    if (failures <= 0) return std::chrono::milliseconds(0);
    auto d = s.retryBase;
    for (int i = 1; i < failures && d < s.retryMax; ++i) d *= 2;
    return std::min(d, s.retryMax);
  }

  awaitable<void> Session(uint64_t g) {
    // How the session ended: its text, and whether the server refused the login.
    std::string text;
    bool refused = false;
    try {
      if (g != gen || closing) co_return;  // superseded before it started
      if (auto delay = RetryDelay(); delay.count() > 0) {
        waitTimer.expires_after(delay);
        co_await waitTimer.async_wait(use_awaitable);
      }
      if (g != gen) co_return;
      timedOut = false;
      loginTimer.expires_after(s.loginTimeout);
      loginTimer.async_wait([this, g](boost::system::error_code ec) {
        if (ec || g != gen || state != State::Connecting) return;
        timedOut = true;
        if (sock) {
          boost::system::error_code ignored;
          sock->close(ignored);
        }
      });
      co_await LoginServer(g);
      if (g != gen) co_return;
      loginTimer.cancel();
      failures = 0;
      state = State::Online;
      Fire([&] {
        if (ev.onLogin) ev.onLogin();
      });
      asio::co_spawn(io, KeepAlive(g), asio::detached);
      for (;;) {
        TFlap f = co_await ReadFlap(g);
        if (f.channel == chSignoff) ServerClosed(f);
        if (f.channel != chSnac) continue;
        if (auto snac = ParseSnac(f.payload)) Dispatch(*snac);
      }
    } catch (const Failure& e) {
      text = e.what();
      refused = e.refused;
    } catch (const boost::system::system_error& e) {
      text = "Соединение с сервером ICQ разорвано: " + e.code().message();
    } catch (const std::exception& e) {
      text = e.what();
    }
    // Only an exception leaves the session's loop.
    if (g != gen || closing) co_return;  // logged off or closed meanwhile
    if (timedOut) text = "Истекло время ожидания входа на сервер ICQ";
    const bool wasOnline = state == State::Online;
    ++gen;
    state = State::Offline;
    if (!wasOnline) ++failures;
    loginTimer.cancel();
    keepTimer.cancel();
    DropSocket();
    SetError(text);
    if (refused)
      Fire([&] {
        if (ev.onError) ev.onError(text);
      });
    Fire([&] {
      if (ev.onConnectionFailed) ev.onConnectionFailed(text);
    });
  }

  awaitable<void> LoginServer(uint64_t g) {
    co_await Connect(g, s.server, s.port);
    TFlap hello = co_await ReadFlap(g);
    if (hello.channel != chSignon) throw Failure("Неожиданный ответ сервера ICQ");
    SendFlap(chSignon, TOscarWriter().U32(kProtocolVersion).Take());
    SendSnac(snac::kAuth, snac::kKeyRequest, BuildKeyRequest(s.uin));
    TSnac keyReply = co_await ReadSnac(g, snac::kAuth, snac::kKeyReply);
    auto key = ParseKeyReply(keyReply.data);
    if (!key) throw Failure("Неверный ответ сервера ICQ на запрос ключа");
    SendSnac(snac::kAuth, snac::kLoginRequest, BuildLoginRequest(s.uin, PasswordHash(*key, s.password)));
    TSnac loginReply = co_await ReadSnac(g, snac::kAuth, snac::kLoginReply);
    auto reply = ParseLoginReply(loginReply.data);
    if (!reply) throw Failure("Неверный ответ сервера ICQ на запрос входа");
    if (reply->errorCode) throw Failure(Printf("Сервер ICQ отказал во входе (код %d)", reply->errorCode), true);

    const auto bos = ParseBosAddress(reply->bosAddress, s.port);
    if (!bos) throw Failure("Неверный адрес сервера ICQ: " + Printable(reply->bosAddress));
    co_await Connect(g, bos->host, bos->port);
    TFlap bosHello = co_await ReadFlap(g);
    if (bosHello.channel != chSignon) throw Failure("Неожиданный ответ сервера ICQ");
    SendFlap(chSignon, BuildCookieSignon(reply->cookie));
    co_await ReadSnac(g, snac::kGeneric, snac::kServerFamilies);
    TOscarWriter versions;
    for (auto [family, version] : kFamilies) versions.U16(family).U16(version);
    SendSnac(snac::kGeneric, snac::kFamilyVersions, versions.Take());
    co_await ReadSnac(g, snac::kGeneric, snac::kFamilyVersionsAck);
    SendSnac(snac::kGeneric, snac::kRateRequest, {});
    TSnac rates = co_await ReadSnac(g, snac::kGeneric, snac::kRateInfo);
    // Acknowledge every rate class the server announced (at most 32).
    TOscarReader rr(rates.data);
    const uint16_t classes = std::min<uint16_t>(rr.U16(), 32);
    TOscarWriter ack;
    for (uint16_t c = 1; c <= classes; ++c) ack.U16(c);
    SendSnac(snac::kGeneric, snac::kRateAck, ack.Take());
    SendSnac(snac::kIcbm, snac::kIcbmSetParams,
             TOscarWriter().U16(0).U32(0x0000000B).U16(8000).U16(999).U16(999).U32(0).Take());
    SendSnac(snac::kGeneric, snac::kSetStatus, BuildOnlineStatus(0));
    TOscarWriter ready;
    for (auto [family, version] : kFamilies) ready.U16(family).U16(version).U16(0x0110).U16(0x164F);
    SendSnac(snac::kGeneric, snac::kClientReady, ready.Take());
  }

  awaitable<void> KeepAlive(uint64_t g) {
    try {
      // A logoff or close may run before this starts: it cancelled no wait then.
      for (;;) {
        if (g != gen || state != State::Online) co_return;
        keepTimer.expires_after(s.keepAlive);
        co_await keepTimer.async_wait(use_awaitable);
        if (g != gen || state != State::Online) co_return;
        SendFlap(chKeepAlive, {});
      }
    } catch (...) {
      // cancelled: the session ended
    }
  }

  void Dispatch(const TSnac& snac) {
    if (snac.family == snac::kIcbm && snac.subtype == snac::kIcbmReceive) {
      auto in = ParseIcbm(snac.data);
      if (!in) return;
      if (in->kind == TIncoming::AuthRequest)
        Fire([&] {
          if (ev.onAuthRequest) ev.onAuthRequest(in->from, in->text);
        });
      else
        Fire([&] {
          if (ev.onMessage) ev.onMessage(in->from, in->text);
        });
    } else if (snac.family == snac::kSsi && snac.subtype == snac::kAuthRequest) {
      if (auto in = ParseAuthRequest(snac.data))
        Fire([&] {
          if (ev.onAuthRequest) ev.onAuthRequest(in->from, in->text);
        });
    } else if (snac.family == snac::kIcqMeta && snac.subtype == snac::kMetaReply) {
      auto m = ParseMetaReply(snac.data);
      if (!m) return;
      if (m->type == kMetaOfflineDone) {
        // Everything kept has arrived: the server may forget it.
        SendSnac(snac::kIcqMeta, snac::kMetaRequest, BuildMetaRequest(Owner(), kMetaOfflineDelete, metaSeq++));
      } else if (m->type == kMetaOfflineMessage) {
        const std::string from = std::to_string(m->from);
        if (m->msgType == kMsgAuthRequest) {
          const std::string reason = m->text.substr(m->text.rfind('\xFE') == std::string::npos ? 0 : m->text.rfind('\xFE') + 1);
          Fire([&] {
            if (ev.onAuthRequest) ev.onAuthRequest(from, reason);
          });
          return;
        }
        // A date that cannot be is no reason to lose the message.
        const auto sent = OfflineTime(*m).value_or(std::chrono::system_clock::now());
        const std::string text = RtfToPlain(m->text);
        Fire([&] {
          if (ev.onOfflineMessage) ev.onOfflineMessage(from, text, sent);
        });
      }
    }
  }

  uint32_t Owner() const { return uint32_t(std::strtoul(s.uin.c_str(), nullptr, 10)); }

  // Does nothing when already offline, so onLogoff comes once per session ended this way.
  void DoLogoff() {
    if (state == State::Offline) return;
    const bool wasOnline = state == State::Online;
    // Raised before the timers are cancelled, so that the woken session ends quietly instead of
    // reporting a failure.
    ++gen;
    state = State::Offline;
    StopTimers();
    if (wasOnline && sock) {
      // The sign-off goes behind frames already queued, and WriteNext closes the socket once they
      // are out. A login still under way has nothing to sign off from and is dropped at once.
      closeAfterWrite = true;
      SendFlap(chSignoff, {});
    } else {
      DropSocket();
    }
    Fire([&] {
      if (ev.onLogoff) ev.onLogoff();
    });
  }

  // The final end: no sign-off frame and no onLogoff, and `closing` stays set, so work still
  // queued through Post does nothing.
  void Close() {
    closing = true;
    ++gen;
    state = State::Offline;
    StopTimers();
    DropSocket();
  }

  template <class F>
  void Post(F f) {
    asio::post(io, [this, f = std::move(f)] {
      // Tested when the work runs, not when it is posted, because Close may come in between.
      if (!closing) f();
    });
  }
};

TOscarClient::TOscarClient(TOscarClientSettings settings, TOscarClientEvents events)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(events))) {}

TOscarClient::~TOscarClient() { Stop(); }

// Close is queued first, then the guard is released, so run() can return when the cancelled
// operations have drained. A second call finds the thread joined and returns. It must not be
// called from an event handler, which runs on the very thread being joined.
void TOscarClient::Stop() {
  if (!impl_->thread.joinable()) return;
  // The plain pointer holds because the thread is joined before impl_ can be destroyed.
  asio::post(impl_->io, [impl = impl_.get()] { impl->Close(); });
  impl_->work.reset();
  impl_->thread.join();
}

TOscarClient::State TOscarClient::GetState() const { return impl_->state.load(); }

// Returns at once; the outcome comes through onLogin or onConnectionFailed.
void TOscarClient::Login() {
  impl_->Post([impl = impl_.get()] { impl->StartLogin(); });
}

void TOscarClient::Logoff() {
  impl_->Post([impl = impl_.get()] { impl->DoLogoff(); });
}

// True says that the client was online and the text was queued. The state is tested again on the
// network thread, and a text whose session has ended by then is dropped.
bool TOscarClient::SendText(const std::string& to, const std::string& text1251) {
  if (!LoggedIn()) return false;
  Bytes cookie(8);
  {
    // A generator of its own, because Impl's rng belongs to the network thread and this runs on
    // the caller's.
    std::random_device rd;
    for (auto& b : cookie) b = uint8_t(rd());
  }
  Bytes data = BuildIcbmText(cookie, to, text1251);
  impl_->Post([impl = impl_.get(), data = std::move(data)] {
    if (impl->state == State::Online) impl->SendSnac(snac::kIcbm, snac::kIcbmSend, data);
  });
  return true;
}

// The answers arrive in Dispatch: each kept message goes to onOfflineMessage or onAuthRequest, and
// the closing notice makes it ask the server to delete them.
void TOscarClient::RequestOfflineMessages() {
  impl_->Post([impl = impl_.get()] {
    if (impl->state == State::Online)
      impl->SendSnac(snac::kIcqMeta, snac::kMetaRequest,
                     BuildMetaRequest(impl->Owner(), kMetaOfflineRequest, impl->metaSeq++));
  });
}

// The note is converted from Windows-1251 to UTF-8 on the caller's thread. The packet takes the
// next FLAP sequence number but leaves requestId alone.
void TOscarClient::SetExtendedStatus(const std::string& note1251, const std::string& mood) {
  Bytes data = BuildExtendedStatus(platform::Win1251ToUtf8(note1251), mood);
  impl_->Post([impl = impl_.get(), data = std::move(data)] {
    // The request identifier is fixed for this packet.
    if (impl->state == State::Online)
      impl->SendFlap(chSnac, BuildSnac(snac::kGeneric, snac::kSetStatus, 0, 0x1E, data));
  });
}

void TOscarClient::Authorize(const std::string& to, bool grant) {
  Bytes data = BuildAuthReply(to, grant, "");
  impl_->Post([impl = impl_.get(), data = std::move(data)] {
    if (impl->state == State::Online) impl->SendSnac(snac::kSsi, snac::kAuthReply, data);
  });
}

// Returns a copy made under the lock. The text stays until the next failure replaces it; a
// successful login does not clear it.
std::string TOscarClient::LastError() const {
  std::lock_guard<std::mutex> g(impl_->errorLock);
  return impl_->lastError;
}

}  // namespace fsrv::oscar
