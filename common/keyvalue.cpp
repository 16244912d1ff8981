/*
 * Keeps name=value settings as plain text lines and converts string lists to and from the forms
 * they are stored or sent in. Lookups scan the lines in order through IndexOfName, on which both
 * Value and SetValue rest. The packed form ends each item with a zero byte, so its writers drop
 * zeros inside items. Comma text uses quotes instead. Apart from the random generator behind
 * NewUidl, the free functions share no state.
 */
#include "common/keyvalue.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include "platform/text.h"

namespace fsrv {

namespace {
// A line without '=' is all name; "a=b=c" has the name "a".
std::string NameOf(const std::string& line) {
  auto eq = line.find('=');
  return eq == std::string::npos ? line : line.substr(0, eq);
}

// The unsigned cast keeps bytes above 0x7F, such as Windows-1251 letters, from turning negative
// and passing as blanks.
bool IsBlank(char c) { return c != 0 && static_cast<unsigned char>(c) <= ' '; }
}  // namespace

// Searches only the source, so inserted text is never replaced again. An empty pattern would match
// at every position without advancing, hence the early return.
std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// The first match wins; a later line with the same name stays hidden.
int TKeyValueList::IndexOfName(const std::string& name) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (platform::SameText(NameOf(lines_[i]), name)) return static_cast<int>(i);
  return -1;
}

// A missing name, a line without '=' and an empty value all give an empty string. Only the first
// '=' splits, so "a=b=c" yields "b=c".
std::string TKeyValueList::Value(const std::string& name) const {
  int i = IndexOfName(name);
  if (i < 0) return {};
  const auto& l = lines_[static_cast<size_t>(i)];
  auto eq = l.find('=');
  return eq == std::string::npos ? std::string() : l.substr(eq + 1);
}

// An empty value removes the line, so a name is not stored with nothing after it here. A replaced
// line keeps its position but takes the caller's spelling of the name.
void TKeyValueList::SetValue(const std::string& name, const std::string& value) {
  int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) lines_.erase(lines_.begin() + i);
    return;
  }
  if (i >= 0)
    lines_[static_cast<size_t>(i)] = name + "=" + value;
  else
    lines_.push_back(name + "=" + value);
}

// The last line gets its CRLF too; FromText adds no empty line for it.
std::string TKeyValueList::Text() const {
  std::string s;
  for (const auto& l : lines_) {
    s += l;
    s += "\r\n";
  }
  return s;
}

// Accepts CR, LF and CRLF, even mixed. Blank lines are kept: "a\r\n\r\nb" gives "a", "" and "b".
TKeyValueList TKeyValueList::FromText(const std::string& text) {
  TKeyValueList r;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string::npos) {
      r.lines_.push_back(text.substr(pos));
      break;
    }
    r.lines_.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (text[eol] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return r;
}

// Two zeros in a row give an empty item, and a last item without its zero is still taken.
std::vector<std::string> UnpackTexts(const uint8_t* bytes, int64_t length) {
  std::vector<std::string> r;
  if (!bytes || length <= 0) return r;
  int64_t pos = 0;
  while (pos < length) {
    int64_t end = pos;
    while (end < length && bytes[end] != 0) ++end;
    r.emplace_back(reinterpret_cast<const char*>(bytes + pos), static_cast<size_t>(end - pos));
    pos = end + 1;
  }
  return r;
}

// Must count exactly what PackTexts writes: "ab" and "" need 3 + 1 = 4 bytes.
size_t PackedSize(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += t.size() - std::count(t.begin(), t.end(), '\0') + 1;
  return n;
}

// With a null buffer it only returns the size, so a caller can ask first, allocate, then call
// again. The buffer must hold that many bytes.
size_t PackTexts(const std::vector<std::string>& texts, uint8_t* buffer) {
  size_t n = PackedSize(texts);
  if (!buffer) return n;
  size_t pos = 0;
  for (const auto& t : texts) {
    for (char c : t)
      if (c != '\0') buffer[pos++] = static_cast<uint8_t>(c);
    buffer[pos++] = 0;
  }
  return n;
}

