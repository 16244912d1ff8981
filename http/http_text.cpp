/*
 * Turns an incoming request into the key=value message announced for it, without I/O or shared
 * state. RequestParams merges query and body into name=value lines, percent-decoded unless they
 * are taken as raw lines. BuildServerMessage then fills each template from those lines through
 * FillPlaceholders, under one byte budget for all of them. SubstitutePlaceholders does the
 * scanning and throws once its limit would be passed.
 */
#include "http/http_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/code_page.h"

namespace fsrv {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TFSCustomTemplate::TFSCustomTemplate(const std::string& text) : lines_(TKeyValueList::FromText(text).Lines()) {}

std::string TFSCustomTemplate::Name(int i) const {
  if (i < 0 || i >= Count()) return {};
  const std::string& l = lines_[static_cast<size_t>(i)];
  // A line without '=' is all name: find gives npos and substr then takes the whole line.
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
    // With a=1, "5%-%a%" first tries the name "-", which has no value, so only "5%" is copied. The
    // second '%' is then free to open "%a%", and the result is "5%-1".
    const std::string* v = close == std::string_view::npos ? nullptr : value(templ.substr(open + 1, close - open - 1));
    // Text up to the placeholder, or up to and with a '%' that opens none
    // (its closing '%' may open the next one).
    const size_t end = v ? open : std::min(templ.size(), open == std::string_view::npos ? open : open + 1);
    const size_t more = (end - i) + (v ? v->size() : 0);
    // Checked before appending, so the output never grows past the limit; a result of exactly
    // `limit` bytes passes.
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
  // The transparent comparator lets the lookup use a string_view without building a string for
  // each placeholder.
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& p : params) {
    const size_t eq = p.find('=');
    // emplace leaves an existing entry alone, which is what makes the first of repeated names
    // count. A parameter without '=' gets an empty value, so its placeholder is removed, not kept.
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

std::string UrlDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsSpace) {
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
    // The body goes first, so a decoded form parameter wins over a query parameter of the same
    // name in FillPlaceholders.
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
    // Cannot wrap below zero: FillPlaceholders throws when the text would be longer than `left`.
    // The budget counts the text before escaping.
    left -= text.size();
    msg.SetValue(name, EscapeValue(text));
    // Converted from the unescaped text; each of the two values gets its own escaping afterwards.
    if (name == "Msg") msg.SetValue("AnsiMsg", EscapeValue(platform::Utf8ToWin1251(text)));
  }
  return msg;
}

}  // namespace fsrv
