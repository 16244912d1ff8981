// A stored voice message served as a WAV file made on the fly: the head the
// store's WAV writer gives A-law, the message's bytes, and the pad byte of an
// odd data chunk. Also the one byte range of a Range header.
#pragma once
#include <cstdint>
#include <string>

namespace fsrv {

// The bytes before the samples of an A-law WAV file of `dataBytes` samples.
std::string AlawWaveHead(uint32_t dataBytes);
// The whole file's size for a message of `dataBytes` bytes.
uint64_t AlawWaveSize(uint32_t dataBytes);

struct TByteRange {
  enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
  uint64_t first = 0, last = 0;  // inclusive, for Part
};
// A Range header over a resource of `size` bytes. A header that is not one
// single byte range is ignored (the whole is sent), as the protocol allows.
TByteRange ParseRange(const std::string& header, uint64_t size);

}  // namespace fsrv
