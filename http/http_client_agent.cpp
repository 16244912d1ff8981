/*
 * Turns a kernel's command into an HTTP request, performs it with libcurl and reports the result
 * as a notification. Queue packs the command for the worker thread; there Handle unpacks it and
 * RunTask either answers from the configuration or calls Send. Send builds the request, runs the
 * transfer, lets the response rules fill the reply, stores a successful exchange unless told not
 * to, and notifies the kernels. The curl handle and the response document are reused from task to
 * task, which works without a lock because only the worker touches them.
 */
#include "http/http_client_agent.h"

#include <curl/curl.h>

#include <chrono>
#include <map>

#include "common/error.h"
#include "gateway/curl_library.h"
#include "gateway/gateway_result.h"
#include "http/http_exchange.h"
#include "http/http_text.h"
#include "http/http_msg_holder.h"
#include "log/log.h"
#include "platform/code_page.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "store/file_manager.h"

namespace fsrv {

namespace {

const char kTag[] = "http-client";
// The worker's task kinds, above those of the kernel link.
constexpr uint8_t kTaskKindBase = 0x40;

// The response body up to a limit; past it the transfer is aborted.
struct TBody {
  std::string data;
  size_t limit = 0;
  // Tells Send that the limit caused the abort, which libcurl itself reports only as a failed
  // write.
  bool over = false;
};

// Taking fewer bytes than offered makes libcurl abort the transfer. With a limit of 1000 and 900
// bytes held, a piece of 100 is kept; one of 101 sets `over` and nothing of it is stored.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<TBody*>(user);
  if (body->data.size() + size * n > body->limit) {
    body->over = true;
    return 0;
  }
  body->data.append(data, size * n);
  return size * n;
}

// Keeps the last status line ("HTTP/1.1 404 Not Found").
size_t CollectStatus(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  // libcurl calls this for each header line; the others are ignored but still count as taken, or
  // the transfer would abort. A later status line, as after an interim answer, replaces the
  // earlier one.
  if (line.rfind("HTTP/", 0) == 0) *static_cast<std::string*>(user) = platform::Trim(line);
  return size * n;
}

// libcurl keeps only a pointer to the list, so it must outlive the transfer; as a local of Send it
// is freed on every way out.
struct TCurlList {
  curl_slist* list = nullptr;
  ~TCurlList() { curl_slist_free_all(list); }
  void Add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

}  // namespace

// Fills the configured template with the command's values. For GET the template is the URL itself;
// for POST it is the configured body lines, and placeholders in the URL are left as they are. A
// command without a URL uses the default one.
THTTPClientRequest BuildClientRequest(const THTTPClientConfig& config, const TKeyValueList& command) {
  THTTPClientRequest r;
  const std::string url = command.Value("URL");
  r.url = url.empty() ? config.defaultURL : url;
  std::string m = command.Value("Msg");
  // From here on the message text is UTF-8: without Charset=UTF-8 it is taken as Windows-1251 and
  // converted.
  if (platform::UpperCase1251(command.Value("Charset")) != "UTF-8") m = platform::Win1251ToUtf8(m);
  r.get = config.defaultMethod == "GET";
  if (r.get) {
    r.text = r.url;
  } else {
    for (const auto& line : config.body) r.text += line + "\r\n";
  }
  // The command's keys in one pass over the template; the first of a
  // repeated key counts.
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& line : command.Lines()) {
    // Splits at the first "=", so "A=b=c" gives key "A" with value "b=c". A line without "=" is
    // skipped.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    // emplace leaves an existing key alone, which is what makes the first one count. Msg takes the
    // converted text from above, not the raw line.
    values.emplace(key, key == "Msg" ? UnescapeValue(m) : line.substr(eq + 1));
  }
  r.text = SubstitutePlaceholders(r.text, [&](std::string_view name) -> const std::string* {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  });
  if (r.get) {
    r.url = r.text;
  } else {
    // Only the body sent is trimmed; r.text keeps the filled template as it was, and that is what
    // Send stores with the exchange.
    r.body = platform::Trim(r.text);
  }
  r.contentType = config.contentType;
  // A POST configured with "text/html" or with no type goes out as a form; a GET keeps the
  // configured type, even an empty one.
  if (!r.get && (r.contentType.empty() || r.contentType == "text/html"))
    r.contentType = "application/x-www-form-urlencoded";
  return r;
}

