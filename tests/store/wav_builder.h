// Small builders for WAV files and format blocks used by the voice tests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/voice_lib.h"

namespace fsrv::test {

using Bytes = std::vector<uint8_t>;

inline void PutLe(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

struct TChunk {
  TChunk(std::string i, Bytes b, std::optional<uint32_t> s = {}) : id(std::move(i)), body(std::move(b)), size(s) {}
  std::string id;
  Bytes body;
  std::optional<uint32_t> size;  // stored size field, when not the body's
};

// RIFF form of the chunks (pad bytes added after odd bodies).
inline Bytes Riff(const std::vector<TChunk>& chunks, const std::string& form = "WAVE",
                  std::optional<uint32_t> riffSize = {}) {
  Bytes inner(form.begin(), form.end());
  for (const auto& c : chunks) {
    inner.insert(inner.end(), c.id.begin(), c.id.end());
    PutLe(inner, c.size.value_or(uint32_t(c.body.size())), 4);
    inner.insert(inner.end(), c.body.begin(), c.body.end());
    if (c.body.size() & 1) inner.push_back(0);
  }
  Bytes out{'R', 'I', 'F', 'F'};
  PutLe(out, riffSize.value_or(uint32_t(inner.size())), 4);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// A format block: 16 bytes, or 18 + cbSize when `extra` is given.
inline Bytes Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                 std::optional<Bytes> extra = {}, std::optional<uint16_t> blockAlign = {}) {
  Bytes b;
  const uint16_t block = blockAlign.value_or(uint16_t(channels * bits / 8));
  PutLe(b, tag, 2);
  PutLe(b, channels, 2);
  PutLe(b, rate, 4);
  PutLe(b, rate * block, 4);
  PutLe(b, block, 2);
  PutLe(b, bits, 2);
  if (extra) {
    PutLe(b, uint16_t(extra->size()), 2);
    b.insert(b.end(), extra->begin(), extra->end());
  }
  return b;
}

// The extra bytes of an extensible format with a PCM (1) or float (3) sub-format.
inline Bytes ExtensibleExtra(uint16_t validBits, uint32_t subFormat) {
  Bytes e;
  PutLe(e, validBits, 2);
  PutLe(e, 0, 4);  // channel mask
  PutLe(e, subFormat, 4);
  for (uint8_t v : {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
    e.push_back(v);
  return e;
}

// A 50-byte format buffer, as the upload keeps one.
struct TFormatBuf {
  uint8_t bytes[kFormatBufferSize] = {};
  const TWaveFormat* get() const { return reinterpret_cast<const TWaveFormat*>(bytes); }
};

inline TFormatBuf MakeFormat(const Bytes& fmt) {
  TFormatBuf f;
  std::copy(fmt.begin(), fmt.end(), f.bytes);
  return f;
}

}  // namespace fsrv::test
