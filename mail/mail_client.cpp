/*
 * Drives POP3 and IMAP dialogues through one libcurl easy handle per session. The constructor
 * chooses scheme and base URL and sets the lasting options, and Perform sets what differs per
 * request, runs it and turns a failure into EMailRefused or EMailConnection. Server lines collect
 * in headers_, from which the commands parse their counts. When a TMailStop is given, the socket
 * callbacks register each descriptor with it, so another thread can cut the connections. In IMAP,
 * Select must come before the other mailbox commands, which build on the path it stores.
 */
#include "mail/mail_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gateway/curl_library.h"
#include "mail/mail_answers.h"

namespace fsrv {

void TMailStop::Stop() {
  std::lock_guard<std::mutex> g(lock_);
  // Set under the lock that Opened takes too: a socket is either already listed and shut down
  // below, or refused when it registers, so none slips through between.
  stopped_ = true;
  // Shut down, not closed: the descriptors stay the sessions' to close.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TMailStop::Resume() {
  std::lock_guard<std::mutex> g(lock_);
  stopped_ = false;
}

bool TMailStop::Stopped() const {
  std::lock_guard<std::mutex> g(lock_);
  return stopped_;
}

// On false the descriptor was not recorded and the caller still has to close it.
bool TMailStop::Opened(int fd) {
  std::lock_guard<std::mutex> g(lock_);
  if (stopped_) return false;
  open_.push_back(fd);
  return true;
}

void TMailStop::Closing(int fd) {
  std::lock_guard<std::mutex> g(lock_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
}

long CurlUseSsl(TMailTls tls, bool credentials) {
  switch (tls) {
    case tlStartTls: return CURLUSESSL_ALL;
    case tlAuto: return credentials ? CURLUSESSL_ALL : CURLUSESSL_TRY;
    case tlImplicit:
    case tlNone: break;
  }
  // An implicit TLS connection is encrypted by its pop3s or imaps scheme from the first byte, so
  // it needs no STARTTLS level.
  return CURLUSESSL_NONE;
}

struct TMailSession::THandle {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  CURLcode last = CURLE_OK;
  ~THandle() {
    // Ends the dialogue: QUIT (POP3, applying DELE) or LOGOUT (IMAP).
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

size_t AppendTo(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Swallows a body nobody asked for; without a callback libcurl would write it to a FILE stream.
// Returning less than the full size would abort the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (!static_cast<TMailStop*>(user)->Opened(fd)) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int CloseSocket(void* user, curl_socket_t fd) {
  // Unlisted before the close: once closed, the number can be reused by another open, and a Stop
  // in between would shut down a foreign descriptor.
  static_cast<TMailStop*>(user)->Closing(fd);
  return ::close(fd);
}

}  // namespace

TMailSession::TMailSession(const TMailServer& server, bool imap) : h_(std::make_unique<THandle>()) {
  InitCurlLibrary();
  h_->curl = curl_easy_init();
  if (!h_->curl) throw EMailConnection("curl_easy_init failed");

  TMailTls tls = server.Tls;
  // Only the standard implicit port switches tlAuto over: IMAP on 993 becomes imaps, while on 143
  // it stays imap and CurlUseSsl decides about STARTTLS.
  if (tls == tlAuto && server.Port == (imap ? 993 : 995)) tls = tlImplicit;
  const char* scheme = imap ? (tls == tlImplicit ? "imaps" : "imap") : (tls == tlImplicit ? "pop3s" : "pop3");
  std::string host = server.Host;
  // An IPv6 literal needs brackets so that its colons are not read as the port separator: ::1
  // becomes [::1].
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  base_ = std::string(scheme) + "://" + host + ":" + std::to_string(server.Port) + "/";

  server_ = server;
  tls_ = tls;
  Setup();
}

void TMailSession::Setup() {
  CURL* c = h_->curl;
  const TMailServer& server = server_;
  const TMailTls tls = tls_;
  // Keeps libcurl from using signals for its time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h_->error);
  curl_easy_setopt(c, CURLOPT_USERNAME, server.UserName.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, server.Password.c_str());
  curl_easy_setopt(c, CURLOPT_USE_SSL, CurlUseSsl(tls, HasCredentials(server)));
  if (!server.TlsVerify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(server.ConnectTimeoutSec));
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(server.StallTimeoutSec));
  // Below one byte per second for StallTimeoutSec the transfer fails. There is no limit on the
  // total time, so a large mail may take long as long as it keeps flowing.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(server.StallTimeoutSec));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, AppendTo);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers_);
  if (server.Stop) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, server.Stop);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, server.Stop);
  }
}

