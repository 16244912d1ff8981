/*
 * Decodes encoded words in mail headers and writes and reads delimited lists. DecodeHeader finds
 * each word, hands its content to DecodeQWord or DecodeBase64 and puts the resulting bytes in its
 * place; it reports the charset but converts nothing, which is left to the caller. ListText quotes
 * items so that ParseCommaText can split a comma list again. The functions share no state, and a
 * bad hexadecimal pair in DecodeQWord throws EMailDecodeError out through DecodeHeader.
 */
#include "mail/uMailUtil.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdint>

namespace fsrv {

namespace {

// Independent of the locale; bytes outside a to z, Cyrillic ones included, stay as they are.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// First position at or after `from` where `needle` (upper case) occurs in
// `text` compared ASCII case-blind; npos when none.
size_t FindUpper(const std::string& text, const char* needle, size_t from) {
  const size_t n = std::char_traits<char>::length(needle);
  if (n > text.size()) return std::string::npos;
  for (size_t i = from; i + n <= text.size(); ++i) {
    size_t k = 0;
    while (k < n && UpperAscii(text[i + k]) == needle[k]) ++k;
    if (k == n) return i;
  }
  return std::string::npos;
}

// These are prefixes: "=?ISO" covers iso-8859-1 and iso-8859-5 alike. A word whose charset starts
// with none of them stays encoded in the text.
constexpr const char* kFamilies[] = {"=?ISO", "=?WINDOWS", "=?KOI8", "=?UTF-8", "=?UTF-7"};

// The first occurrence of the first family, in priority order, that occurs
// at or after `from`.
size_t FindCandidate(const std::string& text, size_t from) {
  for (const char* family : kFamilies) {
    const size_t p = FindUpper(text, family, from);
    if (p != std::string::npos) return p;
  }
  return std::string::npos;
}

bool IsBlank(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = UpperAscii(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool SameAscii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

// "=CF_a" becomes the byte CF, a blank and "a". A '=' with fewer than two characters after it is
// kept as it stands.
std::string DecodeQWord(const std::string& encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && encoded.size() - i >= 3) {
      // Two characters follow: a hexadecimal byte, blanks around it ignored.
      std::string two = encoded.substr(i + 1, 2);
      size_t b = 0, e = two.size();
      while (b < e && two[b] == ' ') ++b;
      while (e > b && two[e - 1] == ' ') --e;
      // Starting at -1 makes two blanks after '=' an error, while one digit beside a blank is
      // accepted: "= A" gives 10.
      int value = b < e ? 0 : -1;
      for (size_t k = b; k < e && value >= 0; ++k) {
        const int h = HexValue(two[k]);
        value = h < 0 ? -1 : value * 16 + h;
      }
      if (value < 0) throw EMailDecodeError("'=" + two + "' не является шестнадцатеричным числом");
      out += char(value);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string DecodeBase64(const std::string& encoded) {
  // Base64 yields at most three bytes for four characters, so this buffer has room for all output;
  // the decoder returns the true length.
  std::string out(encoded.size() + 4, '\0');
  int state = 0;
  guint32 save = 0;
  const size_t n = g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(encoded.data()),
                                                      encoded.size(), reinterpret_cast<unsigned char*>(out.data()),
                                                      &state, &save);
  out.resize(n);
  return out;
}

// "=?UTF-8?Q?a?= =?UTF-8?Q?b?=" becomes "ab". The first word is replaced by "a" and previousEnd is
// 1; the second starts at 2 with only a blank between, so the replacement starts at 1 and takes
// the blank with it. Charset ends as that of the last word decoded, and stays empty when there was
// none.
TDecodedHeader DecodeHeader(const std::string& header) {
  TDecodedHeader r;
  std::string& text = r.Text;
  text = header;
  bool previous = false;  // the previous candidate was well-formed and decoded
  size_t previousEnd = 0;  // end of its decoded text
  size_t s = FindCandidate(text, 0);
  while (s != std::string::npos) {
    // The shortest prefix, "=?ISO", is 5 characters long, so the search starts past the word's own
    // opening '?'.
    const size_t q1 = text.find('?', s + 5);
    const size_t q2 = q1 == std::string::npos ? q1 : text.find('?', q1 + 1);
    // Searching after q2 keeps the '?' before the content from pairing with a content that starts
    // with '=', as in "?Q?=CF?=".
    const size_t e = q2 == std::string::npos ? q2 : text.find("?=", q2 + 1);
    bool wellFormed = e != std::string::npos;
    for (size_t i = s; wellFormed && i < e; ++i)
      if (IsBlank(text[i])) wellFormed = false;
    if (wellFormed) {
      r.Charset = text.substr(s + 2, q1 - s - 2);
      const char letter = text[q1 + 1];
      const std::string encoded = text.substr(q2 + 1, e - q2 - 1);
      size_t start = s;
      const size_t wordEnd = e + 2;
      // The next search starts one past s and can land inside the text just decoded; there is no
      // gap to remove then.
      if (previous && previousEnd <= s) {
        bool blanks = true;
        for (size_t i = previousEnd; i < s && blanks; ++i) blanks = IsBlank(text[i]);
        if (blanks) start = previousEnd;
      }
      // Any letter but Q, in either case, is taken as base64.
      const std::string decoded =
          encoded.empty() ? std::string() : (UpperAscii(letter) == 'Q' ? DecodeQWord(encoded) : DecodeBase64(encoded));
      text.replace(start, wordEnd - start, decoded);
      s = start;
      previousEnd = start + decoded.size();
      previous = true;
    } else {
      // A malformed word stays in the text, so the blanks after it are kept too.
      previous = false;
    }
    s = FindCandidate(text, s + 1);
  }
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\0') clean += c;
  text.swap(clean);
  return r;
}

// The items a b and c"d with ',' give "a b","c""d".
std::string ListText(const std::vector<std::string>& items, char delimiter) {
  // Without the quotes, a list of one empty item would look the same as an empty list.
  if (items.size() == 1 && items[0].empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += delimiter;
    const std::string& item = items[i];
    bool quote = false;
    // The unsigned type matters: as signed char, bytes above 127 could be negative and would force
    // quotes on Cyrillic text.
    for (unsigned char c : item)
      if (c <= ' ' || c == '"' || c == uint8_t(delimiter)) quote = true;
    if (!quote) {
      out += item;
      continue;
    }
    out += '"';
    for (char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Blanks separate items just as commas do: the text a, "b c" d, gives a, then b c, then d, then an
// empty item for the closing comma.
std::vector<std::string> ParseCommaText(const std::string& text) {
  std::vector<std::string> items;
  const auto blank = [](unsigned char c) { return c >= 1 && c <= ' '; };
  size_t p = 0;
  const size_t n = text.size();
  // A zero byte ends the text, as it would a C string.
  const size_t end = std::min(n, text.find('\0'));
  while (p < end && blank(uint8_t(text[p]))) ++p;
  while (p < end) {
    std::string item;
    if (text[p] == '"') {
      ++p;
      while (p < end) {
        if (text[p] == '"') {
          // A doubled quote inside quotes stands for one quote; a single one closes the item. If
          // none closes it, the item runs to the end of the text.
          if (p + 1 < end && text[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += text[p++];
      }
    } else {
      // The item is empty when a comma stands here, so ",a" gives an empty item and then a.
      const size_t b = p;
      while (p < end && uint8_t(text[p]) > ' ' && text[p] != ',') ++p;
      item.assign(text, b, p - b);
    }
    items.push_back(std::move(item));
    while (p < end && blank(uint8_t(text[p]))) ++p;
    if (p < end && text[p] == ',') {
      // Only a comma that is the very last character adds an empty item; with a blank after it,
      // none is added.
      if (p + 1 >= end) items.emplace_back();
      do ++p;
      while (p < end && blank(uint8_t(text[p])));
    }
  }
  return items;
}

}  // namespace fsrv
