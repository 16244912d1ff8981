#include "store/voice_codec.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

// SpanDSP's G.711 is header-only; its umbrella header is not shipped.
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

#include "common/byte_order.h"

namespace fsrv {

namespace {

constexpr uint16_t kTagPcm = 1, kTagFloat = 3, kTagALaw = 6, kTagMuLaw = 7, kTagExtensible = 0xFFFE;
constexpr uint16_t kExtensibleExtra = 22;
// Rates outside this range are refused: they are no telephony source and
// would make the resampler's ratio absurd.
constexpr uint32_t kMinRate = 1000, kMaxRate = 768000;

// The tail of the KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT GUIDs after Data1.
constexpr uint8_t kSubFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

enum class Kind { Int, Float, ALaw, MuLaw };

}  // namespace

struct TCodecStream::Desc {
  Kind kind = Kind::Int;
  bool plainPcm = false;  // tag 1 itself, not the extensible layout
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t bytes = 0;     // container bytes of one sample
  uint32_t block = 0;     // bytes of one frame
};

namespace {

using Desc = TCodecStream::Desc;

bool Describe(const TWaveFormat* f, Desc& d) {
  if (!f) return false;
  d = Desc{};
  d.channels = f->nChannels;
  d.rate = f->nSamplesPerSec;
  const uint32_t bits = f->wBitsPerSample;
  switch (f->wFormatTag) {
    case kTagPcm:
      d.kind = Kind::Int;
      d.plainPcm = true;
      if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
      break;
    case kTagFloat:
      d.kind = Kind::Float;
      if (bits != 32 && bits != 64) return false;
      break;
    case kTagALaw:
    case kTagMuLaw:
      d.kind = f->wFormatTag == kTagALaw ? Kind::ALaw : Kind::MuLaw;
      if (bits != 8) return false;
      break;
    case kTagExtensible: {
      if (f->cbSize < kExtensibleExtra) return false;
      const uint8_t* extra = reinterpret_cast<const uint8_t*>(f) + sizeof(TWaveFormat);
      const uint16_t valid = le::Get16(extra);
      const uint32_t sub = le::Get32(extra + 6);
      if (std::memcmp(extra + 10, kSubFormatTail, sizeof kSubFormatTail) != 0) return false;
      if (valid > bits) return false;
      if (sub == kTagPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32))
        d.kind = Kind::Int;
      else if (sub == kTagFloat && (bits == 32 || bits == 64))
        d.kind = Kind::Float;
      else
        return false;
      break;
    }
    default:
      return false;
  }
  d.bytes = bits / 8;
  d.block = d.channels * d.bytes;
  return d.channels >= 1 && d.rate >= kMinRate && d.rate <= kMaxRate && f->nBlockAlign == d.block;
}

bool IsG711(const Desc& d) { return d.kind == Kind::ALaw || d.kind == Kind::MuLaw; }

// The direct conversions of the layer (see the header).
bool CanConvert(const Desc& s, const Desc& t) {
  if (IsG711(t))
    return s.plainPcm && s.bytes == 2 && s.rate == t.rate && s.channels == t.channels;
  if (!t.plainPcm) return false;
  if (IsG711(s)) return t.bytes == 2 && s.rate == t.rate && s.channels == t.channels;
  return t.channels == s.channels || t.channels == 1;
}

// Sample rate change in whole quanta: `in` source frames become exactly `out`
// target frames. Converting whole quanta only (the rest stays unconsumed for
// the caller's next call) keeps block-by-block output free of time drift.
// Rate pairs whose quantum exceeds 100 ms fall back to rounding.
struct TQuantum {
  uint64_t in = 1, out = 1;
  bool exact = true;
};

TQuantum Quantum(uint32_t fromRate, uint32_t toRate) {
  const uint32_t g = std::gcd(fromRate, toRate);
  TQuantum q{fromRate / g, toRate / g, true};
  if (q.in > fromRate / 10) q = {fromRate, toRate, false};
  return q;
}

// Source frames a conversion takes from `frames` available.
uint64_t UsableFrames(uint64_t frames, uint32_t fromRate, uint32_t toRate) {
  const TQuantum q = Quantum(fromRate, toRate);
  return q.exact ? frames / q.in * q.in : frames;
}

uint64_t OutFrames(uint64_t frames, uint32_t fromRate, uint32_t toRate) {
  if (fromRate == toRate) return frames;
  const TQuantum q = Quantum(fromRate, toRate);
  if (q.exact) return frames / q.in * q.out;
  // The resampler yields the rounded product when the stream is flushed.
  return (frames * toRate * 2 + fromRate) / (2 * uint64_t(fromRate));
}

// libsoxr reads a few frames past the end of the buffers it is given (seen
// on the output buffer): both get this slack beyond the lengths passed.
constexpr uint64_t kSoxrSlack = 16;

// Readers of one sample as a float in [-1, 1]; one per source kind, so that
// the decoding loops carry no per-sample branch and can be vectorised.
struct TReadInt8 {
  static constexpr uint32_t kBytes = 1;
  static float At(const uint8_t* p) { return (int(p[0]) - 128) / 128.0f; }
};
struct TReadInt16 {
  static constexpr uint32_t kBytes = 2;
  static float At(const uint8_t* p) { return int16_t(le::Get16(p)) / 32768.0f; }
};
struct TReadInt24 {
  static constexpr uint32_t kBytes = 3;
  static float At(const uint8_t* p) {
    return float(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) / 2147483648.0);
  }
};
struct TReadInt32 {
  static constexpr uint32_t kBytes = 4;
  static float At(const uint8_t* p) { return float(int32_t(le::Get32(p)) / 2147483648.0); }
};
struct TReadFloat32 {
  static constexpr uint32_t kBytes = 4;
  static float At(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return std::isfinite(v) ? v : 0.0f;
  }
};
struct TReadFloat64 {
  static constexpr uint32_t kBytes = 8;
  static float At(const uint8_t* p) {
    double v;
    std::memcpy(&v, p, 8);
    return std::isfinite(v) ? float(std::clamp(v, -4.0, 4.0)) : 0.0f;
  }
};
struct TReadALaw {
  static constexpr uint32_t kBytes = 1;
  static float At(const uint8_t* p) { return alaw_to_linear(*p) / 32768.0f; }
};
struct TReadMuLaw {
  static constexpr uint32_t kBytes = 1;
  static float At(const uint8_t* p) { return ulaw_to_linear(*p) / 32768.0f; }
};