// headers_ is declared before h_ and so destroyed after it: the closing dialogue, run by the
// handle's cleanup, can still append server lines to it.
TMailSession::~TMailSession() = default;

void TMailSession::Perform(const std::string& path, const std::string& custom, bool noBody,
                           std::string* body) {
  if (server_.Stop && server_.Stop->Stopped()) throw EMailConnection("the check was stopped");
  CURL* c = h_->curl;
  const std::string url = base_ + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The handle keeps its options between requests, so each is set anew. Without the null here, a
  // Retrieve after MarkDeleted would send DELE again.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, custom.empty() ? nullptr : custom.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, noBody ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, body ? AppendTo : Discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  // Emptied so that a count is parsed from this command's answer and not from an earlier one.
  headers_.clear();
  h_->error[0] = 0;
  h_->last = curl_easy_perform(c);
  if (h_->last == CURLE_OK) return;
  std::string text = h_->error[0] ? h_->error : curl_easy_strerror(h_->last);
  switch (h_->last) {
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_QUOTE_ERROR:
      throw EMailRefused(text);
    case CURLE_LOGIN_DENIED:
      // Also what the library reports for a refused SELECT.
      throw EMailRefused(text);
    default:
      throw EMailConnection(text);
  }
}

int32_t TPop3Session::Stat() {
  // STAT and DELE are answered with a single line. Without noBody libcurl would go on waiting for
  // the end of a multi-line answer.
  Perform("", "STAT", true, nullptr);
  const int32_t n = ParseStat(headers_);
  if (n < 0) throw EMailRefused("STAT: no message count in the answer");
  return n;
}

void TPop3Session::Retrieve(int32_t n, std::string& mail) {
  mail.clear();
  Perform(std::to_string(n), "", false, &mail);
}

void TPop3Session::MarkDeleted(int32_t n) { Perform(std::to_string(n), "DELE", true, nullptr); }

// NOOP changes nothing on the server; running it makes libcurl connect and log in.
void TImapSession::Login() { Perform("", "NOOP", false, nullptr); }

int32_t TImapSession::Select(const std::string& mailbox) {
  // Escaped so that the name stays one piece of the URL: Work/Old becomes Work%2FOld.
  char* escaped = curl_easy_escape(nullptr, mailbox.c_str(), static_cast<int>(mailbox.size()));
  if (!escaped) throw EMailConnection("curl_easy_escape failed");
  mailboxPath_ = escaped;
  curl_free(escaped);
  // The library selects the mailbox of the URL before a custom command.
  Perform(mailboxPath_, "NOOP", false, nullptr);
  const int32_t n = ParseExists(headers_);
  if (n < 0) throw EMailRefused("SELECT: no message count in the answer");
  return n;
}

std::vector<bool> TImapSession::DeletedFlags(int32_t count) {
  if (count <= 0) return {};
  // One answer line, however large the mailbox.
  std::string answer;
  Perform(mailboxPath_, "SEARCH DELETED", false, &answer);
  // Both the body and the server lines are searched, so the answer is found whichever callback
  // received it.
  return ParseDeletedFlags(answer + headers_, count);
}

void TImapSession::Retrieve(int32_t n, std::string& mail) {
  mail.clear();
  Perform(mailboxPath_ + "/;MAILINDEX=" + std::to_string(n), "", false, &mail);
}

// Only sets the flag: the message keeps its number until Expunge, so the numbers counted by Select
// stay usable while marking. SILENT spares the server's echo of the new flags.
void TImapSession::MarkDeleted(int32_t n) {
  Perform(mailboxPath_, "STORE " + std::to_string(n) + " +FLAGS.SILENT (\\Deleted)", false, nullptr);
}

// CLOSE removes the flagged messages as EXPUNGE does, without one answer
// line per message (the library handles long runs of lines badly).
void TImapSession::Expunge() { Perform(mailboxPath_, "CLOSE", false, nullptr); }

}  // namespace fsrv
