#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "store/voice_lib.h"
#include "tests/store/wav_builder.h"
#include "tests/support/tone.h"

namespace fsrv::test {
namespace {

const TWaveFormat kPcm8k{1, 1, 8000, 16000, 2, 16, 0};
const TWaveFormat kMuLaw8k{7, 1, 8000, 8000, 1, 8, 0};

struct TConverted {
  int32_t rc;
  uint32_t used;
  Bytes out;
};

// Size query, then a conversion into a buffer of exactly that size.
TConverted Convert(const TWaveFormat* from, const TWaveFormat* to, Bytes in) {
  TSoundBuffer src{uint32_t(in.size()), in.data()}, dst;
  if (int32_t rc = ConvertSound(from, to, src, 2, dst)) return {rc, 0, {}};
  Bytes out(dst.Count + 1);  // +1: never null, even for an empty answer
  dst.Data = out.data();
  const uint32_t query = dst.Count;
  const int32_t rc = ConvertSound(from, to, src, 0, dst);
  EXPECT_LE(dst.Count, query) << "conversion produced more than the size query promised";
  out.resize(rc == vrOk ? dst.Count : 0);
  return {rc, src.Count, out};
}

Bytes Pcm16(const std::vector<int16_t>& samples) {
  Bytes b;
  for (int16_t s : samples) PutLe(b, uint16_t(s), 2);
  return b;
}

std::vector<int16_t> ToPcm16(const Bytes& b) {
  std::vector<int16_t> s(b.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(b[2 * i] | b[2 * i + 1] << 8);
  return s;
}

TEST(ConvertSound, ArgumentChecks) {
  uint8_t a[4] = {}, b[4] = {};
  struct TCase {
    const char* name;
    bool source, target;
    uint8_t* srcData;
    uint8_t* dstData;
    uint32_t srcCount, dstCount;
    int32_t mode;
    int32_t rc;
  } cases[] = {
      {"no source format", false, true, a, b, 4, 4, 2, vrMissing},
      {"no target format", true, false, a, b, 4, 4, 2, vrMissing},
      {"mode 0 without source bytes", true, true, nullptr, b, 4, 4, 0, vrMissing},
      {"mode 0 without target bytes", true, true, a, nullptr, 4, 4, 0, vrMissing},
      {"modes 1 and 2 together", true, true, a, b, 4, 4, 3, vrBadMode},
      {"mode 1 with no target count", true, true, a, b, 4, 0, 1, vrBadMode},
      {"mode 2 with no source count", true, true, a, b, 0, 4, 2, vrBadMode},
      {"unknown mode", true, true, a, b, 4, 4, 4, vrBadMode},
      {"size query needs no buffers", true, true, nullptr, nullptr, 4, 0, 2, vrOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSoundBuffer src{c.srcCount, c.srcData}, dst{c.dstCount, c.dstData};
    EXPECT_EQ(ConvertSound(c.source ? &kPcm8k : nullptr, c.target ? &ALawFormat() : nullptr, src, c.mode, dst),
              c.rc);
  }
}

TEST(ConvertSound, SameFormatCopiesWithoutCodec) {
  Bytes in{1, 2, 3, 4, 5, 6, 7};
  TSoundBuffer src{7, in.data()}, dst;
  ASSERT_EQ(ConvertSound(&ALawFormat(), &ALawFormat(), src, 2, dst), vrOk);
  EXPECT_EQ(dst.Count, 7u);

  Bytes out(5, 0);
  dst = {5, out.data()};
  ASSERT_EQ(ConvertSound(&ALawFormat(), &ALawFormat(), src, 0, dst), vrOk);
  EXPECT_EQ(dst.Count, 5u) << "copies only what both counts allow";
  EXPECT_EQ(src.Count, 5u);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5}));

