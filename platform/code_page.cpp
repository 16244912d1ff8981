#include "platform/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/text.h"

namespace fsrv::platform {

namespace {

// ---- KOI8-R: А..Я with Ё, then а..я with ё ----

// KOI8-R codes of А Б В Г Д Е Ё Ж З И Й К Л М Н О П Р С Т У Ф Х Ц Ч Ш Щ Ъ Ы Ь Э Ю Я.
constexpr uint8_t kKoiUpper[33] = {0xE1, 0xE2, 0xF7, 0xE7, 0xE4, 0xE5, 0xB3, 0xF6, 0xFA, 0xE9, 0xEA,
                                   0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF2, 0xF3, 0xF4, 0xF5, 0xE6,
                                   0xE8, 0xE3, 0xFE, 0xFB, 0xFD, 0xFF, 0xF9, 0xF8, 0xFC, 0xE0, 0xF1};

struct KoiTables {
  std::array<uint8_t, 256> encode{}, decode{};
  KoiTables() {
    for (int i = 0; i < 256; ++i) encode[i] = decode[i] = uint8_t(i);
    for (int i = 0; i < 33; ++i) {
      // Windows-1251: А..Я at C0..DF with Ё (A8) after Е; lower case 20h above, ё at B8.
      const uint8_t up = i == 6 ? 0xA8 : uint8_t(0xC0 + (i < 6 ? i : i - 1));
      const uint8_t low = i == 6 ? 0xB8 : uint8_t(up + 0x20);
      const uint8_t koiUp = kKoiUpper[i];
      const uint8_t koiLow = i == 6 ? 0xA3 : uint8_t(koiUp - 0x20);
      encode[up] = koiUp;
      encode[low] = koiLow;
      decode[koiUp] = up;
      decode[koiLow] = low;
    }
  }
};

const KoiTables& Koi() {
  static const KoiTables t;
  return t;
}

// ---- Macintosh ----

constexpr uint8_t kMacDecode[128] = {
    0xC4, 0xC5, 0xC7, 0xC9, 0xD1, 0xD6, 0xDC, 0xE1, 0xE0, 0xE2, 0xE4, 0xE3, 0xE5, 0xE7, 0xE9, 0xE8,
    0xEA, 0xEB, 0xED, 0xEC, 0xEE, 0xEF, 0xF1, 0xF3, 0xF2, 0xF4, 0xF6, 0xF5, 0xFA, 0xF9, 0xFB, 0xFC,
    0xDD, 0xB0, 0xA2, 0xA3, 0xA7, 0x80, 0xB6, 0xDF, 0xAE, 0xA9, 0x81, 0xB4, 0xA8, 0x82, 0xC6, 0xD8,
    0x83, 0xB1, 0xBE, 0x84, 0xA5, 0xB5, 0x8F, 0x85, 0xBD, 0xBC, 0x86, 0xAA, 0xBA, 0x87, 0xE6, 0xF8,
    0xBF, 0xA1, 0xAC, 0x88, 0x9F, 0x89, 0x90, 0xAB, 0xBB, 0x8A, 0xA0, 0xC0, 0xC3, 0xD5, 0x91, 0xA6,
    0xAD, 0x8B, 0xB3, 0xB2, 0x8C, 0xB9, 0xF7, 0xD7, 0xFF, 0x8D, 0x8E, 0xA4, 0xD0, 0xF0, 0xDE, 0xFE,
    0xFD, 0xB7, 0x92, 0x93, 0x94, 0xC2, 0xCA, 0xC1, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0xD3, 0xD4,
    0x95, 0xD2, 0xDA, 0xDB, 0xD9, 0x9E, 0x96, 0x97, 0xAF, 0x98, 0x99, 0x9A, 0xB8, 0x9B, 0x9C, 0x9D};

struct MacTables {
  std::array<uint8_t, 256> encode{}, decode{};
  MacTables() {
    for (int i = 0; i < 128; ++i) encode[i] = decode[i] = uint8_t(i);
    for (int i = 0; i < 128; ++i) {
      decode[128 + i] = kMacDecode[i];
      encode[kMacDecode[i]] = uint8_t(128 + i);
    }
  }
};

const MacTables& Mac() {
  static const MacTables t;
  return t;
}

// ---- EBCDIC: code page 037 for printable ASCII, with the server's changes ----

// Code page 037 bytes of 0x20..0x7E.
constexpr uint8_t kCp037[95] = {
    0x40, 0x5A, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,  // sp..'/'
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,  // 0..'?'
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,  // @..O
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xBA, 0xE0, 0xBB, 0xB0, 0x6D,  // P.._
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,  // `..o
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x4F, 0xD0, 0xA1};      // p..~

struct EbcdicTables {
  std::array<uint8_t, 256> encode{}, decode{};
  EbcdicTables() {
    for (int c = 0x20; c <= 0x7E; ++c) {
      encode[c] = kCp037[c - 0x20];
      decode[kCp037[c - 0x20]] = uint8_t(c);
    }
    for (char c : {'[', ']', '^', '{', '}'}) encode[uint8_t(c)] = 0;
    for (uint8_t b : {0xB0, 0xBA, 0xBB, 0xC0, 0xD0}) decode[b] = 0;
    encode[uint8_t('|')] = 0x6A;
    encode[0xFE] = 0x4F;
    decode[0x4F] = 0xFE;
    decode[0x6A] = '|';
    decode[0x51] = '&';
  }
};

const EbcdicTables& Ebcdic() {
  static const EbcdicTables t;
  return t;
}

std::string MapBytes(const std::array<uint8_t, 256>& table, const std::string& text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = char(table[uint8_t(text[i])]);
  return out;
}

// ---- UTF-8 through iconv ----

struct IconvHandle {
  iconv_t cd;
  IconvHandle(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (cd != iconv_t(-1)) iconv_close(cd);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
};

// Code points of the 256 Windows-1251 bytes (0 for the one undefined byte,
// except byte 0 itself) and the reverse map.
struct Win1251Tables {
  std::array<uint32_t, 256> toUnicode{};
  std::unordered_map<uint32_t, uint8_t> fromUnicode;
  Win1251Tables() {
    IconvHandle h("UTF-32LE", "CP1251");
    for (int b = 0; b < 256; ++b) {
      if (h.cd == iconv_t(-1)) {
        toUnicode[b] = b < 128 ? uint32_t(b) : 0;
        continue;
      }
      char in = char(b);
      uint32_t cp = 0;
      char* ip = &in;
      size_t il = 1, ol = 4;
      char* op = reinterpret_cast<char*>(&cp);
      iconv(h.cd, nullptr, nullptr, nullptr, nullptr);
      toUnicode[b] = iconv(h.cd, &ip, &il, &op, &ol) == size_t(-1) ? 0 : cp;
    }
    for (int b = 255; b >= 0; --b)
      if (toUnicode[b] || b == 0) fromUnicode[toUnicode[b]] = uint8_t(b);
  }
};

const Win1251Tables& Win1251() {
  static const Win1251Tables t;
  return t;
}

// Names handed to iconv: a charset name and nothing else (iconv reads "//"
// and "," as conversion options).
bool SafeCharsetName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == ':' || c == '+' || c == '(' || c == ')'))
      return false;
  return true;
}

