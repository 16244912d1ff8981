// Fuzz entry for the WAV header reader and the conversion to A-law, as the
// upload drives them. Built into the libFuzzer target and into the corpus
// replay test.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/voice_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fsrv;
  if (size > (1u << 20)) return 0;
  uint8_t format[kFormatBufferSize] = {};
  uint32_t length = uint32_t(size), dataSize = 0;
  if (ReadWaveHeader(data, length, format, sizeof format, dataSize) != vrOk) return 0;
  if (length > size) return 0;
  const auto* source = reinterpret_cast<const TWaveFormat*>(format);
  std::vector<uint8_t> samples(data + length, data + size);
  static const TWaveFormat kPcm8k{1, 1, 8000, 16000, 2, 16, 0};
  for (const TWaveFormat* target : {&ALawFormat(), &kPcm8k}) {
    TSoundBuffer src{uint32_t(samples.size()), samples.data()}, dst;
    if (src.Count == 0 || ConvertSound(source, target, src, 2, dst) != vrOk) continue;
    if (dst.Count > (64u << 20)) continue;
    std::vector<uint8_t> out(dst.Count + 1);
    dst.Data = out.data();
    ConvertSound(source, target, src, 0, dst);
    TSoundBuffer want{dst.Count ? dst.Count : 1, nullptr}, need;
    ConvertSound(source, target, need, 1, want);
  }
  return 0;
}
