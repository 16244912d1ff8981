// libFuzzer target: the parameters of an incoming request and the message
// built from them. Input: a flags byte (POST lines, form body), then the
// query, a zero byte, and the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool postLines = data[0] & 1, form = data[0] & 2;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t zero = rest.find('\0');
  const std::string query = rest.substr(0, zero);
  const std::string body = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
  const auto params = fsrv::RequestParams(postLines, query, body, form);
  const std::string joined = fsrv::JoinCommaText(params);
  // Logged parameter lists read back as they were (a zero byte ends a text).
  if (!params.empty() && joined.find('\0') == std::string::npos && fsrv::SplitCommaText(joined) != params)
    __builtin_trap();
  static const fsrv::TFSRequestTemplate templates("Msg=%Msg% %a%\r\nBody=[%b%]\r\nDoNotSave=%save%");
  fsrv::BuildServerMessage("fuzz", templates, params);
  return 0;
}
