// The gateway record, the one wire format every gateway speaks with the
// kernels: the gateway's code (mail 0x80, ICQ 0x83, HTTP 0x84), a
// sub-command or notification code, then key=value texts, each followed by a
// zero byte (a reader accepts a last text without its zero).
//
// Commands, replies and notifications all have this shape; the reader and
// the writer of every gateway go through these functions. Pure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/keyvalue.h"

namespace fsrv {

enum TGatewayCode : uint8_t {
  gcMail = 0x80,
  gcICQ = 0x83,
  gcHTTP = 0x84,
};

struct TGatewayRecord {
  uint8_t Gateway = 0;
  uint8_t Code = 0;
  TKeyValueList Items;
};

// The record in `data`; nothing when it is shorter than its two code bytes.
std::optional<TGatewayRecord> ParseGatewayRecord(const uint8_t* data, size_t length);
// The record's bytes. A zero byte inside a text is dropped (it would end the
// text early and forge the items after it).
std::string BuildGatewayRecord(uint8_t gateway, uint8_t code, const TKeyValueList& items);
inline std::string BuildGatewayRecord(const TGatewayRecord& record) {
  return BuildGatewayRecord(record.Gateway, record.Code, record.Items);
}

// The command word of a gateway sub-command 0..6 (the same seven in every
// gateway); "" outside.
const char* CommandWord(int code);

}  // namespace fsrv
