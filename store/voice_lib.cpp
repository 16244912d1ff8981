/*
 * Converts sound between wave formats, reads and writes WAV files, and builds the head of an A-law
 * WAV in memory. A conversion picks a chain with at most two formats between source and target,
 * opens one codec stream per step and passes the block through them in order. TSoundConverter
 * keeps that chain and builds another only when the formats change, so a series of blocks pays for
 * the set-up once. The same call can instead just compute sizes, forwards or backwards along the
 * chain. Conversion, header parsing and file writing catch standard exceptions and return result
 * codes.
 */
#include "store/voice_lib.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "common/byte_order.h"
#include "store/riff.h"
#include "store/voice_codec.h"

namespace fsrv {

namespace {

// One byte per sample and one channel, so the byte rate equals the sample rate and a block is one
// byte.
const TWaveFormat kALaw{6, 1, 8000, 8000, 1, 8, 0};

// The format block's full size: the fixed part and its extra bytes.
uint32_t FormatBytes(const TWaveFormat& f) { return sizeof(TWaveFormat) + f.cbSize; }

// cbSize is compared first, so the length taken from `a` also holds for `b`. Both references must
// stand at the head of a full block, as the comparison runs on into the extra bytes.
bool SameFormat(const TWaveFormat& a, const TWaveFormat& b) {
  return a.cbSize == b.cbSize && std::memcmp(&a, &b, FormatBytes(a)) == 0;
}

// A format buffer sized by the codec layer's largest format.
struct TFormatBuffer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(CodecMaxFormatSize(), 0);
  TWaveFormat* get() { return reinterpret_cast<TWaveFormat*>(bytes.data()); }
  uint32_t size() const { return uint32_t(bytes.size()); }
};

// Only the fixed part of `wanted` is copied. With sfAll nothing is left to choose, so the call
// becomes a test whether `from` converts directly into `wanted`.
int32_t Suggest(const TWaveFormat* from, const TWaveFormat& wanted, TFormatBuffer& out, uint32_t fixed) {
  std::memcpy(out.get(), &wanted, sizeof(TWaveFormat));
  return CodecSuggestFormat(from, out.get(), out.size(), fixed);
}

// Picks the chain of formats from S to T (S and T included).
int32_t ChoosePath(const TWaveFormat* s, const TWaveFormat* t, std::vector<TFormatBuffer>& path) {
  // Tries the shortest chain first. `path` receives only the formats in between, none for a direct
  // conversion; Build adds both ends. A-law 8000 Hz to 16-bit PCM 16000 Hz fails directly because
  // the rate differs, then succeeds through p1, 16-bit PCM at 8000 Hz.
  TFormatBuffer probe;
  if (Suggest(s, *t, probe, sfAll) == vrOk) return vrOk;
  TWaveFormat pcm{};
  pcm.wFormatTag = 1;
  TFormatBuffer p1;
  if (int32_t rc = Suggest(s, pcm, p1, sfTag)) return rc;
  if (Suggest(p1.get(), *t, probe, sfAll) == vrOk) {
    path.push_back(std::move(p1));
    return vrOk;
  }
  // Now from the target's side: the PCM that T converts into is taken as the PCM that leads to T.
  // Stereo float at 44100 Hz to mono A-law at 8000 Hz goes this way, with p2 as 16-bit mono PCM at
  // 8000 Hz. The step from p2 to T is not probed here; Build finds out when it opens the stream.
  TFormatBuffer p2;
  if (int32_t rc = Suggest(t, pcm, p2, sfTag)) return rc;
  if (Suggest(s, *p2.get(), probe, sfAll) == vrOk) {
    path.push_back(std::move(p2));
    return vrOk;
  }
  // Both ends need their own PCM, as from A-law at 8000 Hz to mu-law at 16000 Hz: the rate change
  // then happens between p1 and p2.
  if (int32_t rc = Suggest(p1.get(), *p2.get(), probe, sfAll)) return rc;
  path.push_back(std::move(p1));
  path.push_back(std::move(p2));
  return vrOk;
}

}  // namespace

// The chain of formats from a source to a target and one open codec stream
// per step between them.
struct TSoundConverter::Chain {
  TFormatBuffer source, target;
  std::vector<TFormatBuffer> middle;
  // Points into the buffers of `source`, `middle` and `target`, so these must not be resized once
  // Build has filled the list.
  std::vector<const TWaveFormat*> formats;
  std::vector<std::unique_ptr<TCodecStream>> streams;
  std::vector<std::vector<uint8_t>> temp;  // between the streams, kept for its memory

