// libFuzzer target: the response rules over an arbitrary rule table and body.
// Input: the first byte picks the status; the rest up to a blank line is the
// rule table (name=value lines), after it the response body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int status = 100 + data[0] * 2;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = rest.find("\n\n");
  const std::string table = rest.substr(0, split);
  const std::string body = split == std::string::npos ? std::string() : rest.substr(split + 2);
  fsrv::TResponseDocument doc;
  doc.Load(body);
  fsrv::TKeyValueList result;
  fsrv::TResponseRules(fsrv::TKeyValueList::FromText(table)).Evaluate(result, status, doc, "fuzz",
                                                                       [](const std::string&) {});
  return 0;
}