// Frames of `sourceChannels` into interleaved floats of `channels` (the
// same count, or one: the average of all).
template <class R>
void DecodeAs(const uint8_t* in, uint64_t frames, uint32_t sourceChannels, uint32_t channels, float* out) {
  constexpr uint32_t b = R::kBytes;
  if (channels == sourceChannels) {
    const uint64_t n = frames * channels;
    for (uint64_t i = 0; i < n; ++i) out[i] = R::At(in + i * b);
    return;
  }
  if (sourceChannels == 2) {  // the common stereo upload, with the loop unrolled
    for (uint64_t f = 0; f < frames; ++f) out[f] = (R::At(in + 2 * b * f) + R::At(in + 2 * b * f + b)) * 0.5f;
    return;
  }
  const float scale = 1.0f / float(sourceChannels);
  const uint32_t block = sourceChannels * b;
  for (uint64_t f = 0; f < frames; ++f, in += block) {
    float sum = 0;
    for (uint32_t c = 0; c < sourceChannels; ++c) sum += R::At(in + c * b);
    out[f] = sum * scale;
  }
}

void Decode(const Desc& s, const uint8_t* in, uint64_t frames, uint32_t channels, float* out) {
  switch (s.kind) {
    case Kind::ALaw: return DecodeAs<TReadALaw>(in, frames, s.channels, channels, out);
    case Kind::MuLaw: return DecodeAs<TReadMuLaw>(in, frames, s.channels, channels, out);
    case Kind::Float:
      if (s.bytes == 8) return DecodeAs<TReadFloat64>(in, frames, s.channels, channels, out);
      return DecodeAs<TReadFloat32>(in, frames, s.channels, channels, out);
    case Kind::Int: break;
  }
  switch (s.bytes) {
    case 1: return DecodeAs<TReadInt8>(in, frames, s.channels, channels, out);
    case 2: return DecodeAs<TReadInt16>(in, frames, s.channels, channels, out);
    case 3: return DecodeAs<TReadInt24>(in, frames, s.channels, channels, out);
    default: return DecodeAs<TReadInt32>(in, frames, s.channels, channels, out);
  }
}

