// The inside of THTTPServerAgent, shared by http_server_agent.cpp (listening,
// limits, the kernels' watch, the stop) and the sessions
// (http_server_session.h), compiled apart.
//
// Private to the HTTP gateway: nothing outside http/ includes it.
#pragma once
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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "common/error.h"
#include "store/file_manager.h"
#include "http/beast_listener.h"
#include "http/http_exchange.h"
#include "http/http_msg_holder.h"
#include "http/http_server_agent.h"
#include "log/log.h"
#include "platform/code_page.h"
#include "platform/ini.h"
#include "transport/allow_list.h"


namespace fsrv {

namespace http_detail {

inline constexpr char kTag[] = "http-server";
inline constexpr char kTextPlain[] = "text/plain; charset=windows-1251";
inline constexpr auto kWriteTimeOut = std::chrono::seconds(10);
inline constexpr auto kStopGrace = std::chrono::seconds(3);
// How often held requests look for a kernel still there to answer them.
inline constexpr auto kKernelWatch = std::chrono::milliseconds(200);

// A session holding a request, told when no kernel is left to answer it,
// and otherwise now and then that it is still held.
class THeldSession {
 public:
  virtual void NoKernel() = 0;
  virtual void StillHeld() = 0;

 protected:
  ~THeldSession() = default;
};

}  // namespace http_detail

struct THTTPServerAgent::Impl {
  Impl(const THTTPServerConfig& c, THttpServerMSGHolder& h, TFileManager& f)
      : cfg(c), holder(h), files(f), templates(c.templates) {}
  ~Impl() { Stop(); }

  void Log(const std::string& text) const { LogWriteTagged(text, http_detail::kTag); }
  void Open();
  void OnAccept(boost::asio::ip::tcp::socket socket, const std::string& peer);
  void Refuse(boost::asio::ip::tcp::socket socket, const std::string& peer, const std::string& why);
  void Stop();
  // While requests are held: checks now and then that a kernel is connected,
  // and answers them when the last one has gone; tells them otherwise that
  // they are still held. I/O thread.
  void WatchKernels();
  // Queues an HTTP notification (code and list) for every kernel. What one
  // pass of the I/O loop queued goes out in one send when the pass is done;
  // `then` learns, after that send, whether its notification went out. A
  // failed send (a kernel that cannot take more, the link stopping) fails
  // every notification of the pass; one too long for a record fails alone.
  // I/O thread.
  void Notify(uint8_t code, const TKeyValueList& list, std::function<void(bool sent)> then);

  const THTTPServerConfig cfg;
  THttpServerMSGHolder& holder;
  TFileManager& files;
  const TFSRequestTemplate templates;
  int32_t port = 0;

  TAllowList allow;
  std::vector<std::string> paths;  // empty: all but the ones not served

  // Touched on the I/O thread only (and after it has ended).
  std::set<TListenerConnection*> sessions;
  std::set<http_detail::THeldSession*> held;
  bool watching = false;
  TPeerConnections hosts;
  TRefusalThrottle refusals;
  std::atomic<int> connections{0};
  THTTPServerStats stats;

  // Declared after what the sessions use: pending handlers (and the sessions
  // they keep) die with the context.
  std::unique_ptr<boost::asio::ssl::context> ssl;
  TBeastListener listener;
  std::optional<boost::asio::steady_timer> kernelWatch;  // on the listener's context

 private:
  void SendNotes();
  // Notify's queue (I/O thread); last, so the sessions its callbacks keep go
  // first, while everything they use is still there.
  std::vector<std::string> notes_;
  std::vector<std::function<void(bool)>> noteThens_;
};

namespace http_detail {

// Callers send parameters in UTF-8 as a rule, log lines are in the server's
// code page: a UTF-8 text is read as such, so the line has one encoding.
std::string LoggedParams(const std::vector<std::string>& params);
// "address:port" of the connection's peer; the address alone when the
// socket no longer says.
std::string CallerOf(const boost::asio::ip::tcp::socket& socket, const std::string& address);

// A new session on an accepted socket, over TLS when the agent has it (I/O thread).
void StartSession(THTTPServerAgent::Impl& agent, boost::asio::ip::tcp::socket socket, const std::string& peer);

}  // namespace http_detail

}  // namespace fsrv
