// TConsoleApi: the calls under /api/ that answer from what the server holds
// (status, messages, held items, the log) and the changes that need no
// request body stream (delete, reserve). Each call gives the whole answer,
// of a bounded size whatever the files it reads.
//
// The console's routes: one table of {method, path pattern, handler}
// (ConsoleRoutes) and RouteRequest over it, which decides every request's
// answer, or what the session is to do for it (stream a file, run a call on
// the worker, check a password). The session (console_session*.cpp) does the
// reading and writing only.
//
// Threading: calls may come from any thread; the parts borrowed must outlive
// the object. The routes are pure but for the calls they make.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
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

// ---- routes ----

enum class TConsoleMethod { Get, Head, Post, Put, Delete, Other };

// Whether the request carries the console's session and its token.
enum class TAdmission { NoSession, WrongToken, Admitted };

// What the session does for a request.
enum class TConsoleStep {
  Reply,      // writes `reply`
  OffThread,  // runs `call` on the console's worker, then writes its answer
  SendWave,   // streams message args[0] as WAV
  SendHeld,   // streams held item args[1] of kind args[0]
  LogIn,      // checks the body's user and password
  LogOut,     // ends the session
  Upload,     // takes the body in as a message (args[0]: its identifier, if named)
};

struct TConsoleAction {
  TConsoleStep step = TConsoleStep::Reply;
  TApiReply reply;
  std::function<TApiReply()> call;
  std::vector<std::string> args;
};

struct TConsoleRequest {
  TConsoleMethod method = TConsoleMethod::Get;
  std::string path;                   // as sent
  std::vector<std::string> segments;  // the path's, decoded
  TQuery query;
  std::string_view body;  // the session's, for the call (a log-in's holds a password: not copied)
  std::string accept;  // the Accept header, for the metrics' format
  TAdmission admission = TAdmission::NoSession;
  std::string user;  // the session's, when admitted
};

struct TConsoleRoute {
  // Get answers HEAD too; Other answers every method.
  TConsoleMethod method;
  // Segments: a literal, "{name}" for any one segment (handed to the handler
  // in order), a last "*" for any number of them.
  const char* pattern;
  // Calls under /api/ but the log-in's need the session and its token.
  bool session;
  TConsoleAction (*handler)(const TConsoleApi& api, const TConsoleRequest& request,
                            const std::vector<std::string>& params);
};

// Every route, in the order tried: the first pattern that matches the path
// decides; its rows' methods, the rest ("method not allowed").
std::span<const TConsoleRoute> ConsoleRoutes();
// The row for `method` on `segments` (null when no row has that method for
// the first pattern that matches); `params` gets its "{name}" segments.
const TConsoleRoute* FindConsoleRoute(TConsoleMethod method, const std::vector<std::string>& segments,
                                      std::vector<std::string>* params = nullptr);
// Whether the row for `method` on `segments` takes an upload: its body is
// streamed into the store rather than read whole before routing.
bool IsUploadRoute(TConsoleMethod method, const std::vector<std::string>& segments);
// The answer to a request, or what the session is to do for it.
TConsoleAction RouteRequest(const TConsoleApi& api, const TConsoleRequest& request);

}  // namespace fsrv
