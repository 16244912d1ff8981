// The HTTP server's exchange, pure: what a request asks (its parameters, the
// message announced to the kernels, or the status it is answered with at
// once) and what a kernel's answer makes of the response (status, body, the
// notification and the stored exchange). The session reads and writes only.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/keyvalue.h"
#include "http/http_msg_holder.h"

namespace fsrv {

class TFSRequestTemplate;

// A request's parts as the session copied them out of the parser.
struct THTTPRequestParts {
  std::string method;  // as sent
  bool get = false, post = false, head = false;
  std::string target;       // origin or absolute form, query included
  std::string host;         // the Host header
  std::string contentType;  // the Content-Type header
  std::string body;
};

// What the server reads from a request before deciding on it.
struct THTTPIntake {
  std::string host;                 // the Host header, or the absolute target's host
  std::string path;                 // the target's path, without the query
  std::vector<std::string> params;  // the request's parameters
};
// `metod` is the alias's Metod: POST reads a POST body as lines.
THTTPIntake TakeIn(const std::string& metod, const THTTPRequestParts& req);

// Whether `path` is served: `paths` exact or prefixes ending in '*'; empty,
// every path but the ones never served.
bool ServesPath(const std::vector<std::string>& paths, const std::string& path);
// 0 when the request goes to the kernels; otherwise the status it gets at
// once: 405 for a method other than GET and POST, 404 for a path not served.
unsigned RefusalOf(const THTTPRequestParts& req, bool served);

// The notification of a held request: its message with the UIDL.
TKeyValueList AnnouncementOf(const TKeyValueList& message, const std::string& uidl);

// The response a kernel's answer makes.
struct THTTPVerdict {
  unsigned status = 408;  // 200 accepted, 403 rejected, 408 no answer
  std::string body;       // empty: the status page
  uint8_t notice = 0;     // the notification to send (5, 6), 0 none
  TKeyValueList answer;   // its keys
  bool store = false;     // accepted and to be kept in the store
};
THTTPVerdict VerdictOf(THTTPOutcome outcome, const std::string& answerText, const TKeyValueList& message);
// The answer of an exchange stored as message `id`.
void MarkStored(TKeyValueList& answer, uint32_t id);
// The stored exchange's text (the server's and the client's): the message
// that came in, then the answer that went out, then `sections` in order,
// each a "---<name>---" line and its text (the client's request and the
// answer it got).
using TExchangeSections = std::vector<std::pair<std::string, std::string>>;
std::string StoredExchangeText(const TKeyValueList& message, const TKeyValueList& answer,
                               const TExchangeSections& sections = {});

// The HTML page of a status answered without a text of its own.
std::string StatusPage(unsigned status);
// The host of an absolute request target ("http://host:port/path"), else "".
std::string TargetHost(const std::string& target);
// The path of a request target, origin or absolute form, without the query.
std::string TargetPath(const std::string& target);

}  // namespace fsrv