int32_t Quantize(float x, double scale, int32_t lo, int32_t hi) {
  const double v = std::nearbyint(double(x) * scale);
  if (!(v >= lo)) return lo;  // also NaN
  if (v > hi) return hi;
  return int32_t(v);
}

// Quantize(x, 32768, -32768, 32767) without a call or a branch: scaling by a
// power of two is exact, and adding then subtracting 1.5 * 2^23 rounds a float
// below 2^22 to the nearest integer, ties to even, as nearbyint does.
int16_t Quantize16(float x) {
  constexpr float kRound = 12582912.0f;
  float v = x * 32768.0f;
  v = v >= -32768.0f ? v : -32768.0f;  // also NaN
  v = v <= 32767.0f ? v : 32767.0f;
  return int16_t(int32_t((v + kRound) - kRound));
}

// A-law depends on the top 13 bits of a 16-bit sample only (the negative
// side encodes ~x, whose top bits are those of x inverted): one byte per
// 13-bit value.
struct TALawTable {
  uint8_t code[8192];
  TALawTable() {
    for (int i = 0; i < 8192; ++i) code[i] = linear_to_alaw(int16_t(uint16_t(i << 3)));
  }
};

const TALawTable& ALawTable() {
  static const TALawTable table;
  return table;
}

// Floats into integer or float PCM (G.711 targets take the straight path
// from 16-bit PCM).
void Encode(const Desc& t, const float* in, uint64_t samples, uint8_t* out) {
  if (t.kind == Kind::Float) {
    std::memcpy(out, in, samples * 4);
    return;
  }
  if (t.bytes == 2) {
    for (uint64_t i = 0; i < samples; ++i) {
      const uint16_t v = uint16_t(Quantize16(in[i]));
      out[2 * i] = uint8_t(v);
      out[2 * i + 1] = uint8_t(v >> 8);
    }
    return;
  }
  for (uint64_t i = 0; i < samples; ++i) {
    const float x = in[i];
    switch (t.bytes) {
      case 1: *out++ = uint8_t(Quantize(x, 128.0, -128, 127) + 128); break;
      case 3: {
        const uint32_t v = uint32_t(Quantize(x, 8388608.0, -8388608, 8388607));
        for (int b = 0; b < 3; ++b) *out++ = uint8_t(v >> (8 * b));
        break;
      }
      default: {
        const uint32_t v = uint32_t(Quantize(x, 2147483648.0, INT32_MIN, INT32_MAX));
        for (int b = 0; b < 4; ++b) *out++ = uint8_t(v >> (8 * b));
        break;
      }
    }
  }
}

// Point reflection of `pad` frames about each end of the `frames` that
// follow the first `pad` frames of `w`: the filter then sees a plausible
// continuation instead of silence, which keeps the seams between blocks small.
void Mirror(float* w, uint64_t frames, uint64_t pad, uint32_t channels) {
  const float* first = w + pad * channels;
  for (uint64_t i = 0; i < pad; ++i)
    for (uint32_t c = 0; c < channels; ++c) w[i * channels + c] = 2 * first[c] - first[(pad - i) * channels + c];
  float* last = w + (pad + frames - 1) * channels;
  for (uint64_t k = 1; k <= pad; ++k)
    for (uint32_t c = 0; c < channels; ++c) last[k * channels + c] = 2 * last[c] - *(last - k * channels + c);
}