  bool Matches(const TWaveFormat& s, const TWaveFormat& t) {
    return SameFormat(*source.get(), s) && SameFormat(*target.get(), t);
  }
  // Works on a fresh chain only, since it appends to the lists. After a failure the chain is half
  // built and must be dropped, as TSoundConverter::Convert does.
  int32_t Build(const TWaveFormat* s, const TWaveFormat* t) {
    if (FormatBytes(*s) > source.size() || FormatBytes(*t) > target.size()) return vrNotPossible;
    std::memcpy(source.get(), s, FormatBytes(*s));
    std::memcpy(target.get(), t, FormatBytes(*t));
    if (int32_t rc = ChoosePath(s, t, middle)) return rc;
    formats.push_back(source.get());
    for (auto& m : middle) formats.push_back(m.get());
    formats.push_back(target.get());
    for (size_t i = 0; i + 1 < formats.size(); ++i) {
      std::unique_ptr<TCodecStream> stream;
      if (int32_t rc = TCodecStream::Open(formats[i], formats[i + 1], stream)) return rc;
      streams.push_back(std::move(stream));
    }
    return vrOk;
  }
  int32_t Convert(TSoundBuffer& src, int32_t mode, TSoundBuffer& dst);
};

int32_t TSoundConverter::Chain::Convert(TSoundBuffer& src, int32_t mode, TSoundBuffer& dst) {
  const auto& chain = formats;
  const size_t steps = streams.size();
  auto StepSize = [this](size_t i, uint32_t in, uint32_t& out, bool fromSource) {
    return streams[i]->Size(in, out, fromSource);
  };

  // Output size for src.Count bytes, step by step. From A-law 8000 Hz to 16-bit PCM 16000 Hz, 800
  // bytes become 1600, then 3200.
  if (mode == 2) {
    uint32_t n = src.Count;
    for (size_t i = 0; i < steps; ++i)
      if (int32_t rc = StepSize(i, n, n, true)) return rc;
    dst.Count = n;
    return vrOk;
  }
  // The reverse question, so the steps run from last to first: 3200 wanted bytes in the same
  // example need 1600, then 800.
  if (mode == 1) {
    uint32_t n = dst.Count;
    for (size_t i = steps; i-- > 0;)
      if (int32_t rc = StepSize(i, n, n, false)) return rc;
    src.Count = n;
    return vrOk;
  }

  // Intermediate buffers: one gets slack, two are sized exactly.
  temp.resize(steps - 1);
  // Build leaves at least one stream, so `steps - 1` cannot wrap; with a single step there is no
  // buffer and the loop is skipped.
  uint32_t n = src.Count;
  for (size_t i = 0; i + 1 < steps; ++i) {
    if (int32_t rc = StepSize(i, n, n, true)) return rc;
    temp[i].resize(size_t(n) + (steps == 2 ? 10000 : 0));
  }
  const uint8_t* in = src.Data;
  uint32_t inBytes = src.Count;
  std::vector<uint32_t> used(steps, 0);
  for (size_t i = 0; i < steps; ++i) {
    const bool last = i + 1 == steps;
    uint8_t* out = last ? dst.Data : temp[i].data();
    const uint32_t cap = last ? dst.Count : uint32_t(temp[i].size());
    uint32_t produced = 0;
    if (int32_t rc = streams[i]->Convert(in, inBytes, used[i], out, cap, produced)) return rc;
    in = out;
    // The next step gets the bytes produced, not the buffer's size, so the slack is never read as
    // sound.
    inBytes = produced;
  }
  // A later step may take less than it was given (the rate change takes
  // whole steps only). Through the steps before it, which keep the rate,
  // that is as many frames of the source: the rest stays with the caller.
  uint32_t consumed = used[steps - 1];
  // Turns the count back into source bytes, step by step. 1000 A-law bytes at 8000 Hz bound for
  // 11025 Hz become 2000 bytes of PCM; the rate change takes multiples of 320 frames, so 960
  // frames or 1920 bytes. 1920 / 2 * 1 reports 960 bytes used, and the caller keeps 40.
  for (size_t i = steps - 1; i > 0; --i) {
    const TWaveFormat* from = chain[i - 1];
    const TWaveFormat* to = chain[i];
    // Across a rate change frames do not correspond one to one, so what that step itself took is
    // used.
    if (from->nSamplesPerSec != to->nSamplesPerSec || to->nBlockAlign == 0) {
      consumed = used[i - 1];
      continue;
    }
    consumed = std::min(used[i - 1], consumed / to->nBlockAlign * from->nBlockAlign);
  }
  src.Count = consumed;
  dst.Count = inBytes;
  return vrOk;
}

