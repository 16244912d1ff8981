// TOscarClient: one ICQ account on an OSCAR server: the MD5 login at the
// login server, the session at the BOS server it redirects to, messages in
// and out, offline messages, authorisation answers, status packets and
// keep-alives, optionally through an HTTP CONNECT proxy.
//
// Threading: the client owns one network thread (its own I/O context); all
// events are called on it, one at a time. The operations may be called from
// any thread: they hand their work to the network thread and return at once
// (Login and Logoff complete through the events). The destructor ends the
// session without events and joins the thread.
//
// Retries: consecutive failed attempts (since the last successful login)
// wait before connecting, doubling from RetryBase up to RetryMax, so a
// login server that stays down costs neither CPU nor log lines.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace fsrv::oscar {

struct TOscarClientSettings {
  std::string server;
  int port = 5190;
  std::string uin;  // screen name
  std::string password;
  // HTTP CONNECT proxy (empty host: none); host names are resolved by it.
  std::string proxyHost;
  int proxyPort = 3128;
  bool proxyAuth = false;
  std::string proxyUser;
  std::string proxyPass;

  std::chrono::milliseconds keepAlive{std::chrono::seconds(60)};
  std::chrono::milliseconds loginTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds retryBase{std::chrono::seconds(1)};
  std::chrono::milliseconds retryMax{std::chrono::seconds(60)};
};

struct TOscarClientEvents {
  std::function<void()> onLogin;
  std::function<void()> onLogoff;
  std::function<void(const std::string& error)> onConnectionFailed;
  std::function<void(const std::string& error)> onError;
  // Texts are Windows-1251; `sent` is the time an offline message carries,
  // or the time it arrived when the date it carries is impossible.
  std::function<void(const std::string& from, const std::string& text)> onMessage;
  std::function<void(const std::string& from, const std::string& text, std::chrono::system_clock::time_point sent)>
      onOfflineMessage;
  std::function<void(const std::string& from, const std::string& reason)> onAuthRequest;
  // The events of every byte read so far have run and the client waits for
  // more: the end of a burst, for an owner that batches work over one.
  std::function<void()> onReadDone;
};

class TOscarClient {
 public:
  enum class State { Offline, Connecting, Online };

  TOscarClient(TOscarClientSettings settings, TOscarClientEvents events);
  ~TOscarClient();
  TOscarClient(const TOscarClient&) = delete;
  TOscarClient& operator=(const TOscarClient&) = delete;

  // Ends the session without events and joins the thread; events already
  // under way still run first, so an owner whose handlers use the client
  // stops it before it lets the client go. Idempotent; the destructor stops.
  void Stop();

  // Starts a login unless one runs or the session is up.
  void Login();
  // Ends the session (or a login under way) and reports the logoff.
  void Logoff();
  State GetState() const;
  bool LoggedIn() const { return GetState() == State::Online; }

  // False when not logged in; throws when the message cannot be framed.
  [[nodiscard]] bool SendText(const std::string& to, const std::string& text1251);
  void RequestOfflineMessages();
  // Note in Windows-1251; sent only while logged in.
  void SetExtendedStatus(const std::string& note1251, const std::string& mood);
  void Authorize(const std::string& to, bool grant);

  std::string LastError() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fsrv::oscar
