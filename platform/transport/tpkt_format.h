// The TPKT record format (RFC 1006), shared by the reader and the writer.
//
//   byte 0   version, always 3
//   byte 1   reserved, sent as 0 and ignored on receipt
//   byte 2-3 record length, big-endian, including these 4 header bytes
//   ...      payload
#pragma once
#include <cstddef>
#include <cstdint>

namespace fsrv::tpkt {

constexpr uint8_t kVersion = 3;
constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxRecord = 0xFFFF;
constexpr size_t kMaxPayload = kMaxRecord - kHeaderSize;

// Writes the header of a record carrying `payload` bytes (at most kMaxPayload).
inline void EncodeHeader(uint8_t* out, size_t payload) {
  const size_t total = payload + kHeaderSize;
  out[0] = kVersion;
  out[1] = 0;
  out[2] = static_cast<uint8_t>(total >> 8);
  out[3] = static_cast<uint8_t>(total & 0xFF);
}

// The total record length a header announces, or 0 when the header is not
// acceptable (wrong version, or a length shorter than the header itself).
inline size_t DecodeHeader(const uint8_t* in) {
  if (in[0] != kVersion) return 0;
  const size_t total = (static_cast<size_t>(in[2]) << 8) | in[3];
  return total < kHeaderSize ? 0 : total;
}

}  // namespace fsrv::tpkt