struct THTTPClientAgent::TWorkerState {
  std::unique_ptr<CURL, void (*)(CURL*)> curl{nullptr, curl_easy_cleanup};
  TResponseDocument doc;
};

// The order of the members matters: rules_ is built from config_, and worker_ comes last because
// its callback uses all the others.
THTTPClientAgent::THTTPClientAgent(THTTPClientConfig config, TFileManager& files, const TAnnouncerSlot& link)
    : config_(std::move(config)),
      rules_(config_.rules),
      files_(files),
      link_(link),
      state_(std::make_unique<TWorkerState>()),
      worker_(false, -1, [this](TTask& task, bool& stop) { Handle(task, stop); }) {
  InitCurlLibrary();
}

THTTPClientAgent::~THTTPClientAgent() {
  // Set before Stop, so that tasks queued ahead of the stop fall through Handle instead of each
  // making its request.
  stopping_ = true;
  worker_.Stop();
}

void THTTPClientAgent::Log(const std::string& text) const { LogWriteTagged(text, kTag); }

void THTTPClientAgent::Queue(THTTPClientTaskKind kind, const TKeyValueList& command) {
  const std::string packed = PackToText(command.Lines());
  // The offset keeps these kinds apart from the queue's own: ctInformation (1) travels as 0x41,
  // and Handle subtracts the base again.
  worker_.PostTask(MakeTask(uint8_t(kTaskKindBase + kind), nullptr, -1, packed.data(), packed.size()));
}

void THTTPClientAgent::Handle(TTask& task, bool& stop) {
  if (task.Kind == tkStop) {
    stop = true;
    return;
  }
  if (stopping_) return;  // shutting down: what is still queued goes unsent
  try {
    // Made at the first task, on the worker thread, and kept for the later ones.
    if (!state_->curl) state_->curl.reset(curl_easy_init());
    const TKeyValueList command(UnpackTexts(task.Data.data(), int64_t(task.Data.size())));
    RunTask(THTTPClientTaskKind(task.Kind - kTaskKindBase), command);
  } catch (const std::exception& e) {
    // Caught here so that one failing task does not end the worker; the next task runs as usual.
    Log(Format("Exception in HTTP client %s <MSG=%s>", config_.alias.c_str(), e.what()));
  } catch (...) {
    Log(Format("Exception in HTTP client %s <MSG=%s>", config_.alias.c_str(), "unknown"));
  }
}

void THTTPClientAgent::RunTask(THTTPClientTaskKind kind, const TKeyValueList& command) {
  // Answered from the configuration without any network traffic, as notification 1; the results of
  // sends are notification 2.
  if (kind == ctInformation) {
    TKeyValueList info;
    info.SetValue("Alias", config_.alias);
    info.SetValue("UserData", command.Value("UserData"));
    info.SetValue("HTTP.Client.Method", config_.defaultMethod);
    info.SetValue("HTTP.Client.DefaultURL", config_.defaultURL);
    info.SetValue("HTTP.Client.DefaultTimeOut", std::to_string(config_.defaultTimeout));
    HTTPNotification(link_, 1, info);
    return;
  }
  Send(command);
}