// Resamples `inFrames` interleaved frames of `in` (the `pad` frames at each
// end included) in one go, flushed, into `out`; `outFrames` frames (zero-filled
// should the resampler fall short) follow the first `padOut` there.
bool Resample(soxr_t resampler, const float* in, uint64_t inFrames, uint32_t channels, uint64_t padOut,
              uint64_t outFrames, std::vector<float>& out) {
  const uint64_t total = outFrames + 2 * padOut;
  // A fresh start for every block: each is converted as a whole, flushed.
  if (soxr_clear(resampler)) return false;
  out.assign((total + 1 + kSoxrSlack) * channels, 0.0f);
  size_t done = 0, got = 0;
  soxr_error_t error = soxr_process(resampler, in, inFrames, &done, out.data(), total + 1, &got);
  uint64_t have = got;
  while (!error && have < total + 1) {  // flush the filter's tail
    error = soxr_process(resampler, nullptr, 0, nullptr, out.data() + have * channels, total + 1 - have, &got);
    if (got == 0) break;
    have += got;
  }
  return !error;
}

TWaveFormat MakePcmLike(uint16_t tag, uint32_t channels, uint32_t rate, uint32_t bits) {
  TWaveFormat f{};
  f.wFormatTag = tag;
  f.nChannels = uint16_t(channels);
  f.nSamplesPerSec = rate;
  f.nBlockAlign = uint16_t(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.wBitsPerSample = uint16_t(bits);
  f.cbSize = 0;
  return f;
}

}  // namespace

uint32_t CodecMaxFormatSize() { return sizeof(TWaveFormat) + kExtensibleExtra; }

int32_t CodecSuggestFormat(const TWaveFormat* src, TWaveFormat* dst, uint32_t dstSize, uint32_t fixed) {
  if (!src || !dst || dstSize < sizeof(TWaveFormat)) return vrCodecParam;
  Desc s;
  if (!Describe(src, s)) return vrNotPossible;
  const uint16_t tag = (fixed & sfTag) ? dst->wFormatTag : kTagPcm;
  uint32_t channels = s.channels, rate = s.rate, bits;
  if (tag == kTagPcm)
    bits = s.plainPcm ? s.bytes * 8 : 16;
  else if (tag == kTagALaw || tag == kTagMuLaw)
    bits = 8;
  else
    return vrNotPossible;
  if (fixed & sfChannels) channels = dst->nChannels;
  if (fixed & sfRate) rate = dst->nSamplesPerSec;
  if (fixed & sfBits) bits = dst->wBitsPerSample;
  if (channels == 0 || channels > 0xFFFF || bits % 8 != 0 || uint64_t(channels) * bits / 8 > 0xFFFF ||
      uint64_t(rate) * channels * bits / 8 > UINT32_MAX)
    return vrNotPossible;
  const TWaveFormat f = MakePcmLike(tag, channels, rate, bits);
  Desc t;
  if (!Describe(&f, t) || !CanConvert(s, t)) return vrNotPossible;
  std::memcpy(dst, &f, sizeof f);
  return vrOk;
}

// The resampler of a stream, made at its first use. libsoxr designs its
// filter again after each clear, that is for every block: a block costs that
// design and its own resampling.
struct TCodecStream::Resampler {
  Resampler(uint32_t fromRate, uint32_t toRate, uint32_t channels) {
    // 16-bit precision is far below G.711's noise. The band kept flat ends at
    // 86 % of the lower Nyquist rate (3.44 kHz at 8 kHz: the telephone band
    // ends at 3.4 kHz), and what folds back may land above 3.6 kHz only: the
    // wider transition shortens the filter, whose design each block repeats.
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ, 0);
    quality.passband_end = 0.86;
    quality.stopband_begin = 1.1;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_error_t error = nullptr;
    handle.reset(soxr_create(fromRate, toRate, channels, &error, &io, &quality, nullptr));
    if (error) handle.reset();
  }
  std::unique_ptr<soxr, void (*)(soxr_t)> handle{nullptr, soxr_delete};
};

TCodecStream::TCodecStream() : src_(std::make_unique<Desc>()), dst_(std::make_unique<Desc>()) {}
TCodecStream::~TCodecStream() = default;