void AppendPackedText(std::string& out, std::string_view text) {
  // A zero byte inside would end the item early and let outside text forge
  // the items after it; it carries nothing a reader could use, so it goes.
  for (char c : text)
    if (c != '\0') out.push_back(c);
  out.push_back('\0');
}

std::string PackToText(const std::vector<std::string>& texts) {
  std::string s;
  s.reserve(PackedSize(texts));
  for (const auto& t : texts) AppendPackedText(s, t);
  return s;
}

// Blanks separate items just as commas do, except inside quotes: a b,"c ""d""" gives three items:
// a, b and c "d". An unclosed quote runs to the end of the text.
std::vector<std::string> SplitCommaText(const std::string& text) {
  std::vector<std::string> items;
  size_t p = 0;
  const size_t n = text.size();
  // A zero byte ends the text, as it ended the platform's strings.
  const size_t end = std::min(n, text.find('\0'));
  while (p < end && IsBlank(text[p])) ++p;
  while (p < end) {
    std::string s;
    if (text[p] == '"') {
      ++p;
      while (p < end) {
        if (text[p] == '"') {
          // A doubled quote stands for one quote character and does not close the item.
          if (p + 1 < end && text[p + 1] == '"') {
            s.push_back('"');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        s.push_back(text[p++]);
      }
    } else {
      size_t b = p;
      while (p < end && !IsBlank(text[p]) && text[p] != ',') ++p;
      s.assign(text, b, p - b);
    }
    items.push_back(std::move(s));
    while (p < end && IsBlank(text[p])) ++p;
    if (p < end && text[p] == ',') {
      // A comma as the very last character announces one more, empty item: "a," gives "a" and "".
      if (p + 1 == end) items.emplace_back();
      do ++p;
      while (p < end && IsBlank(text[p]));
    }
  }
  return items;
}

std::string JoinCommaText(const std::vector<std::string>& items, char delimiter) {
  // A single empty item needs the quotes, since empty output would read back as no items at all.
  if (items.size() == 1 && items[0].empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(delimiter);
    const std::string& s = items[i];
    bool quote = false;
    // Anything SplitCommaText would treat as a separator or a quote forces quoting, as does a
    // custom delimiter.
    for (char c : s)
      if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == delimiter) quote = true;
    if (!quote) {
      out += s;
      continue;
    }
    out.push_back('"');
    for (char c : s) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// Replaces byte for byte, so the length stays the same and text cannot break a line; bytes above
// 0x7F are kept.
std::string FoldControls(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

std::string EscapeValue(const std::string& text) {
  // The marker itself is doubled first; done later, this would also double the markers just
  // written for tabs and line ends.
  std::string s = ReplaceAll(text, "\\0x", "\\0x\\0x");
  s = ReplaceAll(s, "\t", "\\0x09");
  s = ReplaceAll(s, "\n", "\\0x0A");
  return ReplaceAll(s, "\r", "\\0x0D");
}

std::string UnescapeValue(const std::string& text) {
  std::string s = ReplaceAll(text, "\\0x09", "\t");
  s = ReplaceAll(s, "\\0x0A", "\n");
  s = ReplaceAll(s, "\\0x0D", "\r");
  return ReplaceAll(s, "\\0x\\0x", "\\0x");
}

std::string NewUidl() {
  static std::mutex m;
  static std::mt19937 rng{std::random_device{}()};
  unsigned r;
  {
    // The generator is shared by all callers and changes on each draw, so threads take turns.
    std::lock_guard<std::mutex> g(m);
    r = rng() & 0xFFFFu;
  }
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[40];
  // Fifteen digits of local time down to the millisecond, a dash and four hex digits. The random
  // part tells apart most ids made within the same millisecond, but does not guarantee it.
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d%03d-%.4X", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(tv.tv_usec / 1000), r);
  return buf;
}

}  // namespace fsrv