void THTTPClientAgent::Send(const TKeyValueList& command) {
  CURL* curl = state_->curl.get();
  TResponseDocument& doc = state_->doc;
  THTTPClientRequest req;
  TKeyValueList r;
  try {
    req = BuildClientRequest(config_, command);
  } catch (const EFilledTooLarge& e) {
    // Nothing has been sent at this point, so the kernels get the error with their UserData at
    // once and the curl handle stays untouched.
    Log(Format("Request of HTTP client %s not sent <MSG=%s>", config_.alias.c_str(), e.what()));
    r.SetValue("Error", std::to_string(grBadCommand));
    r.SetValue("ErrorDSC", std::string("exception while send MSG <") + e.what() + ">");
    r.SetValue("Alias", config_.alias);
    r.SetValue("UserData", command.Value("UserData"));
    HTTPNotification(link_, 2, r);
    return;
  }
  TBody received;
  received.limit = config_.maxResponse;
  std::string& body = received.data;
  std::string statusLine;
  char errbuf[CURL_ERROR_SIZE] = {0};
  TCurlList headers;
  if (!req.contentType.empty()) headers.Add("Content-Type: " + req.contentType);
  if (!config_.accept.empty()) headers.Add("Accept: " + config_.accept);
  // An empty value removes the header: libcurl would otherwise add "Expect: 100-continue" to
  // larger POSTs and wait for the server's consent before sending the body.
  headers.Add("Expect:");

  // The options of the previous request point at locals of a Send that has returned, so all are
  // cleared first. Open connections survive the reset and can be reused.
  curl_easy_reset(curl);
  // Keeps libcurl from using signals for its time-outs, which does not go well with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.defaultTimeout));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  // A declared length over the limit fails before any byte; the callback
  // catches the rest (chunked or lying answers).
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(config_.maxResponse));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectStatus);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &statusLine);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Verification stays on (the library's default); extra roots when configured.
  if (!config_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config_.caFile.c_str());
  if (req.get) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // With an explicit size the body may contain zero bytes. libcurl does not copy the data given
    // below, so req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.c_str());
  }

  const CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no answer came, for example when the connection failed.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  std::string failure;
  // Tested before the general error, so that the reply names the limit and not a failed write.
  if (received.over || rc == CURLE_FILESIZE_EXCEEDED) {
    failure = Format("response over %zu bytes", config_.maxResponse);
    Log(Format("Response to HTTP client %s refused <MSG=%s>", config_.alias.c_str(), failure.c_str()));
    body.clear();
  } else if (rc != CURLE_OK) {
    failure = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  } else if (status >= 400) {
    // A 404 fails here even if responseCodeOK is 404 or -1. Its ErrorDSC then reads "exception
    // while send MSG <HTTP/1.1 404 Not Found>".
    failure = statusLine.empty() ? Format("HTTP status %ld", status) : statusLine;
  }

  bool notXml = false;
  if (!failure.empty()) {
    r = TKeyValueList();
    r.SetValue("Error", std::to_string(grBadCommand));
    r.SetValue("ErrorDSC", "exception while send MSG <" + failure + ">");
    body = failure;
  } else if (status == config_.responseCodeOK || config_.responseCodeOK == -1) {
    // With responseCodeOK 200 an answer 204 goes to the branch below, with -1 it comes here. The
    // rules run even when the body is not XML; notXml only serves the log.
    doc.Load(body);
    notXml = !doc.Parsed();
    rules_.Evaluate(r, static_cast<int>(status), doc, config_.alias, [this](const std::string& l) { Log(l); });
    doc.Clear();
  } else {
    r.SetValue("Error", std::to_string(grSendFailed));
    r.SetValue("ErrorDSC", Format("Fail Request from HTTP server with code %ld", status));
  }

  const std::string error = r.Value("Error");
  // Success needs an explicit Error=0: a missing value, or one that is not a number, counts as
  // failure.
  const bool success = !error.empty() && platform::StrToIntDef(error, -1) == 0 &&
                       platform::StrToIntDef(error, 1) == 0;
  if (!success) {
    // The reply to the kernels carries only the code: the cause is here.
    std::string why = r.Value("ErrorDSC");
    if (why.empty()) why = notXml ? "answer is not XML, no rule gave Error=0" : "no rule gave Error=0";
    Log(Format("Request of HTTP client %s to %s failed: status %ld, Error=%s <MSG=%s>", config_.alias.c_str(),
               req.url.c_str(), status, error.empty() ? "none" : error.c_str(), why.c_str()));
  }
  r.SetValue("Alias", config_.alias);
  r.SetValue("UserData", command.Value("UserData"));
  if (success && command.Value("DoNotSave") != "1") {
    try {
      // The exchange names its own identifier: remade for the next one when
      // its name is found taken.
      TFileManager::TNewMessage stored = files_.ReserveMessage(".http");
      TExchangeSections sections;
      // For GET the request text is just the URL, so only the answer gets a section.
      if (!req.get) sections.emplace_back("HTTP REQUEST", req.text);
      sections.emplace_back("HTTP ANSWER", body);
      files_.StoreReservedMessage(stored, [&](uint32_t id) {
        // Set before the text is built, so that the stored exchange and the notification both
        // carry the identifier.
        r.SetValue("FSID", std::to_string(id));
        return StoredExchangeText(command, r, sections);
      });
    } catch (const std::exception& e) {
      Log(Format("Exception while storing HTTP exchange of %s <MSG=%s>", config_.alias.c_str(), e.what()));
      return;
    }
  }
  HTTPNotification(link_, 2, r);
}

}  // namespace fsrv
