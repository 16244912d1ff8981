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

float Sample(const Desc& d, const uint8_t* p) {
  switch (d.kind) {
    case Kind::ALaw: return alaw_to_linear(*p) / 32768.0f;
    case Kind::MuLaw: return ulaw_to_linear(*p) / 32768.0f;
    case Kind::Float: {
      if (d.bytes == 8) {
        double v;
        std::memcpy(&v, p, 8);
        return std::isfinite(v) ? float(std::clamp(v, -4.0, 4.0)) : 0.0f;
      }
      float v;
      std::memcpy(&v, p, 4);
      return std::isfinite(v) ? v : 0.0f;
    }
    case Kind::Int: break;
  }
  switch (d.bytes) {
    case 1: return (int(p[0]) - 128) / 128.0f;
    case 2: return int16_t(le::Get16(p)) / 32768.0f;
    case 3: return float(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) /
                         2147483648.0);
    default: return float(int32_t(le::Get32(p)) / 2147483648.0);
  }
}

// Frames of `s` into interleaved floats of `channels` (the same count, or
// one: the average of all).
void Decode(const Desc& s, const uint8_t* in, uint64_t frames, uint32_t channels, float* out) {
  if (channels == s.channels) {
    for (uint64_t i = 0; i < frames * channels; ++i) out[i] = Sample(s, in + i * s.bytes);
    return;
  }
  const float scale = 1.0f / float(s.channels);
  for (uint64_t f = 0; f < frames; ++f, in += s.block) {
    float sum = 0;
    for (uint32_t c = 0; c < s.channels; ++c) sum += Sample(s, in + c * s.bytes);
    out[f] = sum * scale;
  }
}

int32_t Quantize(float x, double scale, int32_t lo, int32_t hi) {
  const double v = std::nearbyint(double(x) * scale);
  if (!(v >= lo)) return lo;  // also NaN
  if (v > hi) return hi;
  return int32_t(v);
}

void Encode(const Desc& t, const float* in, uint64_t samples, uint8_t* out) {
  for (uint64_t i = 0; i < samples; ++i) {
    const float x = in[i];
    switch (t.kind) {
      case Kind::ALaw: *out++ = linear_to_alaw(Quantize(x, 32768.0, -32768, 32767)); continue;
      case Kind::MuLaw: *out++ = linear_to_ulaw(Quantize(x, 32768.0, -32768, 32767)); continue;
      case Kind::Float: std::memcpy(out, &x, 4); out += 4; continue;
      case Kind::Int: break;
    }
    switch (t.bytes) {
      case 1: *out++ = uint8_t(Quantize(x, 128.0, -128, 127) + 128); break;
      case 2: {
        const uint32_t v = uint32_t(Quantize(x, 32768.0, -32768, 32767));
        *out++ = uint8_t(v);
        *out++ = uint8_t(v >> 8);
        break;
      }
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

// Resamples interleaved floats in one go, flushed; exactly `outFrames`
// frames come out (zero-filled should the resampler fall short). `pad`
// source frames (a whole number of quanta) are mirrored around each end
// before and trimmed after: the filter then sees a plausible continuation
// instead of silence, which keeps the seams between blocks small.
bool Resample(soxr_t resampler, std::vector<float>& in, uint64_t inFrames, uint32_t channels,
              uint32_t fromRate, uint32_t toRate, uint64_t pad, std::vector<float>& out, uint64_t outFrames) {
  const uint64_t padOut = pad ? OutFrames(pad, fromRate, toRate) : 0;
  if (pad) {
    std::vector<float> padded((inFrames + 2 * pad) * channels);
    for (uint64_t i = 0; i < inFrames + 2 * pad; ++i) {
      for (uint32_t c = 0; c < channels; ++c) {
        float v;
        if (i < pad) {
          const uint64_t k = pad - i;  // point reflection about the first frame
          v = 2 * in[c] - in[k * channels + c];
        } else if (i >= pad + inFrames) {
          const uint64_t k = i - (pad + inFrames - 1), last = inFrames - 1;
          v = 2 * in[last * channels + c] - in[(last - k) * channels + c];
        } else {
          v = in[(i - pad) * channels + c];
        }
        padded[i * channels + c] = v;
      }
    }
    in.swap(padded);
    inFrames += 2 * pad;
  }
  const uint64_t total = outFrames + 2 * padOut;
  // A fresh start for every block: each is converted as a whole, flushed.
  if (soxr_clear(resampler)) return false;
  // libsoxr reads a few bytes past the end of the buffers it is given
  // (seen on the output buffer): both get slack beyond the lengths passed.
  constexpr uint64_t kSlack = 16;
  out.assign((total + 1 + kSlack) * channels, 0.0f);
  in.resize((inFrames + kSlack) * channels, 0.0f);
  size_t done = 0, got = 0;
  soxr_error_t error = soxr_process(resampler, in.data(), inFrames, &done, out.data(), total + 1, &got);
  uint64_t have = got;
  while (!error && have < total + 1) {  // flush the filter's tail
    error = soxr_process(resampler, nullptr, 0, nullptr, out.data() + have * channels,
                         total + 1 - have, &got);
    if (got == 0) break;
    have += got;
  }
  if (error) return false;
  out.erase(out.begin(), out.begin() + padOut * channels);
  out.resize(outFrames * channels);
  return true;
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

// The resampler of a stream, made at its first use: designing the filter
// costs more than resampling a block.
struct TCodecStream::Resampler {
  Resampler(uint32_t fromRate, uint32_t toRate, uint32_t channels) {
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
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

  if (s.rate == t.rate && s.channels == t.channels && s.bytes == 2 && t.bytes == 1 && IsG711(t)) {
    // 16-bit PCM to G.711: straight through the tables.
    for (uint64_t i = 0; i < frames * s.channels; ++i) {
      const int16_t v = int16_t(le::Get16(in + 2 * i));
      out[i] = t.kind == Kind::ALaw ? linear_to_alaw(v) : linear_to_ulaw(v);
    }
  } else {
    std::vector<float> work(frames * t.channels);
    Decode(s, in, frames, t.channels, work.data());
    if (s.rate != t.rate) {
      std::vector<float> resampled;
      // About 20 ms of mirrored context, in whole quanta, never more than the block.
      uint64_t pad = 0;
      if (q.exact && frames > q.in) {
        pad = (s.rate / 50 + q.in - 1) / q.in * q.in;
        pad = std::min(pad, (frames - 1) / q.in * q.in);
      }
      if (!resampler_) resampler_ = std::make_unique<Resampler>(s.rate, t.rate, t.channels);
      if (!resampler_->handle ||
          !Resample(resampler_->handle.get(), work, frames, t.channels, s.rate, t.rate, pad, resampled, outFrames))
        return vrNotPossible;
      work.swap(resampled);
    }
    Encode(t, work.data(), outFrames * t.channels, out);
  }
  used = uint32_t(frames * s.block);
  produced = uint32_t(outFrames * t.block);
  return vrOk;
}

}  // namespace fsrv
