/*
 * Turns INI text into an ordered list of sections, each with its trimmed key and value pairs, and
 * answers lookups by scanning that list from the top. Both ways of building an object end in
 * Parse, which picks the encoding once for the whole text and then works line by line. The readers
 * change nothing afterwards; integer and boolean reads go through the string lookup and
 * StrToIntDef, so malformed numbers fall back to the caller's default.
 */
#include "platform/ini.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include "platform/code_page.h"
#include "platform/text.h"

namespace fsrv::platform {

namespace {

std::string Unquote(const std::string& v) {
  // Two characters are needed, so a lone quote stays as it is instead of counting as its own
  // partner.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

int32_t StrToIntDef(const std::string& text, int32_t def) {
  std::string s = text;
  // "0x1F" becomes "$1F" and gives 31; a bare "0x" is left alone and ends with def at the check
  // for missing digits below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.replace(0, 2, "$");
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return def;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return def;
    v = v * base + d;
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is.
    if (v > 0xFFFFFFFFull) return def;
  }
  if (base == 10) {
    if (!neg && v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return def;
    // The negative side reaches one further: -2147483648 is accepted, while 2147483648 gives def.
    if (neg && v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) + 1) return def;
    return neg ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
  }
  // Hexadecimal wraps into the sign bit, as Delphi's Val does; negated in
  // unsigned arithmetic so that -$80000000 wraps too instead of overflowing.
  const auto u = static_cast<uint32_t>(v);
  return static_cast<int32_t>(neg ? 0u - u : u);
}

TIniFile::TIniFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return;
  exists_ = true;
  Parse(ss.str());
}

TIniFile TIniFile::FromText(const std::string& text) {
  TIniFile f;
  f.exists_ = true;
  f.Parse(text);
  return f;
}

void TIniFile::Parse(const std::string& file) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const bool bom = file.compare(0, kBom.size(), kBom) == 0;
  const std::string text = bom ? file.substr(kBom.size()) : file;
  utf8_ = bom || IsUtf8(text);
  Section* cur = nullptr;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    // One past the size ends the loop, so a last line without a line break is still read; CR LF
    // just yields an extra empty line, skipped below.
    pos = eol == std::string::npos ? text.size() + 1 : eol + 1;
    bool whole = true;
    if (utf8_) {
      std::string cp1251;
      whole = Utf8ToWin1251Exact(line, cp1251);
      line = std::move(cp1251);
    }
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      auto close = t.find(']');
      std::string name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      sections_.push_back({name, {}});
      // Taken again after each push_back, which may move the sections and leave an older pointer
      // dangling.
      cur = &sections_.back();
      if (!whole) unrepresentable_.push_back(name);
      continue;
    }
    if (!cur) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    // The first '=' splits, so "a=b=c" gives key a and value b=c; trimming before unquoting keeps
    // blanks inside the quotes.
    cur->entries.emplace_back(Trim(t.substr(0, eq)), Unquote(Trim(t.substr(eq + 1))));
    if (!whole) unrepresentable_.push_back(cur->name + "/" + cur->entries.back().first);
  }
}

const TIniFile::Section* TIniFile::Find(const std::string& section) const {
  for (const auto& s : sections_)
    if (SameText(s.name, section)) return &s;
  return nullptr;
}

bool TIniFile::SectionExists(const std::string& section) const { return Find(section) != nullptr; }

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& def) const {
  // Windows merges sections of the same name; the first matching key wins.
  for (const auto& s : sections_) {
    if (!SameText(s.name, section)) continue;
    for (const auto& [k, v] : s.entries)
      if (SameText(k, key)) return v;
  }
  return def;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const {
  return StrToIntDef(ReadString(section, key, ""), def);
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

TIniFile::Pairs TIniFile::ReadSectionValues(const std::string& section) const {
  // Unlike ReadString, this keeps repeated keys, gathered from each section of that name.
  Pairs r;
  for (const auto& s : sections_)
    if (SameText(s.name, section)) r.insert(r.end(), s.entries.begin(), s.entries.end());
  return r;
}

std::vector<std::string> TIniFile::Sections() const {
  std::vector<std::string> r;
  for (const auto& s : sections_) r.push_back(s.name);
  return r;
}

}  // namespace fsrv::platform
