// Sound routines: WAV header reading, conversion to and from A-law, WAV
// writing. Stateless; any thread may call them at once. Every routine returns
// 0 on success or an error code (TVoiceResult, store/voice_result.h).
#pragma once
#include <memory>
#include <cstdint>
#include <string>

#include "store/voice_result.h"

namespace fsrv {

// The size of the buffer the upload keeps a source format in.
constexpr uint32_t kFormatBufferSize = 50;

// WAVEFORMATEX layout, little-endian, packed: 18 bytes + cbSize extra bytes.
#pragma pack(push, 1)
struct TWaveFormat {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(TWaveFormat) == 18);

// Tag 6, 1 channel, 8000 Hz, 8000 B/s, block 1, 8 bits, no extra bytes.
const TWaveFormat& ALawFormat();

// A byte count and the bytes; routines update Count to what they used/produced.
struct TSoundBuffer {
  uint32_t Count = 0;
  uint8_t* Data = nullptr;
};

// Reads the header of a WAV file held in memory. On success `length` becomes
// the header length, `format` (capacity `formatSize` bytes) holds the format
// block and `dataSize` the size field of the data chunk. The header length
// counts 12 + 8 + fmt size (+ 12 with a fact chunk) + 8, not the true offset
// of the samples; `samplesOffset`, when given, gets that true offset (the
// body of the data chunk). On success the format's 18 + cbSize bytes lie
// inside `format`, and its channels, rate and block alignment are not zero.
// Files written as a stream (RIFF size 0 or 0xFFFFFFFF, data size
// 0xFFFFFFFF) are read as running to the end; `dataSize` is then as stored.
int32_t ReadWaveHeader(const uint8_t* bytes, uint32_t& length, uint8_t* format,
                       uint32_t formatSize, uint32_t& dataSize, uint32_t* samplesOffset = nullptr);

// mode 0 converts, 1 asks the source size for a target count, 2 asks the
// target size for the source count. Each format block must hold its
// 18 + cbSize bytes. In mode 0 dst.Count is the capacity (the mode 2 answer
// fits); afterwards src.Count is what was consumed and dst.Count what was
// produced. Only whole source blocks are consumed, and with a sample rate
// change only whole quanta of the rate ratio (441 frames for 44.1 kHz, at most
// 100 ms): the caller keeps the rest for its next call, so the output of
// successive calls joins without time drift. Every call starts from fresh codec streams.
int32_t ConvertSound(const TWaveFormat* source, const TWaveFormat* target, TSoundBuffer& src,
                     int32_t mode, TSoundBuffer& dst);

// ConvertSound for a caller that converts block after block: the same
// results, but the codec streams (with the resampler and the working
// buffers) are kept while the formats stay the same. The resampler designs
// its filter anew for every block all the same, so few large blocks convert
// faster than many small ones. Used by one thread at a time.
class TSoundConverter {
 public:
  TSoundConverter();
  ~TSoundConverter();
  TSoundConverter(const TSoundConverter&) = delete;
  TSoundConverter& operator=(const TSoundConverter&) = delete;
  int32_t Convert(const TWaveFormat* source, const TWaveFormat* target, TSoundBuffer& src, int32_t mode,
                  TSoundBuffer& dst);

 private:
  struct Chain;
  std::unique_ptr<Chain> chain_;
};

// Creates or replaces `fileName` with a WAV file of `format` and the bytes;
// `count` comes back as the number of bytes written to the data chunk. The
// fmt chunk holds 16 bytes for PCM (tag 1), else the 18 + cbSize bytes of
// `format`, which the caller's memory must hold.
int32_t WriteWaveFile(const std::string& fileName, const TWaveFormat& format,
                      const uint8_t* bytes, uint32_t& count);

// The sample count WriteWaveFile puts in the fact chunk for `bytes` bytes of
// `format` (reckoned in floating point, so it can be one short).
uint32_t WaveSampleCount(const TWaveFormat& format, uint32_t bytes);

// For WAV files made in memory: the bytes before the sound of an A-law file
// of `dataBytes` bytes, laid out as WriteWaveFile lays out ALawFormat(), with
// `samples` in the fact chunk. An odd sound is followed by one pad byte.
constexpr size_t kAlawWaveHeadSize = 12 + 8 + 18 + 8 + 4 + 8;
std::string AlawWaveHead(uint32_t dataBytes, uint32_t samples);

}  // namespace fsrv
