/*
 * Makes the decisions of an HTTP exchange without doing any I/O or keeping state between calls. On
 * the way in, TakeIn splits the request, its path goes to ServesPath, and that result goes to
 * RefusalOf. On the way out, VerdictOf turns a kernel's answer into status, body and notification.
 * MarkStored changes the answer's keys, and StoredExchangeText writes the keys as they stand when
 * it is called, so the order of those two matters.
 */
#include "http/http_exchange.h"

// Boost 1.74 under C++20 needs <utility> before Beast.
#include <utility>

#include <boost/beast/http/status.hpp>
#include <string_view>

#include "common/error.h"
#include "gateway/gateway_result.h"
#include "http/http_text.h"
#include "http/http_config.h"
#include "platform/text.h"

namespace fsrv {

THTTPIntake TakeIn(const std::string& metod, const THTTPRequestParts& req) {
  THTTPIntake in;
  const size_t q = req.target.find('?');
  const std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  in.host = req.host.empty() ? TargetHost(req.target) : req.host;
  const bool postLines = req.post && platform::UpperCase1251(metod) == "POST";
  // Compared as a prefix, so a trailing "; charset=..." does not matter. Unlike postLines, this
  // does not depend on the alias's Metod.
  const bool form = req.post && platform::StartsWithAscii(req.contentType, "application/x-www-form-urlencoded");
  in.params = RequestParams(postLines, query, req.body, form);
  in.path = TargetPath(req.target);
  return in;
}

bool ServesPath(const std::vector<std::string>& paths, const std::string& path) {
  if (paths.empty()) {
    for (const char* p : THTTPServerConfig::kNotServed)
      if (path == p) return false;
    return true;
  }
  for (const auto& p : paths) {
    if (!p.empty() && p.back() == '*' ? path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0 : path == p)
      return true;
  }
  return false;
}

unsigned RefusalOf(const THTTPRequestParts& req, bool served) {
  // The method is judged before the path, so another method on an unserved path gets 405, not 404.
  if (!req.get && !req.post) return 405;
  return served ? 0 : 404;
}

TKeyValueList AnnouncementOf(const TKeyValueList& message, const std::string& uidl) {
  TKeyValueList note = message;
  note.SetValue("UIDL", uidl);
  return note;
}

THTTPVerdict VerdictOf(THTTPOutcome outcome, const std::string& answerText, const TKeyValueList& message) {
  THTTPVerdict v;
  // Without an answer the defaults stand: status 408, empty body, no notification, nothing stored.
  if (outcome != hoAccepted && outcome != hoRejected) return v;
  v.answer = TKeyValueList::FromText(answerText);
  v.body = UnescapeValue(v.answer.Value("Msg"));
  if (outcome == hoAccepted) {
    v.status = 200;
    // An accepted request always gets a body of its own, since an empty one stands for the status
    // page.
    if (v.body.empty()) v.body = "<text>OK</text>";
    v.notice = 5;
    // Read from the request's message, not from the answer; only the exact text "1" prevents
    // storing.
    v.store = message.Value("DoNotSave") != "1";
  } else {
    v.status = 403;
    v.notice = 6;
    // A rejection gets its Error key here, while an accepted answer gets it from MarkStored
    // together with the id.
    v.answer.SetValue("Error", std::to_string(grOk));
  }
  return v;
}

void MarkStored(TKeyValueList& answer, uint32_t id) {
  answer.SetValue("FSID", std::to_string(id));
  answer.SetValue("Error", std::to_string(grOk));
}

std::string StoredExchangeText(const TKeyValueList& message, const TKeyValueList& answer,
                               const TExchangeSections& sections) {
  std::vector<std::string> lines{"---IN DATA---"};
  lines.insert(lines.end(), message.Lines().begin(), message.Lines().end());
  lines.push_back("---OUT DATA---");
  lines.insert(lines.end(), answer.Lines().begin(), answer.Lines().end());
  for (const auto& [name, text] : sections) {
    lines.push_back("---" + name + "---");
    lines.push_back(text);
  }
  return TKeyValueList(std::move(lines)).Text();
}

std::string StatusPage(unsigned status) {
  namespace http = boost::beast::http;
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // The reason is a view without a promised terminating zero, so its length is passed along.
  return Format("<HTML><BODY><B>%u %.*s</B></BODY></HTML>", status, static_cast<int>(reason.size()), reason.data());
}

std::string TargetHost(const std::string& target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos) return {};
  const size_t start = scheme + 3;
  return target.substr(start, target.find('/', start) - start);
}

std::string TargetPath(const std::string& target) {
  size_t start = 0;
  const size_t scheme = target.find("://");
  if (scheme != std::string::npos && scheme < target.find_first_of("/?")) {
    start = target.find('/', scheme + 3);
    if (start == std::string::npos) return "/";
  }
  const size_t end = target.find('?', start);
  return target.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace fsrv
