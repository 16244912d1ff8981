#include "console/console_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "admin/admin_log.h"
#include "common/error.h"
#include "common/keyvalue.h"
#include "console/console_pages.h"
#include "console/message_list.h"
#include "console/server_status.h"
#include "http/http_agent_lists.h"
#include "http/http_msg_holder.h"
#include "icq/icq_agent.h"
#include "http/http_text.h"
#include "mail/mail_box.h"
#include "platform/code_page.h"
#include "platform/file_handle.h"
#include "store/file_manager.h"

namespace fsrv {

using nlohmann::json;

namespace {

constexpr size_t kDefaultList = 100;
constexpr size_t kMaxList = 10000;
constexpr size_t kDefaultLines = 200;
constexpr size_t kMaxLines = 5000;
// A log tail reads the day's files from their ends, newest first, and stops
// after this many bytes however few lines matched.
constexpr uint64_t kMaxLogRead = 8 << 20;
constexpr size_t kLogBlock = 64 * 1024;
// Of a held item the JSON shows its start; the whole comes from .../raw.
constexpr size_t kHeldShown = 256 * 1024;

// The replace handler puts U+FFFD in place of bytes that are not valid UTF-8. With the library's
// default, one such byte in a file name or log line would throw instead of giving a reply.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

TApiReply Json(const json& j, unsigned status = 200) { return {status, Dump(j)}; }

// Texts of the server are in Windows-1251 unless they read as UTF-8.
std::string Utf8(const std::string& text) { return platform::IsUtf8(text) ? text : platform::Win1251ToUtf8(text); }

json Entry(const TMessageEntry& e) {
  json j{{"id", e.id}, {"size", e.size}, {"kind", KindName(e.kind)}};
  // Voice length follows from the size at 8000 bytes a second: 20000 bytes give 2.5. Other kinds
  // carry null, so the field is present in every entry.
  if (e.kind == MessageKind::Voice)
    j["duration"] = double(e.size) / 8000.0;
  else
    j["duration"] = nullptr;
  return j;
}

// An absent or empty parameter gives nullopt, which lets the caller's default stand. Anything else
// must be a plain decimal number that fits 64 bits; otherwise invalid_argument is thrown with the
// parameter's name as its text, which Messages() quotes in its reply.
std::optional<uint64_t> Number(const TQuery& q, const char* key) {
  const auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  // from_chars stops quietly at the first foreign character, so "12x" would pass as 12 without the
  // test of the end. "-1" fails through ec, as an unsigned target takes no sign.
  if (ec != std::errc() || end != it->second.data() + it->second.size()) throw std::invalid_argument(key);
  return v;
}

json StatusJson(const TServerStatus& s) {
  json j;
  j["version"] = s.version;
  j["startedAt"] = s.startedAt;
  // Held at zero in case the system clock was set back to before the start time.
  j["uptime"] = std::max<int64_t>(0, static_cast<int64_t>(std::time(nullptr)) - s.startedAt);
  // Set to an array before the loop, here and for the lists below, so that an empty list goes out
  // as [] and not as null.
  j["kernels"] = json::array();
  for (const auto& k : s.kernels)
    j["kernels"].push_back({{"client", k.client}, {"address", k.address}, {"port", k.port}});
  j["drivers"] = json::array();
  for (const auto& d : s.drivers) {
    json channels = json::array();
    for (const auto& c : d.channels)
      channels.push_back(
          {{"resId", c.resId}, {"playBusy", c.playBusy}, {"recordBusy", c.recordBusy}, {"waiting", c.waiting}});
    j["drivers"].push_back({{"segId", d.segId}, {"library", d.library}, {"channels", channels}});
  }
  const auto& v = s.voice;
  j["voice"] = {{"playsStarted", v.playsStarted},      {"playsOk", v.playsOk},
                {"playsFailed", v.playsFailed},        {"playsStopped", v.playsStopped},
                {"recordsStarted", v.recordsStarted},  {"recordsOk", v.recordsOk},
                {"recordsFailed", v.recordsFailed},    {"recordsStopped", v.recordsStopped},
                {"commands", v.commandLatency.Count()}};
  j["admin"] = {{"bytesIn", s.adminBytesIn}, {"bytesOut", s.adminBytesOut}};
  j["mailAliases"] = json::array();
  for (const auto& a : s.mailAliases)
    j["mailAliases"].push_back({{"alias", a.alias}, {"sent", a.sent}, {"failed", a.failed}});
  j["mailboxes"] = json::array();
  for (const auto& b : s.mailboxes)
    j["mailboxes"].push_back({{"alias", b.alias},
                              {"kind", b.kind},
                              {"lastCheck", b.lastCheck},
                              {"lastResult", b.lastResult},
                              {"checks", b.checks},
                              {"held", b.held},
                              {"leaseHolder", b.lease.holder},
                              {"leaseHeld", b.lease.held}});
  j["httpAgents"] = json::array();
  for (const auto& h : s.httpAgents)
    j["httpAgents"].push_back({{"alias", h.alias},
                               {"port", h.port},
                               {"held", h.held},
                               {"accepted", h.accepted},
                               {"rejected", h.rejected},
                               {"timedOut", h.timedOut},
                               {"dropped", h.dropped}});
  j["icqAgents"] = json::array();
  for (const auto& a : s.icqAgents)
    j["icqAgents"].push_back({{"alias", a.alias},
                              {"uin", a.uin},
                              {"online", a.online},
                              {"leaseHolder", a.lease.holder},
                              {"leaseHeld", a.lease.held}});
  return j;
}

// A held-items folder of one alias: mailboxes and ICQ agents hold files.
struct THeldFolder {
  std::string alias;
  // Borrowed from the mailbox or ICQ agent that owns it; valid only while that owner lives.
  const THoldingFolder* folder = nullptr;
};

// An unknown kind and an absent part both give an empty list. Callers therefore refuse unknown
// kinds themselves, before they take an empty result to mean that nothing is held.
std::vector<THeldFolder> Folders(const TConsoleApi::TParts& p, const std::string& kind) {
  std::vector<THeldFolder> out;
  if (kind == "mail" && p.mailboxes)
    for (const auto& b : p.mailboxes->Boxes()) out.push_back({b->AliasName(), &b->Holding()});
  if (kind == "icq" && p.icq)
    for (size_t i = 0; i < p.icq->Count(); ++i) out.push_back({p.icq->Agent(i).Alias(), &p.icq->Agent(i).Holding()});
  return out;
}


}  // namespace


namespace {

// The local date in the form of the log folder names, such as 2024_03_07; LogTail() appends it to
// the log directory.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y_%m_%d", &tm);
  return day;
}

// Up to `lines` lines of `paths` (oldest first) that hold `filter`, the last
// ones, newest first: each file is read backwards in blocks, the newest file
// first, at most `budget` bytes in all. False when the budget ran out first.
bool TailOf(const std::vector<std::string>& paths, const std::string& filter, size_t lines, uint64_t budget,
            std::vector<std::string>& newestFirst) {
  auto take = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = Utf8(line);
    if (filter.empty() || line.find(filter) != std::string::npos) newestFirst.push_back(std::move(line));
    return newestFirst.size() >= lines;
  };
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
    platform::TFileHandle fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    uint64_t end = static_cast<uint64_t>(st.st_size);
    std::string carry;  // the start of a line whose beginning lies further back
    bool last = true;   // the text after the file's last line end is no line yet
    while (end > 0) {
      if (budget == 0) return false;
      const size_t n = static_cast<size_t>(std::min<uint64_t>({kLogBlock, end, budget}));
      end -= n;
      budget -= n;
      std::string block(n, '\0');
      const ssize_t r = ::pread(fd.Get(), block.data(), n, static_cast<off_t>(end));
      if (r != static_cast<ssize_t>(n)) break;
      block += carry;
      size_t stop = block.size();
      for (size_t nl = block.rfind('\n', stop == 0 ? 0 : stop - 1); nl != std::string::npos;
           nl = nl == 0 ? std::string::npos : block.rfind('\n', nl - 1)) {
        std::string line = block.substr(nl + 1, stop - nl - 1);
        stop = nl;
        if (last) {
          last = false;
          if (line.empty()) continue;
        }
        last = false;
        if (take(std::move(line))) return true;
      }
      carry = block.substr(0, stop);
    }
    if (end == 0 && !(last && carry.empty()) && take(std::move(carry))) return true;
  }
  return true;
}

}  // namespace

