// libFuzzer target: the parameters of an incoming request, the templates
// filled with them and the message built from them. Input: a flags byte
// (1 POST lines, 2 form body, 4 a template text follows), then the query, a
// zero byte, the body and, with flag 4, a zero byte and the template lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool postLines = data[0] & 1, form = data[0] & 2, ownTemplate = data[0] & 4;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t zero = rest.find('\0');
  const std::string query = rest.substr(0, zero);
  std::string body = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
  std::string templateText = "Msg=%Msg% %a%\r\nBody=[%b%]\r\nDoNotSave=%save%";
  if (ownTemplate) {
    const size_t second = body.find('\0');
    templateText = second == std::string::npos ? std::string() : body.substr(second + 1);
    body = body.substr(0, second);
  }
  const auto params = fsrv::RequestParams(postLines, query, body, form);
  const std::string joined = fsrv::JoinCommaText(params);
  // Logged parameter lists read back as they were (a zero byte ends a text).
  if (!params.empty() && joined.find('\0') == std::string::npos && fsrv::SplitCommaText(joined) != params)
    __builtin_trap();

  // Filled once: every placeholder takes at least two bytes of the template
  // and gives at most the longest value, whatever the values hold.
  size_t longest = 0;
  for (const auto& p : params) longest = std::max(longest, p.size());
  const fsrv::TFSRequestTemplate templates(templateText);
  for (int i = 0; i < templates.Count(); ++i) {
    const std::string t = templates.Template(templates.Name(i));
    try {
      const std::string filled = fsrv::FillPlaceholders(t, params);
      if (filled.size() > fsrv::kMaxFilledBytes || filled.size() > t.size() + t.size() / 2 * longest)
        __builtin_trap();
    } catch (const fsrv::EFilledTooLarge&) {
    }
  }
  try {
    fsrv::BuildServerMessage("fuzz", templates, params);
  } catch (const fsrv::EFilledTooLarge&) {
  }
  return 0;
}