// The names of the server's own code page: texts in it pass unchanged.
bool ServerCodePage(const std::string& name) {
  return name.empty() || SameAscii(name, "windows-1251") || SameAscii(name, "cp1251") ||
         SameAscii(name, "x-cp1251");
}

// Runs `cd` over all of `in` into `out`. On a sequence it cannot convert it
// calls `bad` with the input position, which appends a replacement and
// returns how many input bytes to skip.
template <typename Bad>
void RunIconv(iconv_t cd, const char* data, size_t size, std::string& out, Bad bad) {
  char* ip = const_cast<char*>(data);
  size_t il = size;
  std::string chunk(4096, '\0');
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  while (il > 0) {
    char* op = chunk.data();
    size_t ol = chunk.size();
    const size_t rc = iconv(cd, &ip, &il, &op, &ol);
    const int err = rc == size_t(-1) ? errno : 0;
    out.append(chunk.data(), chunk.size() - ol);
    if (rc != size_t(-1) || err == E2BIG) continue;
    // EILSEQ: replaced and skipped; EINVAL (a sequence cut at the end): replaced, and the end.
    const size_t skip = err == EINVAL ? il : std::min(il, bad(out, ip - data, err));
    if (err == EINVAL) bad(out, ip - data, err);
    ip += skip;
    il -= skip;
  }
  // Shift states of stateful charsets return to the initial one.
  char* op = chunk.data();
  size_t ol = chunk.size();
  iconv(cd, nullptr, nullptr, &op, &ol);
  out.append(chunk.data(), chunk.size() - ol);
}