const TWaveFormat& ALawFormat() { return kALaw; }

int32_t ReadWaveHeader(const uint8_t* bytes, uint32_t& length, uint8_t* format, uint32_t formatSize,
                       uint32_t& dataSize, uint32_t* samplesOffset) {
  try {
    if (!format || formatSize < sizeof(TWaveFormat)) return vrMissing;
    TRiffMemReader riff;
    if (int32_t rc = riff.Open(bytes, length)) return rc;
    TRiffChunk wave, fmt, fact, data;
    if (int32_t rc = riff.Descend(wave, nullptr, FourCC("WAVE"), RiffFind::Riff)) return rc;
    uint32_t header = 12;
    if (int32_t rc = riff.Descend(fmt, &wave, FourCC("fmt "), RiffFind::Chunk)) return rc;
    header += 8;
    // A format block that does not fit the caller's buffer is no WAV file we take.
    if (fmt.Size > formatSize) return vrMalformed;
    // A 16-byte PCM block ends before cbSize; zeroing first makes it read as 0.
    std::memset(format, 0, sizeof(TWaveFormat));
    if (riff.Read(format, fmt.Size) != fmt.Size) return vrCannotRead;
    header += fmt.Size;
    TWaveFormat f;
    std::memcpy(&f, format, sizeof f);
    // The extra bytes must lie inside the chunk, and a format without
    // channels, rate or block size describes no sound at all.
    if (FormatBytes(f) > std::max<uint32_t>(fmt.Size, sizeof(TWaveFormat)) || f.nChannels == 0 ||
        f.nSamplesPerSec == 0 || f.nBlockAlign == 0)
      return vrMalformed;
    riff.Ascend(fmt);
    int32_t rc = riff.Descend(fact, &wave, FourCC("fact"), RiffFind::Chunk);
    if (rc == vrOk)
      header += 12;
    else if (rc != vrChunkNotFound)
      return rc;
    // Back to the first chunk after the 12-byte RIFF head, so that `data` is found on either side
    // of `fact`, or without one.
    if (int32_t rc2 = riff.Seek(12)) return rc2;
    if (int32_t rc2 = riff.Descend(data, &wave, FourCC("data"), RiffFind::Chunk)) return rc2;
    header += 8;
    // A sum of the known parts, 58 for an 18-byte format with `fact`. Other chunks are not
    // counted, so the samples' true position is `samplesOffset`.
    length = header;
    dataSize = data.Size;
    if (samplesOffset) *samplesOffset = uint32_t(data.DataOffset);
    return vrOk;
  } catch (const std::exception&) {
    return vrUnexpected;
  }
}

TSoundConverter::TSoundConverter() = default;
TSoundConverter::~TSoundConverter() = default;

// Builds the chain for this one call; for a series of blocks keep a TSoundConverter.
int32_t ConvertSound(const TWaveFormat* source, const TWaveFormat* target, TSoundBuffer& src, int32_t mode,
                     TSoundBuffer& dst) {
  TSoundConverter converter;
  return converter.Convert(source, target, src, mode, dst);
}

int32_t TSoundConverter::Convert(const TWaveFormat* source, const TWaveFormat* target, TSoundBuffer& src,
                                 int32_t mode, TSoundBuffer& dst) {
  try {
    if (!source || !target) return vrMissing;
    if (mode == 0 && (!src.Data || !dst.Data)) return vrMissing;
    if ((mode & ~3) != 0 || mode == 3 || (mode == 1 && dst.Count == 0) || (mode == 2 && src.Count == 0))
      return vrBadMode;
    // No codec is asked, so equal formats pass even when the codec layer does not know them.
    // memmove lets the two buffers overlap.
    if (SameFormat(*source, *target)) {
      if (mode == 2) {
        dst.Count = src.Count;
      } else if (mode == 1) {
        src.Count = dst.Count;
      } else {
        const uint32_t n = std::min(src.Count, dst.Count);
        std::memmove(dst.Data, src.Data, n);
        src.Count = dst.Count = n;
      }
      return vrOk;
    }
    if (!chain_ || !chain_->Matches(*source, *target)) {
      // The old chain goes before the new one is built, so a failed build leaves none and the next
      // call starts afresh.
      chain_.reset();
      auto chain = std::make_unique<Chain>();
      if (int32_t rc = chain->Build(source, target)) return rc;
      chain_ = std::move(chain);
    }
    return chain_->Convert(src, mode, dst);
  } catch (const std::bad_alloc&) {
    return vrCodecParam;
  } catch (const std::exception&) {
    return vrUnexpected;
  }
}

