// POP3 and IMAP4 sessions over libcurl for the incoming mailboxes.
//
// One session is one easy handle and so one connection, kept across the
// commands of one check; destroying the session ends the dialogue (POP3 QUIT,
// which applies the DELE marks; IMAP LOGOUT). A session belongs to the thread
// that uses it.
//
// Errors: a command the server refuses throws EMailRefused; anything that
// leaves the session unusable (connect, log-in, TLS, time-out, a dropped
// connection) throws EMailConnection. Both carry the library's text.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "mail/mail_config.h"

namespace fsrv {

class EMailRefused : public Exception {
 public:
  using Exception::Exception;
};
class EMailConnection : public Exception {
 public:
  using Exception::Exception;
};

// The libcurl CURLOPT_USE_SSL level of a connection protected by `tls`: a
// password never goes out in clear unless TLS=none says so, so with
// credentials tlAuto requires STARTTLS and fails where it is not offered (a
// server, or a man in the middle, that hides it).
long CurlUseSsl(TMailTls tls, bool credentials);

// Ends the sessions of a check from another thread, so that a stop does not
// wait for a server that answers slowly or not at all: Stop shuts down every
// connection the sessions opened (their commands fail as a dropped
// connection) and makes new ones fail until Resume. Thread-safe; it outlives
// the sessions that use it.
class TMailStop {
 public:
  void Stop();
  void Resume();
  bool Stopped() const;

  // For the sessions: a socket opened (false, and nothing kept, once
  // stopped) and one about to be closed.
  bool Opened(int fd);
  void Closing(int fd);

 private:
  mutable std::mutex lock_;
  bool stopped_ = false;
  std::vector<int> open_;
};

struct TMailServer : TMailLogin {
  std::string Host;
  int32_t Port = 0;
  // Bounds for a server that stops answering.
  int32_t ConnectTimeoutSec = 15;
  int32_t StallTimeoutSec = 60;
  // Messages one check takes at most, whatever count the server announces.
  int32_t MaxMailsPerCheck = 1000;
  // Borrowed; none: nothing ends a session early.
  TMailStop* Stop = nullptr;
};

class TMailSession {
 public:
  TMailSession(const TMailServer& server, bool imap);
  ~TMailSession();
  TMailSession(const TMailSession&) = delete;
  TMailSession& operator=(const TMailSession&) = delete;

 protected:
  // Runs one request on `path` (below the server URL); `custom` is a custom
  // command or empty; the body goes to `body` unless `noBody`. Server lines
  // are kept in headers_.
  void Perform(const std::string& path, const std::string& custom, bool noBody, std::string* body);
  std::string headers_;

 private:
  void Setup();
  struct THandle;
  std::unique_ptr<THandle> h_;
  std::string base_;
  TMailServer server_;
  TMailTls tls_;
};

class TPop3Session : public TMailSession {
 public:
  explicit TPop3Session(const TMailServer& server) : TMailSession(server, false) {}
  // Connects and logs in when needed; the number of waiting messages.
  int32_t Stat();
  // Message n (from 1) as the server holds it.
  void Retrieve(int32_t n, std::string& mail);
  void MarkDeleted(int32_t n);
};

class TImapSession : public TMailSession {
 public:
  explicit TImapSession(const TMailServer& server) : TMailSession(server, true) {}
  void Login();
  // Selects the mailbox (its name as the server spells it); the message count.
  int32_t Select(const std::string& mailbox);
  // For messages 1..count of the selected mailbox: whether each carries \Deleted.
  std::vector<bool> DeletedFlags(int32_t count);
  void Retrieve(int32_t n, std::string& mail);
  void MarkDeleted(int32_t n);
  void Expunge();

 private:
  std::string mailboxPath_;
};

}  // namespace fsrv
