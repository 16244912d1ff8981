// The inside of TWebConsole, shared by web_console.cpp (listening, room for
// new peers, the stop) and the sessions (console_session.h), which are
// compiled apart.
//
// Private to the console: nothing outside console/ includes it.
#pragma once
// Boost 1.74 under C++20 needs <utility> before Asio.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_api.h"
#include "console/console_auth.h"
#include "console/console_config.h"
#include "console/login_gate.h"
#include "console/web_console.h"
#include "http/beast_listener.h"

namespace fsrv {

namespace console_detail {

// A line of the console's own log.
void Log(const std::string& text);
// A caller's text in a log line: one line, in the log's code page, bounded.
std::string Logged(std::string text);
// The value of one cookie in a Cookie header.
std::string CookieValue(std::string_view header, std::string_view name);
// Compares in a time that does not depend on where the texts differ.
bool SameText(const std::string& a, const std::string& b);
// The path split at '/': "/api/messages/7/wav" -> {"api","messages","7","wav"}.
std::vector<std::string> Segments(const std::string& path);

// What the console knows of each connection, to make room for a new peer.
class TConsoleConnection : public TListenerConnection {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TConsoleConnection(std::string peer) : peer_(std::move(peer)) {}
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

}  // namespace console_detail

struct TWebConsole::Impl {
  Impl(const TConsoleConfig& c, const TConsoleApi::TParts& p)
      : cfg(c), api(p), auth(c.users, std::chrono::seconds(c.sessionIdle)) {}
  ~Impl() { Stop(); }

  void Open();
  void OnAccept(boost::asio::ip::tcp::socket socket, const std::string& peer);
  bool MakeRoom();
  void Stop();

  const TConsoleConfig cfg;
  TConsoleApi api;
  TConsoleAuth auth;
  int32_t port = 0;
  std::string scheme;

  // Touched on the I/O thread only.
  std::set<console_detail::TConsoleConnection*> conns;
  TPeerConnections hosts;
  TRefusalThrottle refusals;
  TLoginGate gate;
  std::atomic<int> connections{0};

  // Declared after what the connections use: pending handlers (and the
  // connections they keep) die with the context.
  std::unique_ptr<boost::asio::ssl::context> ssl;
  TBeastListener listener;

  // Password checks: one lane for addresses that have logged in before, one
  // for strangers, so a flood of strangers' guesses does not queue them.
  // After the listener: a task that never ran lets its connection go while
  // the connection's context is still there.
  boost::asio::thread_pool knownChecks{1};
  boost::asio::thread_pool strangerChecks{1};
  boost::asio::thread_pool work{1};  // calls that read files
};

namespace console_detail {

// A new session on an accepted socket, over TLS when the console has it (I/O thread).
void StartSession(TWebConsole::Impl& console, boost::asio::ip::tcp::socket socket, const std::string& peer);

}  // namespace console_detail

}  // namespace fsrv