int32_t TCodecStream::Open(const TWaveFormat* src, const TWaveFormat* dst,
                           std::unique_ptr<TCodecStream>& stream) {
  if (!src || !dst) return vrCodecParam;
  std::unique_ptr<TCodecStream> s(new TCodecStream());
  if (!Describe(src, *s->src_) || !Describe(dst, *s->dst_) || !CanConvert(*s->src_, *s->dst_))
    return vrNotPossible;
  stream = std::move(s);
  return vrOk;
}

int32_t TCodecStream::Size(uint32_t in, uint32_t& out, bool fromSource) const {
  const Desc& a = fromSource ? *src_ : *dst_;
  const Desc& b = fromSource ? *dst_ : *src_;
  const uint64_t bytes = OutFrames(UsableFrames(in / a.block, a.rate, b.rate), a.rate, b.rate) * b.block;
  if (bytes > UINT32_MAX) return vrCodecParam;
  out = uint32_t(bytes);
  return vrOk;
}

int32_t TCodecStream::Convert(const uint8_t* in, uint32_t inBytes, uint32_t& used, uint8_t* out,
                              uint32_t outCap, uint32_t& produced) {
  used = produced = 0;
  const Desc& s = *src_;
  const Desc& t = *dst_;
  uint64_t frames = UsableFrames(inBytes / s.block, s.rate, t.rate);
  const uint64_t capFrames = outCap / t.block;
  const TQuantum q = Quantum(s.rate, t.rate);
  if (q.exact) frames = std::min(frames, capFrames / q.out * q.in);
  while (frames > 0 && OutFrames(frames, s.rate, t.rate) > capFrames) {
    // Shrink to what the output holds: first by ratio, then step by step.
    const uint64_t guess = capFrames * s.rate / t.rate;
    frames = guess + 1 < frames ? guess + 1 : frames - 1;
  }
  if (frames == 0) return vrOk;
  if (in == nullptr || out == nullptr) return vrCodecParam;
  const uint64_t outFrames = OutFrames(frames, s.rate, t.rate);

  if (s.rate == t.rate && s.channels == t.channels && s.bytes == 2 && IsG711(t)) {
    // 16-bit PCM to G.711: straight through the tables.
    const uint64_t n = frames * s.channels;
    if (t.kind == Kind::ALaw) {
      const uint8_t* code = ALawTable().code;
      for (uint64_t i = 0; i < n; ++i) out[i] = code[le::Get16(in + 2 * i) >> 3];
    } else {
      for (uint64_t i = 0; i < n; ++i) out[i] = linear_to_ulaw(int16_t(le::Get16(in + 2 * i)));
    }
  } else {
    const uint32_t channels = t.channels;
    // About 20 ms of mirrored context at each end, in whole quanta, never more than the block.
    uint64_t pad = 0;
    if (s.rate != t.rate && q.exact && frames > q.in) {
      pad = (s.rate / 50 + q.in - 1) / q.in * q.in;
      pad = std::min(pad, (frames - 1) / q.in * q.in);
    }
    // Decoded straight into the middle of the resampler's input, slack zeroed.
    work_.resize((frames + 2 * pad + kSoxrSlack) * channels);
    float* samples = work_.data() + pad * channels;
    Decode(s, in, frames, channels, samples);
    std::fill(work_.end() - kSoxrSlack * channels, work_.end(), 0.0f);
    if (s.rate != t.rate) {
      Mirror(work_.data(), frames, pad, channels);
      if (!resampler_) resampler_ = std::make_unique<Resampler>(s.rate, t.rate, channels);
      const uint64_t padOut = pad ? OutFrames(pad, s.rate, t.rate) : 0;
      if (!resampler_->handle ||
          !Resample(resampler_->handle.get(), work_.data(), frames + 2 * pad, channels, padOut, outFrames, resampled_))
        return vrNotPossible;
      samples = resampled_.data() + padOut * channels;
    }
    Encode(t, samples, outFrames * channels, out);
  }
  used = uint32_t(frames * s.block);
  produced = uint32_t(outFrames * t.block);
  return vrOk;
}

}  // namespace fsrv
