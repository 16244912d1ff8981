#include "http/http_text.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/ini.h"

namespace fsrv {

namespace {

// Code points of the Windows-1251 bytes 0x80..0xFF, read from iconv once.
struct TCp1251Table {
  std::array<uint32_t, 128> up{};
  std::map<uint32_t, char> down;
  TCp1251Table() {
    iconv_t cd = iconv_open("UTF-32LE", "CP1251");
    for (int b = 0x80; b <= 0xFF; ++b) {
      uint32_t cp = 0xFFFD;
      if (cd != reinterpret_cast<iconv_t>(-1)) {
        char in = static_cast<char>(b);
        char* pin = &in;
        size_t nin = 1;
        unsigned char out[4];
        char* pout = reinterpret_cast<char*>(out);
        size_t nout = 4;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &pin, &nin, &pout, &nout) != static_cast<size_t>(-1) && nout == 0)
          cp = uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
      }
      up[b - 0x80] = cp;
      if (cp != 0xFFFD) down.emplace(cp, static_cast<char>(b));
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

const TCp1251Table& Table() {
  static const TCp1251Table t;
  return t;
}

void PutUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string AnsiToUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out.push_back(c);
    else
      PutUtf8(out, Table().up[b - 0x80]);
  }
  return out;
}

std::string Utf8ToAnsi(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto& down = Table().down;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      len = 4;
    } else {
      return {};
    }
    if (i + len > n) return {};
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return {};
      cp = cp << 6 | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return {};
    auto it = down.find(cp);
    out.push_back(it == down.end() ? '?' : it->second);
    i += len;
  }
  return out;
}

bool ToUtf8(const std::string& text, const std::string& charset, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);
  out.clear();
  std::string in = text;
  char* pin = in.data();
  size_t nin = in.size();
  char buf[4096];
  while (nin > 0) {
    char* pout = buf;
    size_t nout = sizeof buf;
    size_t r = iconv(cd, &pin, &nin, &pout, &nout);
    out.append(buf, static_cast<size_t>(pout - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
  }
  char* pout = buf;
  size_t nout = sizeof buf;
  iconv(cd, nullptr, nullptr, &pout, &nout);
  out.append(buf, static_cast<size_t>(pout - buf));
  return true;
}

TFSCustomTemplate::TFSCustomTemplate(const std::string& text) : lines_(TKeyValueList::FromText(text).Lines()) {}

std::string TFSCustomTemplate::Name(int i) const {
  if (i < 0 || i >= Count()) return {};
  const std::string& l = lines_[static_cast<size_t>(i)];
  return l.substr(0, l.find('='));
}

std::string TFSCustomTemplate::Template(const std::string& name) const {
  return TKeyValueList(lines_).Value(name);
}

std::string SubstitutePlaceholders(std::string_view templ, const TPlaceholderValue& value, size_t limit) {
  std::string out;
  size_t i = 0;
  while (i < templ.size()) {
    const size_t open = templ.find('%', i);
    const size_t close = open == std::string_view::npos ? open : templ.find('%', open + 1);
    const std::string* v = close == std::string_view::npos ? nullptr : value(templ.substr(open + 1, close - open - 1));
    // Text up to the placeholder, or up to and with a '%' that opens none
    // (its closing '%' may open the next one).
    const size_t end = v ? open : std::min(templ.size(), open == std::string_view::npos ? open : open + 1);
    const size_t more = (end - i) + (v ? v->size() : 0);
    if (out.size() + more > limit)
      throw EFilledTooLarge(Format("Заполненный шаблон длиннее %zu байт", limit));
    out.append(templ.substr(i, end - i));
    if (v) {
      out += *v;
      i = close + 1;
    } else {
      i = end;
    }
  }
  return out;
}

std::string FillPlaceholders(const std::string& templ, const std::vector<std::string>& params, size_t limit) {
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& p : params) {
    const size_t eq = p.find('=');
    values.emplace(p.substr(0, eq), eq == std::string::npos ? std::string() : p.substr(eq + 1));
  }
  return SubstitutePlaceholders(
      templ,
      [&](std::string_view name) -> const std::string* {
        const auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
      },
      limit);
}

std::string UrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> DecodeFormParams(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    std::string piece = text.substr(pos, amp - pos);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string::npos)
        out.push_back(UrlDecode(piece));
      else
        out.push_back(UrlDecode(piece.substr(0, eq)) + "=" + UrlDecode(piece.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return out;
}

std::vector<std::string> TextLines(const std::string& text) { return TKeyValueList::FromText(text).Lines(); }

std::vector<std::string> RequestParams(bool postLines, const std::string& query, const std::string& body,
                                       bool formBody) {
  std::string unparsed;
  if (postLines || formBody) {
    unparsed = body;
    if (!query.empty()) unparsed += unparsed.empty() ? query : "&" + query;
  } else {
    unparsed = query;
  }
  return postLines ? TextLines(unparsed) : DecodeFormParams(unparsed);
}

TKeyValueList BuildServerMessage(const std::string& alias, const TFSRequestTemplate& templates,
                                 const std::vector<std::string>& params) {
  TKeyValueList msg;
  msg.SetValue("Alias", alias);
  size_t left = kMaxFilledBytes;
  for (int i = 0; i < templates.Count(); ++i) {
    const std::string name = templates.Name(i);
    if (name.empty()) continue;
    std::string text = templates.Template(name);
    if (!text.empty()) text = FillPlaceholders(text, params, left);
    left -= text.size();
    msg.SetValue(name, EscapeValue(text));
    if (name == "Msg") msg.SetValue("AnsiMsg", EscapeValue(Utf8ToAnsi(text)));
  }
  return msg;
}

}  // namespace fsrv