TApiReply ApiError(unsigned status, const std::string& text) { return Json(json{{"error", text}}, status); }

std::optional<uint32_t> ParseMessageId(const std::string& text) {
  uint64_t v = 0;
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// "/a?x=1&y&x=2" gives the path "/a", y as an empty text and x as "2", since a later value
// replaces an earlier one. The path is returned undecoded.
TQuery SplitTarget(const std::string& target, std::string& path) {
  TQuery q;
  const size_t mark = target.find('?');
  path = target.substr(0, mark);
  if (mark == std::string::npos) return q;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    const size_t eq = item.find('=');
    // Decoding comes after the cuts at '&' and '=', so an escaped %26 or %3D stays part of its
    // name or value.
    q[UrlDecode(item.substr(0, eq), true)] =
        eq == std::string_view::npos ? "" : UrlDecode(item.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return q;
}

TServerStatus TConsoleApi::Snapshot() const { return p_.status->Snapshot(); }

TApiReply TConsoleApi::Status() const { return Json(StatusJson(p_.status->Snapshot())); }

TApiReply TConsoleApi::Messages(const TQuery& query) const {
  uint64_t from = 0, to = UINT32_MAX, limit = kDefaultList;
  try {
    from = Number(query, "from").value_or(from);
    to = Number(query, "to").value_or(to);
    limit = Number(query, "limit").value_or(limit);
  } catch (const std::invalid_argument& e) {
    return ApiError(400, std::string("bad number in ") + e.what());
  }
  if (from > UINT32_MAX || to > UINT32_MAX) return ApiError(400, "identifier out of range");
  limit = std::clamp<uint64_t>(limit, 1, kMaxList);
  json list = json::array();
  for (const auto& e : ListMessages(p_.files->RootDir(), uint32_t(from), uint32_t(to), limit)) list.push_back(Entry(e));
  return Json(list);
}

TApiReply TConsoleApi::MessageHead(const std::string& idText) const {
  const auto id = ParseMessageId(idText);
  if (!id) return ApiError(400, "bad message identifier");
  std::string path;
  TMessageEntry e;
  // A file that was found but cannot be described gets the same answer as one that does not exist.
  if (!p_.files->FindMessageFile(*id, false, path) || !DescribeMessage(*id, path, e))
    return ApiError(404, "no such message");
  return Json(Entry(e));
}

TApiReply TConsoleApi::Delete(const std::string& idText, const std::string& user) const {
  const auto id = ParseMessageId(idText);
  if (!id) return ApiError(400, "bad message identifier");
  std::string path;
  if (!p_.files->FindMessageFile(*id, false, path)) {
    admin::Log(Format("Ошибка удаления файла (MessID: %u): ", *id) + "console user " + user);
    return ApiError(404, "no such message");
  }
  const bool done = DeleteMessages(
      *p_.files, {*id}, [&](const std::string& line) { admin::Log(line + "console user " + user); }, true);
  // Success needs both a good result and a second lookup that no longer finds the message, so a
  // file still in place is never reported as deleted.
  if (!done || p_.files->FindMessageFile(*id, false, path)) return ApiError(500, "the message could not be deleted");
  return Json(json{{"id", *id}, {"deleted", true}});
}

TApiReply TConsoleApi::Reserve(const std::string& body, const std::string& user) const {
  json pairs = json::object();
  if (!body.empty()) {
    // With exceptions switched off, a syntax error comes back as a discarded value, which the next
    // line tests.
    pairs = json::parse(body, nullptr, false);
    if (pairs.is_discarded() || !pairs.is_object()) return ApiError(400, "the body is not a JSON object");
    // All pairs are checked before an identifier is allocated, so a bad body uses none up. A name
    // with '=' is refused because "A=B" with the value "c" would read back from a name=value line
    // as the name "A". The accepted pairs are returned in the reply.
    for (const auto& [k, v] : pairs.items())
      if (!v.is_string() || k.empty() || k.find('=') != std::string::npos)
        return ApiError(400, "pairs are \"KEY\": \"text\"");
  }
  try {
    std::string name;
    const uint32_t id = p_.files->AllocateMessageId(name);
    admin::Log(Format("Идентификатор зарезервирован (MessID: %u): console user %s", id, user.c_str()));
    return Json(json{{"id", id}, {"pairs", pairs}});
  } catch (const std::exception& e) {
    admin::Log(std::string("Неизвестная ошибка при выполнении команды \"зарезервировать идентификатор\": ") + e.what() +
               " (console user " + user + ")");
    return ApiError(500, "no identifier could be reserved");
  }
}

TApiReply TConsoleApi::HeldList(const std::string& kind) const {
  json list = json::array();
  if (kind == "http") {
    if (p_.httpServers)
      for (const auto& uidl : SplitCommaText(p_.httpServers->Holder().List()))
        if (!uidl.empty()) list.push_back({{"key", uidl}});
    return Json(list);
  }
  if (kind != "mail" && kind != "icq") return ApiError(404, "no such kind of held items");
  // One folder that cannot be listed fails the whole call, so a partial list is never taken for a
  // full one. The alias goes with each key because two folders may hold the same name.
  for (const auto& f : Folders(p_, kind)) {
    try {
      for (const auto& name : f.folder->List()) list.push_back({{"alias", Utf8(f.alias)}, {"key", name}});
    } catch (const std::exception& e) {
      return ApiError(500, std::string("cannot list the held items of ") + Utf8(f.alias));
    }
  }
  return Json(list);
}

std::optional<std::string> TConsoleApi::HeldPath(const std::string& kind, const std::string& key, const TQuery& query,
                                                 TApiReply& error) const {
  error = {};
  if (kind != "mail" && kind != "icq") {
    error = ApiError(404, kind == "http" ? "a held HTTP request is shown whole" : "no such kind of held items");
    return std::nullopt;
  }
  if (!IsPlainName(key)) {
    error = ApiError(400, "bad key");
    return std::nullopt;
  }
  const auto alias = query.find("alias");
  for (const auto& f : Folders(p_, kind)) {
    if (alias != query.end() && Utf8(f.alias) != alias->second) continue;
    if (f.folder->Holds(key)) return f.folder->Dir() + key;
  }
  error = ApiError(404, "no such held item");
  return std::nullopt;
}

TApiReply TConsoleApi::HeldItem(const std::string& kind, const std::string& key, const TQuery& query) const {
  auto shown = [](std::string text, uint64_t size) {
    json j{{"size", size}};
    if (text.size() > kHeldShown) text.resize(kHeldShown);
    j["truncated"] = text.size() < size;
    j["text"] = Utf8(text);
    return j;
  };
  if (kind == "http") {
    const std::string text = p_.httpServers ? p_.httpServers->Holder().MessageText(key) : std::string();
    if (text.empty()) return ApiError(404, "no such held request");
    json j = shown(text, text.size());
    j["key"] = key;
    return Json(j);
  }
  TApiReply error;
  const auto path = HeldPath(kind, key, query, error);
  if (!path) return error;
  // Only the start is read: whoever mails a watched box picks the size.
  platform::TFileHandle fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return ApiError(404, "no such held item");
  std::string text(static_cast<size_t>(std::min<uint64_t>(kHeldShown, static_cast<uint64_t>(st.st_size))), '\0');
  const ssize_t r = ::pread(fd.Get(), text.data(), text.size(), 0);
  if (r < 0) return ApiError(404, "no such held item");
  text.resize(static_cast<size_t>(r));
  const auto alias = query.find("alias");
  std::string aliasName;
  for (const auto& f : Folders(p_, kind))
    if (path->rfind(f.folder->Dir(), 0) == 0 && (alias == query.end() || Utf8(f.alias) == alias->second)) {
      aliasName = Utf8(f.alias);
      break;
    }
  json j = shown(std::move(text), static_cast<uint64_t>(st.st_size));
  j["alias"] = aliasName;
  j["key"] = key;
  return Json(j);
}

TApiReply TConsoleApi::LogTail(const TQuery& query) const {
  uint64_t lines = kDefaultLines;
  try {
    lines = Number(query, "lines").value_or(lines);
  } catch (const std::invalid_argument&) {
    return ApiError(400, "bad number in lines");
  }
  lines = std::clamp<uint64_t>(lines, 1, kMaxLines);
  const auto f = query.find("filter");
  const std::string filter = f == query.end() ? "" : f->second;
  const auto t = query.find("tag");
  const std::string tag = t == query.end() ? "" : t->second;
  if (!tag.empty() && !IsPlainName(tag)) return ApiError(400, "bad tag");
  // Today's hourly files: "HH_<module>.log", or "<tag>_HH_<module>.log".
  const std::string day = p_.logDir + Today() + "/";
  std::vector<std::string> files;
  if (DIR* d = ::opendir(day.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!tag.empty()) {
        if (name.rfind(tag + "_", 0) != 0) continue;
        name = name.substr(tag.size() + 1);
      }
      if (name.size() < 4 || !::isdigit(name[0]) || !::isdigit(name[1]) || name[2] != '_') continue;
      files.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
    return a.substr(tag.empty() ? 0 : tag.size() + 1) < b.substr(tag.empty() ? 0 : tag.size() + 1);
  });
  for (auto& name : files) name = day + name;
  std::vector<std::string> tail;
  const bool whole = TailOf(files, filter, lines, kMaxLogRead, tail);
  std::reverse(tail.begin(), tail.end());
  json answer{{"lines", json(tail)}};
  // Fewer lines than asked for because the reading stopped, not because
  // the day had no more.
  if (!whole) answer["truncated"] = true;
  return Json(answer);
}

// ---- routes ----

namespace {

using TParams = std::vector<std::string>;

TConsoleAction Answer(TApiReply reply) { return {TConsoleStep::Reply, std::move(reply), {}, {}}; }
TConsoleAction Step(TConsoleStep step, TParams args = {}) { return {step, {}, {}, std::move(args)}; }
TConsoleAction OffThread(std::function<TApiReply()> call) { return {TConsoleStep::OffThread, {}, std::move(call), {}}; }

TConsoleAction Metrics(const TConsoleApi& api, const TConsoleRequest& r, const TParams&) {
  const TMetricsFormat format = MetricsFormatFor(r.accept);
  return Answer({200, MetricsText(api.Snapshot(), format), MetricsContentType(format)});
}

TConsoleAction Page(const TConsoleApi&, const TConsoleRequest& r, const TParams&) {
  TConsolePage page;
  if (!FindConsolePage(r.path, page)) return Answer(ApiError(404, "no such page"));
  return Answer({200, std::move(page.body), page.type});
}

TConsoleAction LogIn(const TConsoleApi&, const TConsoleRequest&, const TParams&) { return Step(TConsoleStep::LogIn); }
TConsoleAction LogOut(const TConsoleApi&, const TConsoleRequest&, const TParams&) {
  return Step(TConsoleStep::LogOut);
}

// The token only ever goes out in the log-in's answer.
TConsoleAction Session(const TConsoleApi&, const TConsoleRequest& r, const TParams&) {
  return Answer({200, json{{"user", r.user}}.dump()});
}

TConsoleAction Status(const TConsoleApi& api, const TConsoleRequest&, const TParams&) {
  return Answer(api.Status());
}

TConsoleAction Messages(const TConsoleApi& api, const TConsoleRequest& r, const TParams&) {
  return Answer(api.Messages(r.query));
}

TConsoleAction Upload(const TConsoleApi&, const TConsoleRequest&, const TParams& p) {
  return Step(TConsoleStep::Upload, p);
}

TConsoleAction MessageHead(const TConsoleApi& api, const TConsoleRequest&, const TParams& p) {
  return Answer(api.MessageHead(p[0]));
}

TConsoleAction Delete(const TConsoleApi& api, const TConsoleRequest& r, const TParams& p) {
  return Answer(api.Delete(p[0], r.user));
}

TConsoleAction Wave(const TConsoleApi&, const TConsoleRequest&, const TParams& p) {
  return Step(TConsoleStep::SendWave, p);
}

TConsoleAction Reserve(const TConsoleApi& api, const TConsoleRequest& r, const TParams&) {
  return Answer(api.Reserve(std::string(r.body), r.user));
}

// Calls that read files run on the console's worker.
TConsoleAction HeldList(const TConsoleApi& api, const TConsoleRequest&, const TParams& p) {
  return OffThread([&api, kind = p[0]] { return api.HeldList(kind); });
}

TConsoleAction HeldItem(const TConsoleApi& api, const TConsoleRequest& r, const TParams& p) {
  return OffThread([&api, kind = p[0], key = p[1], query = r.query] { return api.HeldItem(kind, key, query); });
}

TConsoleAction HeldRaw(const TConsoleApi&, const TConsoleRequest&, const TParams& p) {
  return Step(TConsoleStep::SendHeld, p);
}

TConsoleAction Log(const TConsoleApi& api, const TConsoleRequest& r, const TParams&) {
  return OffThread([&api, query = r.query] { return api.LogTail(query); });
}

TConsoleAction NoSuchCall(const TConsoleApi&, const TConsoleRequest&, const TParams&) {
  return Answer(ApiError(404, "no such call"));
}

using M = TConsoleMethod;

constexpr TConsoleRoute kRoutes[] = {
    {M::Get, "/metrics", false, Metrics},
    {M::Post, "/api/login", false, LogIn},
    {M::Get, "/api/session", true, Session},
    {M::Post, "/api/logout", true, LogOut},
    {M::Get, "/api/status", true, Status},
    {M::Get, "/api/messages", true, Messages},
    {M::Post, "/api/messages", true, Upload},
    {M::Get, "/api/messages/{id}", true, MessageHead},
    {M::Delete, "/api/messages/{id}", true, Delete},
    {M::Put, "/api/messages/{id}", true, Upload},
    {M::Get, "/api/messages/{id}/wav", true, Wave},
    {M::Post, "/api/reserve", true, Reserve},
    {M::Get, "/api/held/{kind}", true, HeldList},
    {M::Get, "/api/held/{kind}/{key}", true, HeldItem},
    {M::Get, "/api/held/{kind}/{key}/raw", true, HeldRaw},
    {M::Get, "/api/log", true, Log},
    {M::Other, "/api/*", true, NoSuchCall},
    {M::Get, "/*", false, Page},
};

// Whether `pattern` matches `segments`; its "{name}" segments go to `params`.
bool Matches(std::string_view pattern, const std::vector<std::string>& segments, TParams& params) {
  params.clear();
  size_t i = 0;
  while (!pattern.empty()) {
    pattern.remove_prefix(1);  // the '/'
    const size_t slash = pattern.find('/');
    const std::string_view part = pattern.substr(0, slash);
    pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
    if (part == "*") return true;
    if (i == segments.size()) return false;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') params.push_back(segments[i]);
    else if (part != segments[i]) return false;
    ++i;
  }
  return i == segments.size();
}

bool Answers(TConsoleMethod row, TConsoleMethod method) {
  return row == method || row == TConsoleMethod::Other || (row == TConsoleMethod::Get && method == TConsoleMethod::Head);
}

// The first row whose pattern matches, and the row of that pattern for `method` (null when none).
const TConsoleRoute* FirstMatch(TConsoleMethod method, const std::vector<std::string>& segments, TParams& params,
                                const TConsoleRoute*& row) {
  row = nullptr;
  for (const TConsoleRoute& r : kRoutes) {
    if (!Matches(r.pattern, segments, params)) continue;
    for (const TConsoleRoute& same : kRoutes)
      if (std::string_view(same.pattern) == r.pattern && Answers(same.method, method)) row = &same;
    return &r;
  }
  return nullptr;
}

}  // namespace

std::span<const TConsoleRoute> ConsoleRoutes() { return kRoutes; }

const TConsoleRoute* FindConsoleRoute(TConsoleMethod method, const std::vector<std::string>& segments,
                                      std::vector<std::string>* params) {
  TParams found;
  const TConsoleRoute* row = nullptr;
  FirstMatch(method, segments, found, row);
  if (params) *params = std::move(found);
  return row;
}

bool IsUploadRoute(TConsoleMethod method, const std::vector<std::string>& segments) {
  const TConsoleRoute* row = FindConsoleRoute(method, segments);
  return row && row->handler == Upload;
}

TConsoleAction RouteRequest(const TConsoleApi& api, const TConsoleRequest& request) {
  TParams params;
  const TConsoleRoute* row = nullptr;
  const TConsoleRoute* first = FirstMatch(request.method, request.segments, params, row);
  // The catch-all rows leave no path unmatched.
  if (!first) return Answer(ApiError(404, "no such page"));
  if (first->session && request.admission == TAdmission::NoSession) return Answer(ApiError(401, "not logged in"));
  if (first->session && request.admission == TAdmission::WrongToken)
    return Answer(ApiError(403, "the X-Console-Token header is missing or wrong"));
  if (!row) return Answer(ApiError(405, "method not allowed"));
  return row->handler(api, request, params);
}

}  // namespace fsrv
