/*
 * Both comparisons share one length-then-byte loop and differ only in the folding function; bytes
 * from 0x80 up are folded only for Windows-1251.
 */
#include "platform/text.h"

namespace fsrv::platform {

namespace {

unsigned char Upper1251(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  // No upper bound is needed, as the range runs to the last byte: 0xE0 becomes 0xC0, 0xFF becomes
  // 0xDF.
  if (c >= 0xE0) return static_cast<unsigned char>(c - 32);  // а..я -> А..Я
  if (c == 0xB8) return 0xA8;                                // ё -> Ё
  return c;
}

unsigned char UpperAscii(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

template <unsigned char (*Upper)(unsigned char)>
bool SameBy(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(static_cast<unsigned char>(a[i])) != Upper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

bool SameText(std::string_view a, std::string_view b) { return SameBy<Upper1251>(a, b); }

bool SameAscii(std::string_view a, std::string_view b) { return SameBy<UpperAscii>(a, b); }

bool StartsWithAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameAscii(text.substr(0, prefix.size()), prefix);
}

std::string UpperCase1251(const std::string& s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(Upper1251(static_cast<unsigned char>(c)));
  return r;
}

std::string Trim(std::string_view s) {
  // Text lies in [b, e): " a " shrinks from 0..3 to 1..2, and all blanks end with b == e, an empty
  // result. The unsigned casts keep Cyrillic bytes, negative where char is signed, from counting
  // as blanks.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace fsrv::platform