// From `charset` to Windows-1251 through iconv: '?' for a character
// Windows-1251 lacks and for bytes that are no character of `charset`.
bool IconvToWin1251(const std::string& charset, const std::string& text, std::string& out) {
  if (!SafeCharsetName(charset)) return false;
  IconvHandle h("UTF-32LE", charset.c_str());
  if (h.cd == iconv_t(-1)) return false;
  std::string wide;
  wide.reserve(text.size() * 4);
  static const char kQuestion[4] = {'?', 0, 0, 0};
  RunIconv(h.cd, text.data(), text.size(), wide, [](std::string& o, size_t, int) {
    o.append(kQuestion, 4);
    return size_t(1);
  });
  out.clear();
  out.reserve(wide.size() / 4);
  for (size_t i = 0; i + 4 <= wide.size(); i += 4) {
    uint32_t cp = 0;
    for (int k = 3; k >= 0; --k) cp = (cp << 8) | uint8_t(wide[i + size_t(k)]);
    out += Win1251Char(cp);
  }
  return true;
}

// From Windows-1251 to `charset` through iconv: '?' for a character the
// charset lacks.
bool IconvFromWin1251(const std::string& charset, const std::string& text, std::string& out) {
  if (!SafeCharsetName(charset)) return false;
  IconvHandle h(charset.c_str(), "UTF-32LE");
  if (h.cd == iconv_t(-1)) return false;
  const auto& t = Win1251();
  std::string wide;
  wide.reserve(text.size() * 4);
  for (unsigned char c : text) {
    uint32_t cp = t.toUnicode[c];
    if (cp == 0 && c != 0) cp = '?';
    for (int k = 0; k < 4; ++k) wide += char(cp >> (8 * k));
  }
  out.clear();
  RunIconv(h.cd, wide.data(), wide.size(), out, [&h](std::string& o, size_t, int) {
    // The charset's own question mark (it may not be one byte).
    char q[4] = {'?', 0, 0, 0};
    char* ip = q;
    size_t il = 4;
    char buf[16];
    char* op = buf;
    size_t ol = sizeof buf;
    if (iconv(h.cd, &ip, &il, &op, &ol) != size_t(-1)) o.append(buf, sizeof buf - ol);
    return size_t(4);
  });
  return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// ---- modified UTF-7 ----

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

bool Printable(uint8_t b) { return b >= 0x20 && b <= 0x7E; }

}  // namespace

TCharsetCode CharsetCode(const std::string& name) {
  if (SameAscii(name, "koi8-r")) return ccKOI8R;
  if (SameAscii(name, "utf-8")) return ccUTF8;
  if (SameAscii(name, "utf-7")) return ccUTF7;
  if (SameAscii(name, "MAC")) return ccMAC;
  if (SameAscii(name, "EBCDIC")) return ccEBCDIC;
  return ccNone;
}

std::string Win1251ToUtf8(const std::string& text) {
  const auto& t = Win1251();
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    const uint32_t cp = t.toUnicode[c];
    if (cp == 0 && c != 0)
      out += '?';
    else
      AppendUtf8(out, cp);
  }
  return out;
}

char Win1251Char(uint32_t codePoint) {
  const auto& t = Win1251().fromUnicode;
  const auto it = t.find(codePoint);
  return it == t.end() ? '?' : char(it->second);
}

namespace {
// What a UTF-8 reading lost: sequences that were no UTF-8, and characters
// that Windows-1251 lacks.
struct TUtf8Loss {
  size_t invalid = 0;
  size_t unmapped = 0;
};

std::string Utf8ToWin1251Counting(const std::string& text, TUtf8Loss& loss) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = uint8_t(text[i]);
    if (b < 0x80) {
      out += char(b);
      ++i;
      continue;
    }
    // The lead byte fixes how many continuation bytes follow and, for the
    // first of them, a narrower range that keeps out overlong forms,
    // surrogates and code points past U+10FFFF.
    size_t need = 0;
    uint32_t cp = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      const uint8_t c = uint8_t(text[j]);
      if (c < lo || c > hi) break;
      cp = cp << 6 | (c & 0x3F);
      lo = 0x80;
      hi = 0xBF;
      ++got;
      ++j;
    }
    if (need > 0 && got == need) {
      const char c = Win1251Char(cp);
      if (c == '?') ++loss.unmapped;
      out += c;
    } else {
      ++loss.invalid;
      out += '?';
    }
    i = j;  // a byte that broke the sequence starts the next one
  }
  return out;
}
}  // namespace

