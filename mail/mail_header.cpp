#include "mail/mail_header.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/code_page.h"
#include "platform/text.h"

namespace fsrv {

namespace {

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

bool IsBlank(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = UpperAscii(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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
  std::string out(encoded.size() + 4, '\0');
  int state = 0;
  guint32 save = 0;
  const size_t n = g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(encoded.data()),
                                                      encoded.size(), reinterpret_cast<unsigned char*>(out.data()),
                                                      &state, &save);
  out.resize(n);
  return out;
}

namespace {

// First position of `c` at or after `from` in `text`, remembered: the
// decoder asks with positions that only grow, so each byte is looked at
// about once however many candidates a hostile header holds.
class TForwardFind {
 public:
  TForwardFind(std::string_view text, bool (*match)(std::string_view, size_t)) : text_(text), match_(match) {}
  size_t From(size_t from) {
    if (valid_ && from >= from_ && (found_ == std::string_view::npos || from <= found_)) return found_;
    size_t i = from;
    while (i < text_.size() && !match_(text_, i)) ++i;
    valid_ = true;
    from_ = from;
    found_ = i < text_.size() ? i : std::string_view::npos;
    return found_;
  }

 private:
  std::string_view text_;
  bool (*match_)(std::string_view, size_t);
  bool valid_ = false;
  size_t from_ = 0;
  size_t found_ = std::string_view::npos;
};

bool IsWordEnd(std::string_view t, size_t i) { return t[i] == '?' && i + 1 < t.size() && t[i + 1] == '='; }
bool IsBlankAt(std::string_view t, size_t i) { return IsBlank(t[i]); }

}  // namespace

TDecodedHeader DecodeHeader(const std::string& header) {
  TDecodedHeader r;
  // A longer value is cut at its last blank within the limit, so that no
  // encoded word is left half.
  size_t length = header.size();
  if (length > kMaxDecodedHeader) {
    const size_t blank = header.find_last_of(" \t\r\n", kMaxDecodedHeader);
    length = blank != std::string::npos && blank > 0 ? blank : kMaxDecodedHeader;
  }
  const std::string_view text(header.data(), length);
  TForwardFind wordEnd(text, IsWordEnd), blank(text, IsBlankAt);
  std::string& out = r.Text;
  out.reserve(text.size());
  size_t copied = 0;            // text before this is in `out` (or dropped)
  bool joinable = false;        // the last thing handled was a decoded word
  std::string run, runCharset;  // decoded bytes of adjacent words of one charset
  const auto flush = [&] {
    if (!run.empty()) out += platform::DecodeText(runCharset, run);
    run.clear();
  };
  size_t s = text.find("=?");
  while (s != std::string_view::npos) {
    // =?charset?letter...?encoded?= with no blank inside.
    const size_t q1 = text.find('?', s + 2);
    const size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
    const size_t e = q2 == std::string_view::npos ? q2 : wordEnd.From(q2 + 1);
    const size_t b = blank.From(s);
    bool wellFormed = e != std::string_view::npos && (b == std::string_view::npos || b > e) && q1 > s + 2 &&
                      q1 - s - 2 <= 64;
    std::string charset;
    if (wellFormed) {
      charset.assign(text.substr(s + 2, q1 - s - 2));
      // RFC 2231 lets a language follow the charset: =?utf-8*ru?...
      const size_t star = charset.find('*');
      if (star != std::string::npos) charset.resize(star);
      wellFormed = platform::CharsetKnown(charset);  // an unknown charset's word stays as written
    }
    if (!wellFormed) {
      joinable = false;
      s = text.find("=?", s + 1);
      continue;
    }
    // Adjacent words join without the blanks between them.
    const std::string_view gap = text.substr(copied, s - copied);
    const bool onlyBlanks = std::all_of(gap.begin(), gap.end(), IsBlank);
    if (!(joinable && onlyBlanks)) {
      flush();
      out.append(gap);
    } else if (!platform::SameAscii(charset, runCharset)) {
      flush();
    }
    const char letter = text[q1 + 1];
    const std::string encoded(text.substr(q2 + 1, e - q2 - 1));
    if (!encoded.empty()) run += UpperAscii(letter) == 'Q' ? DecodeQWord(encoded) : DecodeBase64(encoded);
    runCharset = charset;
    r.Charset = charset;
    joinable = true;
    copied = e + 2;
    s = text.find("=?", copied);
  }
  flush();
  out.append(text.substr(copied));
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return r;
}

}  // namespace fsrv
