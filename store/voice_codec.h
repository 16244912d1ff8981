// The audio codec layer behind the sound routines: format suggestion and
// conversion streams between PCM (8/16/24/32-bit integer, 32 and 64-bit float, also
// in the extensible layout) and G.711 A-law / mu-law.
//
// Like a system codec manager it converts directly only
//   - PCM or float -> integer PCM: any bit depth change, any sample rate
//     change (libsoxr, 16-bit precision, the telephone band kept flat), the
//     same channels or a mix-down to mono (before the rate change);
//   - 16-bit integer PCM <-> A-law or mu-law at the same rate and channels.
// Longer conversions are chained by the caller through suggested formats.
//
// Format blocks are TWaveFormat followed by cbSize extra bytes, which the
// caller's memory must hold. Stateless functions; a stream belongs to one
// thread at a time and keeps no audio from one Convert to the next (only its
// resampler, cleared before each block, and its buffers' memory).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "store/voice_lib.h"

namespace fsrv {

// Which fields of the wanted format a suggestion must keep.
enum TSuggestField : uint32_t {
  sfTag = 1,
  sfChannels = 2,
  sfRate = 4,
  sfBits = 8,
  sfAll = sfTag | sfChannels | sfRate | sfBits,
};

// The largest format block the layer reads or writes (extensible: 18 + 22).
uint32_t CodecMaxFormatSize();

// Suggests a format that `src` converts into directly. `dst` (capacity
// `dstSize` bytes) comes in holding the wanted values of the fields named in
// `fixed`; the others are chosen by the layer. vrNotPossible when no such
// format exists.
int32_t CodecSuggestFormat(const TWaveFormat* src, TWaveFormat* dst, uint32_t dstSize, uint32_t fixed);

// One conversion stream between two formats; closed by destruction.
class TCodecStream {
 public:
  // vrNotPossible when the pair is not a direct conversion of the layer.
  static int32_t Open(const TWaveFormat* src, const TWaveFormat* dst,
                      std::unique_ptr<TCodecStream>& stream);
  ~TCodecStream();
  TCodecStream(const TCodecStream&) = delete;
  TCodecStream& operator=(const TCodecStream&) = delete;

  // fromSource: the output size for `in` source bytes; otherwise the source
  // size that yields `in` output bytes. Only whole blocks count.
  int32_t Size(uint32_t in, uint32_t& out, bool fromSource) const;
  // Converts the whole blocks of `in` in one go (the stream is flushed at
  // the end), as many as fit into `outCap` bytes.
  int32_t Convert(const uint8_t* in, uint32_t inBytes, uint32_t& used, uint8_t* out,
                  uint32_t outCap, uint32_t& produced);

  struct Desc;

 private:
  struct Resampler;
  TCodecStream();
  std::unique_ptr<Desc> src_, dst_;
  std::unique_ptr<Resampler> resampler_;
  // Sound of the block in floats: decoded, and resampled. Kept from block to
  // block for their allocations only.
  std::vector<float> work_, resampled_;
};

}  // namespace fsrv