std::string Utf8ToWin1251(const std::string& text) {
  TUtf8Loss loss;
  return Utf8ToWin1251Counting(text, loss);
}

bool IsUtf8(const std::string& text) {
  TUtf8Loss loss;
  Utf8ToWin1251Counting(text, loss);
  return loss.invalid == 0;
}

bool Utf8ToWin1251Exact(const std::string& text, std::string& out) {
  TUtf8Loss loss;
  out = Utf8ToWin1251Counting(text, loss);
  return loss.invalid == 0 && loss.unmapped == 0;
}

size_t Utf8Prefix(const std::string& text, size_t max) {
  if (max >= text.size()) return text.size();
  size_t cut = max;
  // Step back over continuation bytes to the start of the cut character.
  while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80 && max - cut < 3) --cut;
  return (uint8_t(text[cut]) & 0xC0) == 0x80 ? max : cut;
}

std::vector<uint8_t> Win1251ToUcs2BE(const std::string& text) {
  const auto& t = Win1251();
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    uint32_t cp = t.toUnicode[c];
    if (cp == 0 && c != 0) cp = '?';
    out.push_back(uint8_t(cp >> 8));
    out.push_back(uint8_t(cp));
  }
  return out;
}

std::string Ucs2BEToWin1251(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size / 2 + 1);
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    const uint32_t unit = uint32_t(data[i] << 8 | data[i + 1]);
    // A surrogate pair is one character, and outside the code page anyway.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < size && data[i + 2] >= 0xDC && data[i + 2] <= 0xDF) i += 2;
    out += unit >= 0xD800 && unit <= 0xDFFF ? '?' : Win1251Char(unit);
  }
  if (i < size) out += '?';  // half a unit at the end
  return out;
}

bool CharsetToUtf8(const std::string& text, const std::string& charset, std::string& out) {
  if (!SafeCharsetName(charset)) return false;
  IconvHandle h("UTF-8", charset.c_str());
  if (h.cd == iconv_t(-1)) return false;
  out.clear();
  char* ip = const_cast<char*>(text.data());
  size_t il = text.size();
  char buf[4096];
  while (il > 0) {
    char* op = buf;
    size_t ol = sizeof buf;
    const size_t r = iconv(h.cd, &ip, &il, &op, &ol);
    out.append(buf, size_t(op - buf));
    if (r == size_t(-1) && errno != E2BIG) return false;
  }
  char* op = buf;
  size_t ol = sizeof buf;
  iconv(h.cd, nullptr, nullptr, &op, &ol);
  out.append(buf, size_t(op - buf));
  return true;
}

namespace {

// Modified UTF-7 of 16-bit units: printable ASCII but "&" as itself, "&" as
// "&-", every other run in base64 between "&" and "-".
std::string EncodeUtf7Units(const std::u16string& units) {
  std::string out;
  out.reserve(units.size() + 8);
  const auto printable = [](char16_t u) { return u < 0x80 && Printable(uint8_t(u)); };
  size_t i = 0;
  while (i < units.size()) {
    const char16_t u = units[i];
    if (u == u'&') {
      out += "&-";
      ++i;
    } else if (printable(u)) {
      out += char(u);
      ++i;
    } else {
      out += '&';
      uint32_t bits = 0;
      int count = 0;
      while (i < units.size() && !printable(units[i])) {
        bits = (bits << 16) | units[i];
        count += 16;
        while (count >= 6) {
          count -= 6;
          out += kB64[(bits >> count) & 0x3F];
        }
        bits &= (1u << count) - 1;
        ++i;
      }
      if (count > 0) out += kB64[(bits << (6 - count)) & 0x3F];
      out += '-';
    }
  }
  return out;
}

}  // namespace

