// TConsoleSession: one connection of the console, plain or over TLS (one
// TAnyStream): reads each request, hands it to the routes (RouteRequest,
// console_api.h) and does what they decide: writes the answer; a
// message's WAV and a held item are streamed (TFileSend), an upload is read
// a chunk at a time into TConsoleUpload. Its parts are compiled apart, each
// with the HTTP operations it needs: reading and log-ins
// (console_session.cpp), answers (console_session_reply.cpp), files
// (console_session_files.cpp), uploads (console_session_upload.cpp).
//
// Lifetime: shared by the handlers it has pending; I/O thread only, but for
// the calls it posts to the console's worker threads, which hand their
// results back to the I/O thread.
#pragma once
// Boost 1.74 under C++20 needs <utility> before Asio.
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "http/any_stream.h"
#include "console/console_upload.h"
#include "console/file_send.h"
#include "console/web_console_impl.h"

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

class TConsoleSession : public TConsoleConnection, public std::enable_shared_from_this<TConsoleSession> {
 public:
  TConsoleSession(TWebConsole::Impl& c, tcp::socket socket, std::string peer);
  ~TConsoleSession() override;

  bool Closed() const override { return closed_; }
  bool Checking() const override { return checking_; }
  void Evict() override { Close(); }

  void Start();

  void Shutdown() override;

 private:
  beast::tcp_stream& Lowest() { return stream_.Lowest(); }

  void Close();

  // ---- reading ----

  void ReadHeader();

  void OnHeader(const error_code& ec);

  // Answers "100 Continue" first when the caller waits for it.
  void Continue(std::function<void()> then);

  // ---- routing: the routes decide, the session does ----

  void Dispatch(const std::string& body);

  void Do(TConsoleAction action, const std::string& body);

  // Calls that read files run on the console's worker, so that the other
  // connections go on meanwhile; the answer comes back to the I/O thread.
  void OffThread(std::function<TApiReply()> call);

  // ---- log-in ----

  void LogIn(const std::string& body);

  void LoggedIn(const std::string& user, const TLoginGate::TVerdict& verdict,
                const std::optional<TConsoleAuth::TSession>& s);

  // A log-in that may not be checked yet: answered at once, and the
  // connection ends, so that waiting guessers hold no room.
  void LogOut();

  void TooSoon(std::chrono::steady_clock::duration wait);
  void Pause(std::chrono::steady_clock::duration wait) { pauseUntil_ = std::chrono::steady_clock::now() + wait; }

  // ---- answers ----

  void Reply(TApiReply r);

  void Written(const error_code& ec);

  // A refusal before the body was read (TListenerConnection::Refuse): the
  // answer, then a linger instead of the next request.
  void Refuse(unsigned status, const std::string& text) { Refuse(ApiError(status, text)); }
  void Refuse(TApiReply r);

  // ---- files: a message as WAV, a held item ----

  void SendWave(const std::string& idText);

  void SendHeld(const std::string& kind, const std::string& key);

  // The file streamed a chunk at a time, with Range.
  void SendFile(TFileSend file);

  void NextChunk();

  // ---- upload ----

  void StartUpload(const std::vector<std::string>& seg);

  void ReadBody();

  // True while the upload wants more; otherwise it is over and answered.
  bool Went(TConsoleUpload::TStep step);

  TWebConsole::Impl& c_;
  TAnyStream stream_;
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
  bool closed_ = false;
};


}  // namespace fsrv::console_detail
