// The ICQ gateway's kernel record: 0x83, the sub-command or notification
// code, then the key=value texts each followed by a zero byte.
#pragma once
#include <cstdint>
#include <vector>

#include "common/keyvalue.h"

namespace fsrv {

constexpr uint8_t kICQGatewayCode = 0x83;

inline std::vector<uint8_t> ICQRecord(uint8_t code, const TKeyValueList& keys) {
  std::vector<uint8_t> r(2 + PackedSize(keys.Lines()));
  r[0] = kICQGatewayCode;
  r[1] = code;
  PackTexts(keys.Lines(), r.data() + 2);
  return r;
}

}  // namespace fsrv