std::string EncodeUtf7(const std::string& text) {
  // Each byte as the 16-bit unit of the same value.
  std::u16string units;
  units.reserve(text.size());
  for (unsigned char c : text) units += char16_t(c);
  return EncodeUtf7Units(units);
}

std::string EncodeImapMailboxName(const std::string& text) {
  const auto& t = Win1251();
  std::u16string units;
  units.reserve(text.size());
  for (unsigned char c : text) {
    const uint32_t cp = t.toUnicode[c];
    units += cp == 0 && c != 0 ? u'?' : char16_t(cp);  // Windows-1251 lies inside the 16-bit plane
  }
  return EncodeUtf7Units(units);
}

std::string DecodeUtf7(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = uint8_t(text[i]);
    if (!Printable(b)) throw ECodePageError("Ошибка декодирования UTF-7: недопустимый символ вне кодированной части");
    if (b != '&') {
      out += char(b);
      ++i;
      continue;
    }
    ++i;
    if (i < text.size() && text[i] == '-') {
      out += '&';
      ++i;
      continue;
    }
    uint32_t bits = 0;
    int count = 0;
    bool closed = false;
    while (i < text.size()) {
      const char c = text[i++];
      if (c == '-') {
        closed = true;
        break;
      }
      const int v = B64Value(c);
      if (v < 0) throw ECodePageError("Ошибка декодирования UTF-7: недопустимый символ в кодированной части");
      bits = (bits << 6) | uint32_t(v);
      count += 6;
      if (count >= 16) {
        count -= 16;
        const uint32_t unit = (bits >> count) & 0xFFFF;
        bits &= (1u << count) - 1;
        if (unit >= 0x20 && unit <= 0x7E)
          throw ECodePageError("Ошибка декодирования UTF-7: закодирован печатный символ");
        out += char(unit & 0xFF);
      }
    }
    if (!closed) throw ECodePageError("Ошибка декодирования UTF-7: нет завершающего символа \"-\"");
    if (count >= 6 || bits != 0) throw ECodePageError("Ошибка декодирования UTF-7: лишние биты в кодированной части");
  }
  return out;
}

std::string EncodeText(TCharsetCode code, const std::string& text) {
  switch (code) {
    case ccKOI8R: {
      // The letters by the table; what else KOI8-R holds (dashes, quotes,
      // box drawing) through iconv, '?' for what it lacks.
      std::string out;
      return IconvFromWin1251("KOI8-R", text, out) ? out : MapBytes(Koi().encode, text);
    }
    case ccUTF8: return Win1251ToUtf8(text);
    case ccUTF7: return EncodeUtf7(text);
    case ccMAC: return MapBytes(Mac().encode, text);
    case ccEBCDIC: return MapBytes(Ebcdic().encode, text);
    case ccNone: break;
  }
  return text;
}

std::string DecodeText(TCharsetCode code, const std::string& text) {
  switch (code) {
    case ccKOI8R: {
      std::string out;
      return IconvToWin1251("KOI8-R", text, out) ? out : MapBytes(Koi().decode, text);
    }
    case ccUTF8: return Utf8ToWin1251(text);
    case ccUTF7: return DecodeUtf7(text);
    case ccMAC: return MapBytes(Mac().decode, text);
    case ccEBCDIC: return MapBytes(Ebcdic().decode, text);
    case ccNone: break;
  }
  return text;
}

bool CharsetKnown(const std::string& charset) {
  if (CharsetCode(charset) != ccNone || ServerCodePage(charset)) return true;
  if (!SafeCharsetName(charset)) return false;
  IconvHandle h("UTF-32LE", charset.c_str());
  return h.cd != iconv_t(-1);
}

std::string EncodeText(const std::string& charset, const std::string& text) {
  const TCharsetCode code = CharsetCode(charset);
  std::string out;
  if (code == ccNone && !ServerCodePage(charset) && IconvFromWin1251(charset, text, out)) return out;
  return EncodeText(code, text);
}

std::string DecodeText(const std::string& charset, const std::string& text) {
  const TCharsetCode code = CharsetCode(charset);
  std::string out;
  if (code == ccNone && !ServerCodePage(charset) && IconvToWin1251(charset, text, out)) return out;
  return DecodeText(code, text);
}

}  // namespace fsrv::platform
