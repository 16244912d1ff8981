// TConsoleApi: the calls under /api/ that answer from what the server holds
// (status, messages, held items, the log) and the changes that need no
// request body stream (delete, reserve). Each call gives the whole answer,
// of a bounded size whatever the files it reads; the HTTP side
// (web_console.cpp) adds sessions, tokens and streaming.
//
// Threading: calls may come from any thread; the parts borrowed must outlive
// the object.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fsrv {

class TFileManager;
class TStatusSource;
struct TServerStatus;
class TMailBoxList;
class THTTPServerAgentList;
class TICQAgentList;

struct TApiReply {
  unsigned status = 200;
  std::string body;
  std::string type = "application/json";
};

// A JSON error answer.
TApiReply ApiError(unsigned status, const std::string& text);
// A message identifier as a path segment: decimal, 0 to 4294967295. An old
// message 0 stays readable; writes into 0 are refused by their callers.
std::optional<uint32_t> ParseMessageId(const std::string& text);

using TQuery = std::map<std::string, std::string>;
// The query of a request target, percent-decoded (http_text's UrlDecode);
// the path goes to `path` as sent (its segments are decoded one by one, so an
// encoded '/' stays inside its segment).
TQuery SplitTarget(const std::string& target, std::string& path);

class TConsoleApi {
 public:
  struct TParts {
    TFileManager* files = nullptr;
    const TStatusSource* status = nullptr;
    TMailBoxList* mailboxes = nullptr;
    THTTPServerAgentList* httpServers = nullptr;
    TICQAgentList* icq = nullptr;
    std::string logDir;  // the log folder, with a trailing '/'
  };
  explicit TConsoleApi(TParts parts) : p_(std::move(parts)) {}

  TApiReply Status() const;
  TApiReply Messages(const TQuery& query) const;
  TApiReply MessageHead(const std::string& idText) const;
  TApiReply Delete(const std::string& idText, const std::string& user) const;
  TApiReply Reserve(const std::string& body, const std::string& user) const;
  TApiReply HeldList(const std::string& kind) const;
  // A held item's start (the first 256 KiB) with its size.
  TApiReply HeldItem(const std::string& kind, const std::string& key, const TQuery& query) const;
  // The file of a held mail or ICQ message, for streaming it whole; nullopt
  // with the answer in `error` when there is none.
  std::optional<std::string> HeldPath(const std::string& kind, const std::string& key, const TQuery& query,
                                      TApiReply& error) const;
  TApiReply LogTail(const TQuery& query) const;

  TFileManager& Files() const { return *p_.files; }
  TServerStatus Snapshot() const;

 private:
  const TParts p_;
};

}  // namespace fsrv
