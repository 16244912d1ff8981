// TConsoleAuth: the console's users, log-ins and sessions.
//
// A session is a random 256-bit identifier (the cookie) and a random token
// that only the page that logged in holds and sends in X-Console-Token with
// every call: a cookie reaches any port of its host, and another site's form
// carries it too, so it admits nothing alone. Sessions end after
// SessionIdle seconds without a request, or at log-out.
//
// Threading: every member may be called from any thread (one lock; the slow
// password check runs outside it).
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace fsrv {

class TConsoleAuth {
 public:
  using Clock = std::chrono::steady_clock;
  struct TSession {
    std::string id;  // the cookie value
    std::string user;
    std::string token;
  };

  TConsoleAuth(std::map<std::string, std::string> users, std::chrono::seconds idle);

  // Checks the password against the user's hash (slow by design: call it off
  // the I/O thread). A session on success.
  std::optional<TSession> LogIn(const std::string& user, const std::string& password, Clock::time_point now);
  // The live session of a cookie value, its idle time restarted.
  std::optional<TSession> Find(const std::string& id, Clock::time_point now);
  void LogOut(const std::string& id);

  // The hash string for a configuration line; throws Exception when the
  // library cannot make one.
  static std::string HashPassword(const std::string& password);
  // The name of the session cookie.
  static constexpr const char* kCookie = "fs_console";

 private:
  struct TLive {
    TSession session;
    Clock::time_point last;
  };
  void Expire(Clock::time_point now);

  const std::map<std::string, std::string> users_;
  const Clock::duration idle_;
  std::mutex lock_;
  std::unordered_map<std::string, TLive> sessions_;
};

}  // namespace fsrv
