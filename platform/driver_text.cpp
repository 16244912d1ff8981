/*
 * Turns the driver interface's two texts into vectors of strings and back. File lists are quoted
 * path by path on the way out and read back with one index that moves from comma to comma. A
 * resource text is first cut into lines, and each line is then parsed separately, so one bad line
 * does not spoil the others. A file-list split that fails leaves the paths read so far in the
 * caller's vector.
 */
#include "platform/driver_text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace fsrv::platform {

std::string JoinFileList(const std::vector<std::string>& paths) {
  std::string list;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) list += ',';
    const std::string& p = paths[i];
    // An empty path matches nothing here and is written bare, so it shows only as the gap between
    // two commas.
    if (p.find_first_of(" ,\"") == std::string::npos) {
      list += p;
      continue;
    }
    list += '"';
    for (char ch : p) {
      // Doubling keeps an inner quote from looking like the closing one: a"b is written as "a""b".
      if (ch == '"') list += '"';
      list += ch;
    }
    list += '"';
  }
  return list;
}

bool SplitFileList(const std::string& list, std::vector<std::string>& out) {
  size_t i = 0;
  while (i <= list.size()) {
    std::string item;
    if (i < list.size() && list[i] == '"') {
      ++i;
      for (;;) {
        if (i >= list.size()) return false;
        if (list[i] == '"') {
          if (i + 1 < list.size() && list[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += list[i++];
      }
      // After the closing quote only a comma or the end may follow, so "a"b is refused.
      if (i < list.size() && list[i] != ',') return false;
    } else {
      size_t comma = list.find(',', i);
      item = list.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
      i = comma == std::string::npos ? list.size() : comma;
    }
    out.push_back(item);
    if (i >= list.size()) break;
    ++i;  // the comma; one at the very end names an empty path, read next round
  }
  return true;
}

std::string JoinResourceLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\r\n";
    text += lines[i];
  }
  return text;
}

std::vector<std::string> SplitResourceText(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  // A final line end opens no further line: "5=1" plus CR LF gives one line, not two.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

namespace {

// A decimal 32-bit integer written plainly (optional '-', digits only).
bool ParseDecimal(const std::string& s, int32_t& value) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  // strtoll reports a value beyond 64 bits only through errno, so an old error must be cleared
  // first. The range test then refuses smaller excesses such as 2147483648.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

std::optional<TResourceLine> ParseResourceLine(const std::string& line) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  TResourceLine r;
  r.Key = line.substr(0, eq);
  // The line was cut at its first '=', so a second one lands in the type and fails the digit test:
  // "5=3=1" gives nullopt.
  if (!ParseDecimal(r.Key, r.ResID) || !ParseDecimal(line.substr(eq + 1), r.Type)) return std::nullopt;
  return r;
}

}  // namespace fsrv::platform