int32_t WriteWaveFile(const std::string& fileName, const TWaveFormat& format, const uint8_t* bytes,
                      uint32_t& count) {
  try {
    TRiffFileWriter riff;
    if (int32_t rc = riff.Create(fileName)) {
      count = 0;
      return rc;
    }
    int32_t rc = riff.CreateChunk(FourCC("RIFF"), FourCC("WAVE"));
    if (rc == vrOk) rc = riff.CreateChunk(FourCC("fmt "));
    if (rc == vrOk) {
      // Plain PCM is written without cbSize; other formats include it and the extra bytes, which
      // must follow `format` in memory.
      const uint32_t size = format.wFormatTag == 1 ? 16 : FormatBytes(format);
      if (riff.Write(reinterpret_cast<const uint8_t*>(&format), size) != size) rc = vrCannotWrite;
    }
    if (rc == vrOk) rc = riff.Ascend();
    if (rc == vrOk) rc = riff.CreateChunk(FourCC("fact"));
    if (rc == vrOk) {
      const uint32_t value = WaveSampleCount(format, bytes ? count : 0);
      uint8_t le[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
      if (riff.Write(le, 4) != 4) rc = vrCannotWrite;
    }
    if (rc == vrOk) rc = riff.Ascend();
    if (rc == vrOk) rc = riff.CreateChunk(FourCC("data"));
    uint32_t written = 0;
    if (rc == vrOk && bytes && count) {
      written = riff.Write(bytes, count);
      if (written != count) rc = vrCannotWrite;
    }
    // Closes after a failed step too, but the first error is the one returned.
    const int32_t closed = riff.Close();
    count = written;
    if (rc == vrOk) rc = closed;
    return rc;
  } catch (const std::exception&) {
    return vrCannotWrite;
  }
}

uint32_t WaveSampleCount(const TWaveFormat& format, uint32_t bytes) {
  // A format without a byte rate has no meaningful sample count.
  const double samples =
      format.nAvgBytesPerSec ? double(bytes) / format.nAvgBytesPerSec * format.nSamplesPerSec : 0.0;
  // Converting a double beyond the range of uint32_t is undefined, so larger counts stop at
  // UINT32_MAX.
  return samples < 4294967296.0 ? uint32_t(samples) : UINT32_MAX;
}

namespace {

void PutChunkHead(std::string& out, const char* fourcc, uint32_t size) {
  out.append(fourcc, 4);
  uint8_t bytes[4];
  le::Put32(bytes, size);
  out.append(reinterpret_cast<const char*>(bytes), 4);
}

}  // namespace

std::string AlawWaveHead(uint32_t dataBytes, uint32_t samples) {
  static_assert(kAlawWaveHeadSize == 12 + 8 + sizeof(TWaveFormat) + 8 + 4 + 8);
  std::string out;
  out.reserve(kAlawWaveHeadSize);
  // The RIFF size leaves out its own first 8 bytes and counts the pad byte of odd data: 801 bytes
  // give 50 + 801 + 1 = 852. The pad itself is not part of this head and must follow the samples.
  PutChunkHead(out, "RIFF", uint32_t(kAlawWaveHeadSize - 8 + uint64_t(dataBytes) + (dataBytes & 1)));
  out.append("WAVE");
  PutChunkHead(out, "fmt ", sizeof(TWaveFormat));
  out.append(reinterpret_cast<const char*>(&ALawFormat()), sizeof(TWaveFormat));
  PutChunkHead(out, "fact", 4);
  uint8_t count[4];
  le::Put32(count, samples);
  out.append(reinterpret_cast<const char*>(count), 4);
  PutChunkHead(out, "data", dataBytes);
  return out;
}

}  // namespace fsrv
