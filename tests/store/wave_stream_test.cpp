// The store's WAV stream fed as a network delivers: the same message cut
// into pieces of several sizes must end the same way with the same A-law.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <optional>

#include "store/wave_stream.h"
#include "tests/store/wav_builder.h"

namespace fsrv::test::wave_stream {
namespace {

using TUploadState = TWaveState;

// A message and the length it announces (its size unless given).
struct TMessage {
  Bytes bytes;
  uint64_t announced;
};
TMessage Upload(const Bytes& file, std::optional<uint32_t> announced = {}) {
  return {file, announced.value_or(uint32_t(file.size()))};
}

Bytes Pcm16Ramp(size_t samples) {
  Bytes b;
  for (size_t i = 0; i < samples; ++i) PutLe(b, uint16_t(int16_t((i % 64) * 400 - 12800)), 2);
  return b;
}

Bytes ALawOf(const Bytes& pcm16) {
  Bytes out;
  for (size_t i = 0; i + 1 < pcm16.size(); i += 2) out.push_back(linear_to_alaw(int16_t(pcm16[i] | pcm16[i + 1] << 8)));
  return out;
}

struct TFed {
  TUploadState state = TUploadState::More;
  Bytes out;
  uint64_t surplus = 0;
};

// Feeds the message in pieces of `piece`, stopping at the first end; an
// empty one is fed nothing once.
TFed Feed(bool wave, const TMessage& m, size_t piece) {
  TWaveStream s(wave, m.announced);
  TFed r;
  const Bytes& bytes = m.bytes;
  size_t at = 0;
  do {
    const size_t n = std::min(piece, bytes.size() - at);
    const TWaveStep step = s.Feed(bytes.data() + at, n, r.out);
    r.state = step.State;
    r.surplus += step.Surplus;
    at += n;
  } while (at < bytes.size() && r.state == TUploadState::More);
  return r;
}

const Bytes kSamples = Pcm16Ramp(1000);
const Bytes kPcm16 = Fmt(1, 1, 8000, 16);

struct TCase {
  const char* name;
  bool wave;
  TMessage upload;
  TUploadState state;
  std::optional<Bytes> out;      // exact output, when it does not depend on the pieces
  size_t outSize = 0;            // else its size
  uint64_t surplus = 0;
};

std::vector<TCase> Cases() {
  const Bytes canonical = Riff({{"fmt ", kPcm16}, {"data", kSamples}});
  const Bytes raw(300, 0x5A);
  TMessage rawPlus = Upload(raw);
  rawPlus.bytes.insert(rawPlus.bytes.end(), 7, 'x');
  Bytes notRiff(200, 'n');
  TMessage cutShort = Upload(Riff({{"fmt ", kPcm16}, {"LIST", Bytes(100, 'L')}, {"data", kSamples}}), 80);
  cutShort.bytes.resize(80);
  return {
      {"raw bytes are copied", false, Upload(raw), TUploadState::Done, raw},
      {"raw of zero bytes ends at once", false, Upload({}), TUploadState::Done, Bytes{}},
      {"bytes beyond the announced count", false, rawPlus, TUploadState::Done, raw, 0, 7},
      {"wave announcing 40 bytes", true, Upload(Bytes(40, 0)), TUploadState::TooShort, Bytes{}},
      {"not a riff file", true, Upload(notRiff), TUploadState::NotWave, Bytes{}},
      {"canonical 16-bit 8 kHz mono", true, Upload(canonical), TUploadState::Done, ALawOf(kSamples)},
      {"chunks before the data are no sound", true,
       Upload(Riff({{"fmt ", kPcm16}, {"LIST", Bytes(300, 'L')}, {"fact", Bytes(4, 0)}, {"data", kSamples}})),
       TUploadState::Done, ALawOf(kSamples)},
      {"chunks after the data are no sound", true,
       Upload(Riff({{"fmt ", kPcm16}, {"data", kSamples}, {"LIST", Bytes(300, 'L')}})), TUploadState::Done,
       ALawOf(kSamples)},
      {"streamed: riff size 0, data size 0xFFFFFFFF", true,
       Upload(Riff({{"fmt ", kPcm16}, {"data", kSamples, 0xFFFFFFFF}}, "WAVE", 0)), TUploadState::Done,
       ALawOf(kSamples)},
      {"streamed: riff size 0xFFFFFFFF, data size 0", true,
       Upload(Riff({{"fmt ", kPcm16}, {"data", kSamples, 0}}, "WAVE", 0xFFFFFFFF)), TUploadState::Done,
       ALawOf(kSamples)},
      {"a format that cannot become A-law", true,
       Upload(Riff({{"fmt ", Fmt(2, 1, 8000, 4, {}, 256)}, {"data", Bytes(512, 1)}})), TUploadState::NotWave,
       Bytes{}},
      {"header cut short by the announced count", true, cutShort, TUploadState::NotWave, Bytes{}},
      // 10 ms of 44.1 kHz stereo is one step of the rate conversion: pieces
      // smaller than that must be kept, not converted to nothing.
      {"44.1 kHz stereo", true,
       Upload(Riff({{"fmt ", Fmt(1, 2, 44100, 16)}, {"data", Pcm16Ramp(2 * 44100)}})), TUploadState::Done, {},
       8000},
      {"11.025 kHz mono", true, Upload(Riff({{"fmt ", Fmt(1, 1, 11025, 16)}, {"data", Pcm16Ramp(11025)}})),
       TUploadState::Done, {}, 8000},
  };
}

TEST(WaveStream, EndsAlikeWhateverThePieces) {
  for (const auto& c : Cases()) {
    for (size_t piece : {size_t(1), size_t(17), size_t(1000), size_t(1448), c.upload.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const TFed r = Feed(c.wave, c.upload, piece);
      ASSERT_EQ(int(r.state), int(c.state));
      if (c.out)
        EXPECT_EQ(r.out, *c.out);
      else
        EXPECT_EQ(r.out.size(), c.outSize);
      // Pieces that end the upload exactly leave the surplus unseen.
      if (piece == c.upload.bytes.size()) {
        EXPECT_EQ(r.surplus, c.surplus);
      }
    }
  }
}

TEST(WaveStream, StaysEnded) {
  const Bytes junk(100, 'j');
  TWaveStream s(true, junk.size());
  Bytes out;
  EXPECT_EQ(s.Feed(junk.data(), junk.size(), out).State, TUploadState::NotWave);
  EXPECT_EQ(s.Feed(junk.data(), junk.size(), out).State, TUploadState::NotWave);
  EXPECT_TRUE(out.empty());
}

// A header still arriving is waited for; garbage is refused once enough of it is seen.
TEST(WaveStream, WaitsForAHeaderStillArriving) {
  const Bytes file = Riff({{"fmt ", kPcm16}, {"LIST", Bytes(5000, 'L')}, {"data", kSamples}});
  TWaveStream s(true, file.size());
  Bytes out;
  EXPECT_EQ(s.Feed(file.data(), 4000, out).State, TUploadState::More);
  EXPECT_EQ(s.Feed(file.data() + 4000, file.size() - 4000, out).State, TUploadState::Done);
  EXPECT_EQ(out, ALawOf(kSamples));

  // Not RIFF at all: refused after 91 bytes though more are announced.
  const Bytes junk(4000, 'j');
  TWaveStream g(true, junk.size());
  EXPECT_EQ(g.Feed(junk.data(), 90, out).State, TUploadState::More);
  EXPECT_EQ(g.Feed(junk.data() + 90, 1, out).State, TUploadState::NotWave);
}

// A long message is converted a second of sound at a time, whatever the
// pieces it arrives in: its A-law is that of its seconds converted one by one,
// with no byte of the rest carried from one to the next lost or repeated.
TEST(WaveStream, LongMessageIsTheConversionOfItsSeconds) {
  const Bytes fmt = Fmt(1, 2, 44100, 16);
  const Bytes samples = Pcm16Ramp(2 * 110250);  // 2.5 s
  const auto format = MakeFormat(fmt);
  Bytes expected;
  for (size_t at = 0; at < samples.size(); at += 176400) {
    Bytes block(samples.begin() + at, samples.begin() + std::min(samples.size(), at + 176400));
    TSoundBuffer src{uint32_t(block.size()), block.data()}, dst{};
    ASSERT_EQ(ConvertSound(format.get(), &ALawFormat(), src, 2, dst), vrOk);
    const size_t from = expected.size();
    expected.resize(from + dst.Count);
    dst.Data = expected.data() + from;
    ASSERT_EQ(ConvertSound(format.get(), &ALawFormat(), src, 0, dst), vrOk);
    ASSERT_EQ(src.Count, block.size());
  }
  const TMessage upload = Upload(Riff({{"fmt ", fmt}, {"data", samples}}));
  for (size_t piece : {size_t(1), size_t(1000), size_t(1448)}) {
    SCOPED_TRACE(piece);
    const TFed r = Feed(true, upload, piece);
    ASSERT_EQ(r.state, TUploadState::Done);
    EXPECT_EQ(r.out, expected);
  }
}

// A message held whole (a mail's attachment): A-law when it is a WAV file
// that can become A-law, otherwise kept as it came.
TEST(WaveStream, AWholeMessageIsALawOnlyWhenItIsAWave) {
  const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const Bytes alaw = ALawOf(kSamples);
  EXPECT_EQ(ALawOfWave(text(Riff({{"fmt ", kPcm16}, {"data", kSamples}}))), text(alaw));
  EXPECT_EQ(ALawOfWave(text(Riff({{"fmt ", Fmt(2, 1, 8000, 4, {}, 256)}, {"data", Bytes(512, 1)}}))), std::nullopt);
  EXPECT_EQ(ALawOfWave(std::string(3000, '\xA5')), std::nullopt);
  EXPECT_EQ(ALawOfWave("RIFF"), std::nullopt);
}

}  // namespace
}  // namespace fsrv::test::wave_stream