  // Formats the codec could not handle are still "the same" and copied.
  const TWaveFormat odd{0x55, 3, 11, 0, 0, 0, 0};
  src = {7, in.data()};
  dst = {7, out.data()};
  out.resize(7);
  dst.Data = out.data();
  EXPECT_EQ(ConvertSound(&odd, &odd, src, 0, dst), vrOk);
}

// ITU-T G.711 A-law: 16-bit input is taken as 13 bits, segment and step
// give the code, even bits inverted (XOR 0x55).
TEST(ConvertSound, Pcm16ToALawMatchesG711) {
  const struct {
    int16_t sample;
    uint8_t code;
  } pairs[] = {
      {0, 0xD5},     {7, 0xD5},      {15, 0xD5},     {16, 0xD4},     {-1, 0x55},      {-16, 0x55},
      {-17, 0x54},   {255, 0xDA},    {256, 0xC5},    {511, 0xCA},    {512, 0xF5},     {1000, 0xFA},
      {1024, 0xE5},  {4096, 0x85},   {8191, 0x8A},   {16384, 0xA5},  {32767, 0xAA},   {-32768, 0x2A},
      {-1000, 0x7A}, {-4097, 0x05},
  };
  std::vector<int16_t> samples;
  for (const auto& p : pairs) samples.push_back(p.sample);
  const auto r = Convert(&kPcm8k, &ALawFormat(), Pcm16(samples));
  ASSERT_EQ(r.rc, vrOk);
  ASSERT_EQ(r.out.size(), samples.size()) << "16-bit mono to A-law halves the byte count";
  EXPECT_EQ(r.used, samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(r.out[i], pairs[i].code) << "sample " << pairs[i].sample;
}

// Float samples reach 16-bit PCM rounded to the nearest value, ties to even,
// and saturated at both ends.
TEST(ConvertSound, FloatToPcm16RoundsToNearestEvenAndSaturates) {
  const TWaveFormat float8k{3, 1, 8000, 32000, 4, 32, 0};
  const struct {
    float sample;  // in steps of 1/32768
    int16_t pcm;
  } cases[] = {
      {0.5f, 0},           {1.5f, 2},           {2.5f, 2},          {-0.5f, 0},     {-1.5f, -2},
      {-2.5f, -2},         {0.49f, 0},          {1000.51f, 1001},   {32766.5f, 32766}, {32767.4f, 32767},
      {32767.5f, 32767},   {32768.0f, 32767},   {-32768.0f, -32768}, {-32768.5f, -32768}, {-40000.0f, -32768},
      {1e30f, 32767},      {-1e30f, -32768},
  };
  Bytes in;
  for (const auto& c : cases) {
    const float v = c.sample / 32768.0f;
    uint32_t u;
    std::memcpy(&u, &v, 4);
    PutLe(in, u, 4);
  }
  const auto r = Convert(&float8k, &kPcm8k, in);
  ASSERT_EQ(r.rc, vrOk);
  const auto pcm = ToPcm16(r.out);
  ASSERT_EQ(pcm.size(), std::size(cases));
  for (size_t i = 0; i < pcm.size(); ++i) EXPECT_EQ(pcm[i], cases[i].pcm) << cases[i].sample;
}

// Every A-law and mu-law code decodes to its interval's midpoint and encodes
// back to itself.
TEST(ConvertSound, AllG711CodesRoundTrip) {
  Bytes codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = uint8_t(i);
  const struct {
    const TWaveFormat* law;
    std::vector<std::pair<uint8_t, int16_t>> known;
  } laws[] = {
      {&ALawFormat(), {{0xD5, 8}, {0x55, -8}, {0xC5, 264}, {0xAA, 32256}, {0x2A, -32256}, {0xFA, 1008}}},
      {&kMuLaw8k, {{0xFF, 0}, {0x7F, 0}, {0x80, 32124}, {0x00, -32124}, {0xFE, 8}, {0xEF, 132}}},
  };
  for (const auto& law : laws) {
    SCOPED_TRACE(law.law->wFormatTag);
    const auto decoded = Convert(law.law, &kPcm8k, codes);
    ASSERT_EQ(decoded.rc, vrOk);
    ASSERT_EQ(decoded.out.size(), 512u);
    const auto linear = ToPcm16(decoded.out);
    for (const auto& [code, value] : law.known) EXPECT_EQ(linear[code], value) << int(code);
    const auto encoded = Convert(&kPcm8k, law.law, decoded.out);
    ASSERT_EQ(encoded.rc, vrOk);
    Bytes expected = codes;
    if (law.law == &kMuLaw8k) expected[0x7F] = 0xFF;  // mu-law's negative zero comes back positive
    EXPECT_EQ(encoded.out, expected);
  }
}

// A tone in the given format, `seconds` long, amplitude 0.5 on every channel.
Bytes Tone(const TWaveFormat& f, double seconds, double hz = 440) {
  const uint32_t frames = uint32_t(seconds * f.nSamplesPerSec);
  const uint32_t bytes = f.wBitsPerSample / 8;
  const bool isFloat = f.wFormatTag == 3 || (f.wFormatTag == 0xFFFE && reinterpret_cast<const uint8_t*>(&f)[24] == 3);
  Bytes b;
  for (uint32_t i = 0; i < frames; ++i) {
    const double x = 0.5 * std::sin(2 * std::numbers::pi * hz * i / f.nSamplesPerSec);
    for (uint32_t c = 0; c < f.nChannels; ++c) {
      if (f.wFormatTag == 7 || f.wFormatTag == 6) {
        ADD_FAILURE() << "no G.711 tones here";
      } else if (isFloat && bytes == 8) {
        uint64_t u;
        std::memcpy(&u, &x, 8);
        PutLe(b, uint32_t(u), 4);
        PutLe(b, uint32_t(u >> 32), 4);
      } else if (isFloat) {
        const float v = float(x);
        uint32_t u;
        std::memcpy(&u, &v, 4);
        PutLe(b, u, 4);
      } else if (bytes == 1) {
        b.push_back(uint8_t(std::lrint(x * 127) + 128));
      } else {
        PutLe(b, uint32_t(int64_t(std::llround(x * double(1ull << (8 * bytes - 1))))), int(bytes));
      }
    }
  }
  return b;
}

std::vector<int16_t> DecodeALaw(const Bytes& alaw) {
  const auto pcm = Convert(&ALawFormat(), &kPcm8k, alaw);
  EXPECT_EQ(pcm.rc, vrOk);
  return ToPcm16(pcm.out);
}

// Sources of every kind reach 8 kHz mono A-law, each through its own path,
// and still carry the tone at the right pitch and level.
TEST(ConvertSound, SourcesReachALawThroughSuggestedFormats) {
  const struct {
    const char* name;
    Bytes fmt;
    double hz = 440;
  } cases[] = {
      {"pcm16 44.1k stereo", Fmt(1, 2, 44100, 16)},
      {"pcm8 8k mono", Fmt(1, 1, 8000, 8)},
      {"pcm24 48k mono", Fmt(1, 1, 48000, 24)},
      {"pcm32 16k 3 channels", Fmt(1, 3, 16000, 32)},
      {"float 22.05k stereo", Fmt(3, 2, 22050, 32)},
      {"extensible pcm24 96k stereo", Fmt(0xFFFE, 2, 96000, 24, ExtensibleExtra(24, 1))},
      {"extensible float 8k mono", Fmt(0xFFFE, 1, 8000, 32, ExtensibleExtra(32, 3))},
      {"float64 16k mono", Fmt(3, 1, 16000, 64)},
      {"extensible float64 48k stereo", Fmt(0xFFFE, 2, 48000, 64, ExtensibleExtra(64, 3))},
      {"extensible pcm24 in 32-bit containers 44.1k", Fmt(0xFFFE, 1, 44100, 32, ExtensibleExtra(24, 1))},
      {"pcm16 1 kHz mono", Fmt(1, 1, 1000, 16), 200},
      {"pcm16 768 kHz mono", Fmt(1, 1, 768000, 16)},
      {"pcm16 11.025k mono with cbSize 0", Fmt(1, 1, 11025, 16, Bytes{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto format = MakeFormat(c.fmt);
    const TWaveFormat& f = *format.get();
    const auto r = Convert(format.get(), &ALawFormat(), Tone(f, 1.0, c.hz));
    ASSERT_EQ(r.rc, vrOk);
    EXPECT_EQ(r.used, f.nSamplesPerSec * f.nBlockAlign);
    EXPECT_EQ(r.out.size(), 8000u);
    const auto pcm = DecodeALaw(r.out);
    EXPECT_GT(ToneSnr(pcm, c.hz, 80), 30);
    double peak = 0;
    // The first and last 10 ms are the resampler's edges, as for the SNR.
    for (size_t i = 80; i + 80 < pcm.size(); ++i) peak = std::max(peak, std::abs(double(pcm[i])));
    EXPECT_NEAR(peak / 32768, 0.5, 0.05) << "level lost on the way";
  }
}

// The rate change keeps the telephone band and removes what would fold into
// it: a tone's level after 44.1 kHz stereo -> 8 kHz A-law, in dB.
TEST(ConvertSound, RateChangeKeepsTheTelephoneBandAndRemovesAliases) {
  const TWaveFormat stereo{1, 2, 44100, 176400, 4, 16, 0};
  const struct {
    double hz;
    double minDb, maxDb;
  } cases[] = {
      {300, -0.5, 0.5},
      {1000, -0.5, 0.5},
      {3400, -0.5, 0.5},
      {5000, -200, -40},  // would fold to 3 kHz
      {7600, -200, -40},  // would fold to 400 Hz
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    const auto r = Convert(&stereo, &ALawFormat(), Tone(stereo, 1.0, c.hz));
    ASSERT_EQ(r.rc, vrOk);
    const auto pcm = DecodeALaw(r.out);
    double energy = 0;
    size_t n = 0;
    for (size_t i = 80; i + 80 < pcm.size(); ++i, ++n) energy += double(pcm[i]) * pcm[i];
    const double rms = std::sqrt(energy / double(n)), toneRms = 0.5 * 32768 / std::sqrt(2.0);
    const double db = rms > 0 ? 20 * std::log10(rms / toneRms) : -200;
    EXPECT_GE(db, c.minDb);
    EXPECT_LE(db, c.maxDb);
  }
}

// G.711 sources go through PCM first; when rate or channels change too, both
// suggested PCM formats (S -> P1 -> P2 -> T) are needed.
TEST(ConvertSound, G711SourcesWithOtherRateAndChannels) {
  // mu-law 16 kHz stereo: a constant level on both channels.
  const TWaveFormat muStereo{7, 2, 16000, 32000, 2, 8, 0};
  const TWaveFormat aStereo{6, 2, 8000, 16000, 2, 8, 0};
  for (const TWaveFormat* src : {&muStereo, &aStereo}) {
    SCOPED_TRACE(src->wFormatTag);
    const uint32_t frames = src->nSamplesPerSec / 10;
    // A tone encoded in the source law through the codec itself.
    const TWaveFormat pcmSrc{1, 2, src->nSamplesPerSec, src->nSamplesPerSec * 4, 4, 16, 0};
    const auto law = Convert(&pcmSrc, src, Tone(pcmSrc, 0.1));
    ASSERT_EQ(law.rc, vrOk);
    ASSERT_EQ(law.out.size(), frames * 2);
    const auto r = Convert(src, &ALawFormat(), law.out);
    ASSERT_EQ(r.rc, vrOk);
    EXPECT_NEAR(double(r.out.size()), 800, 1);
    EXPECT_GT(ToneSnr(DecodeALaw(r.out), 440, 80), 30);
  }
  // mu-law 8 kHz mono to A-law takes one PCM step (S -> P1 -> T) and must
  // equal decoding and re-encoding by hand: no resampling in between.
  Bytes mu(256);
  for (int i = 0; i < 256; ++i) mu[i] = uint8_t(i);
  const auto viaPath = Convert(&kMuLaw8k, &ALawFormat(), mu);
  const auto byHand = Convert(&kPcm8k, &ALawFormat(), Convert(&kMuLaw8k, &kPcm8k, mu).out);
  ASSERT_EQ(viaPath.rc, vrOk);
  EXPECT_EQ(viaPath.out, byHand.out);
}

TEST(ConvertSound, MixdownAveragesChannels) {
  const TWaveFormat stereo{1, 2, 8000, 32000, 4, 16, 0};
  // Left and right opposite cancel; equal stay; one silent channel halves.
  const auto r = Convert(&stereo, &kPcm8k, Pcm16({1000, -1000, 1000, 1000, 2000, 0}));
  ASSERT_EQ(r.rc, vrOk);
  EXPECT_EQ(ToPcm16(r.out), (std::vector<int16_t>{0, 1000, 1000}));
}

TEST(ConvertSound, OnlyWholeSourceBlocksAreConsumed) {
  const TWaveFormat stereo{1, 2, 44100, 176400, 4, 16, 0};
  const auto r = Convert(&stereo, &ALawFormat(), Bytes(4 * 441 + 3, 0));
  ASSERT_EQ(r.rc, vrOk);
  EXPECT_EQ(r.used, 4u * 441);
  EXPECT_EQ(r.out.size(), 80u);
  for (uint8_t c : r.out) EXPECT_EQ(c, 0xD5);  // silence stays silence
}

TEST(ConvertSound, ReverseSizeQuery) {
  const TWaveFormat stereo{1, 2, 44100, 176400, 4, 16, 0};
  TSoundBuffer src, dst{8000, nullptr};
  ASSERT_EQ(ConvertSound(&stereo, &ALawFormat(), src, 1, dst), vrOk);
  EXPECT_EQ(src.Count, 44100u * 4);
}

// Formats the codec layer cannot handle are refused with a code, never
// divided by or read past.
TEST(ConvertSound, UnsupportedFormatsAreRefused) {
  Bytes badGuid = ExtensibleExtra(16, 1);
  badGuid.back() ^= 1;
  const struct {
    const char* name;
    Bytes fmt;
  } cases[] = {
      {"adpcm tag", Fmt(2, 1, 8000, 4, {}, 256)},
      {"12-bit pcm", Fmt(1, 1, 8000, 12, {}, 2)},
      {"block alignment mismatch", Fmt(1, 2, 8000, 16, {}, 2)},
      {"zero block alignment", Fmt(1, 1, 8000, 16, {}, 0)},
      {"zero channels", Fmt(1, 0, 8000, 16, {}, 2)},
      {"zero rate", Fmt(1, 1, 0, 16)},
      {"absurd rate", Fmt(1, 1, 4000000000u, 16)},
      {"16-bit float", Fmt(3, 1, 8000, 16)},
      {"rate below 1 kHz", Fmt(1, 1, 999, 16)},
      {"rate above 768 kHz", Fmt(1, 1, 768001, 16)},
      {"extensible with a foreign sub-format", Fmt(0xFFFE, 1, 8000, 16, badGuid)},
      {"extensible without its extra bytes", Fmt(0xFFFE, 1, 8000, 16, Bytes{})},
      {"extensible with more valid bits than its container", Fmt(0xFFFE, 1, 8000, 16, ExtensibleExtra(20, 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto format = MakeFormat(c.fmt);
    Bytes in(64, 0x40), out(64, 0);
    TSoundBuffer src{64, in.data()}, dst{64, out.data()};
    EXPECT_EQ(ConvertSound(format.get(), &ALawFormat(), src, 2, dst), vrNotPossible);
    dst.Count = 64;
    EXPECT_EQ(ConvertSound(format.get(), &ALawFormat(), src, 0, dst), vrNotPossible);
  }
}

// Converted the way the upload does it (arrivals appended to a buffer, the
// consumed bytes dropped, the rest kept for the next arrival), the pieces join
// into one tone without seams or time drift.
TEST(ConvertSound, UploadSizedPiecesJoinSeamlessly) {
  const TWaveFormat stereo{1, 2, 44100, 176400, 4, 16, 0};
  const Bytes tone = Tone(stereo, 2.0);
  for (size_t arrival : {size_t(65536), size_t(4 * 1103 + 2)}) {
    SCOPED_TRACE(arrival);
    Bytes buffer, alaw;
    for (size_t off = 0; off < tone.size(); off += arrival) {
      buffer.insert(buffer.end(), tone.begin() + off, tone.begin() + std::min(tone.size(), off + arrival));
      const size_t whole = buffer.size() / 4 * 4;
      const auto r = Convert(&stereo, &ALawFormat(), Bytes(buffer.begin(), buffer.begin() + whole));
      ASSERT_EQ(r.rc, vrOk);
      ASSERT_LE(r.used, whole);
      buffer.erase(buffer.begin(), buffer.begin() + r.used);
      alaw.insert(alaw.end(), r.out.begin(), r.out.end());
    }
    EXPECT_LT(buffer.size(), 441u * 4) << "more than a 10 ms quantum left unconverted";
    EXPECT_EQ(alaw.size(), (tone.size() - buffer.size()) / 4 / 441 * 80);
    EXPECT_GT(ToneSnr(DecodeALaw(alaw), 440, 80), 30);
  }
}

// A converter kept from block to block gives the bytes a fresh conversion of
// each block gives, also across a change of the source format.
TEST(SoundConverter, KeptStreamsGiveTheSameBytesAsFreshOnes) {
  const TWaveFormat stereo{1, 2, 44100, 176400, 4, 16, 0};
  const TWaveFormat mono22{1, 1, 22050, 44100, 2, 16, 0};
  TSoundConverter kept;
  for (const TWaveFormat* f : {&stereo, &mono22, &kPcm8k, &stereo}) {
    SCOPED_TRACE(f->nSamplesPerSec);
    Bytes tone = Tone(*f, 0.5);
    for (int block = 0; block < 3; ++block) {
      const auto fresh = Convert(f, &ALawFormat(), tone);
      TSoundBuffer src{uint32_t(tone.size()), tone.data()}, dst;
      ASSERT_EQ(kept.Convert(f, &ALawFormat(), src, 2, dst), vrOk);
      Bytes out(dst.Count + 1);
      dst.Data = out.data();
      ASSERT_EQ(kept.Convert(f, &ALawFormat(), src, 0, dst), vrOk);
      out.resize(dst.Count);
      EXPECT_EQ(out, fresh.out) << block;
      EXPECT_EQ(src.Count, fresh.used) << block;
    }
  }
}

}  // namespace
}  // namespace fsrv::test
