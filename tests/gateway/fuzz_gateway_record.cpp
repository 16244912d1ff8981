// Fuzz entry for the gateway record: whatever parses builds back to the same
// bytes, less the zero a last text may lack and the zero-free texts' rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/gateway_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = fsrv::ParseGatewayRecord(data, size);
  if (!r) {
    if (size >= 2) std::abort();
    return 0;
  }
  std::string in(reinterpret_cast<const char*>(data), size);
  if (size > 2 && in.back() != '\0') in.push_back('\0');
  if (fsrv::BuildGatewayRecord(*r) != in) std::abort();
  auto again = fsrv::ParseGatewayRecord(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  if (!again || again->Items.Lines() != r->Items.Lines()) std::abort();
  return 0;
}
