// The upload stream fed as a network delivers: the same upload cut into
// pieces of several sizes must end the same way with the same A-law.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <optional>

#include "admin/upload_stream.h"
#include "tests/store/wav_builder.h"

namespace fsrv::test {
namespace {

using admin::TUploadStep;
using admin::TUploadStream;
using admin::UploadState;

constexpr uint32_t kId = 900;

// The 8-byte head, then the file.
Bytes Upload(const Bytes& file, uint32_t id = kId, std::optional<uint32_t> announced = {}) {
  Bytes b;
  PutLe(b, id, 4);
  PutLe(b, announced.value_or(uint32_t(file.size())), 4);
  b.insert(b.end(), file.begin(), file.end());
  return b;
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
  UploadState state = UploadState::More;
  Bytes out;
  uint64_t surplus = 0;
  uint32_t headId = 0;
};

// Feeds `bytes` in pieces of `piece`, stopping at the first end.
TFed Feed(bool wave, const Bytes& bytes, size_t piece) {
  TUploadStream s(wave, kId);
  TFed r;
  for (size_t at = 0; at < bytes.size() && r.state == UploadState::More; at += piece) {
    const TUploadStep step = s.Feed(bytes.data() + at, std::min(piece, bytes.size() - at), r.out);
    r.state = step.State;
    r.surplus += step.Surplus;
    r.headId = step.HeadId;
  }
  return r;
}

const Bytes kSamples = Pcm16Ramp(1000);
const Bytes kPcm16 = Fmt(1, 1, 8000, 16);

struct TCase {
  const char* name;
  bool wave;
  Bytes upload;
  UploadState state;
  std::optional<Bytes> out;      // exact output, when it does not depend on the pieces
  size_t outSize = 0;            // else its size
  uint64_t surplus = 0;
};

std::vector<TCase> Cases() {
  const Bytes canonical = Riff({{"fmt ", kPcm16}, {"data", kSamples}});
  const Bytes raw(300, 0x5A);
  Bytes rawPlus = Upload(raw);
  rawPlus.insert(rawPlus.end(), 7, 'x');
  Bytes notRiff(200, 'n');
  Bytes cutShort = Upload(Riff({{"fmt ", kPcm16}, {"LIST", Bytes(100, 'L')}, {"data", kSamples}}), kId, 80);
  cutShort.resize(8 + 80);
  return {
      {"raw bytes are copied", false, Upload(raw), UploadState::Done, raw},
      {"raw of zero bytes ends at the head", false, Upload({}), UploadState::Done, Bytes{}},
      {"bytes beyond the announced count", false, rawPlus, UploadState::Done, raw, 0, 7},
      {"head with another identifier", false, Upload(raw, 901), UploadState::WrongId, Bytes{}},
      {"wave announcing 40 bytes", true, Upload(Bytes(40, 0)), UploadState::TooShort, Bytes{}},
      {"not a riff file", true, Upload(notRiff), UploadState::NotWave, Bytes{}},
      {"canonical 16-bit 8 kHz mono", true, Upload(canonical), UploadState::Done, ALawOf(kSamples)},
      {"chunks before the data are no sound", true,
       Upload(Riff({{"fmt ", kPcm16}, {"LIST", Bytes(300, 'L')}, {"fact", Bytes(4, 0)}, {"data", kSamples}})),
       UploadState::Done, ALawOf(kSamples)},
      {"chunks after the data are no sound", true,
       Upload(Riff({{"fmt ", kPcm16}, {"data", kSamples}, {"LIST", Bytes(300, 'L')}})), UploadState::Done,
       ALawOf(kSamples)},
      {"streamed: riff size 0, data size 0xFFFFFFFF", true,
       Upload(Riff({{"fmt ", kPcm16}, {"data", kSamples, 0xFFFFFFFF}}, "WAVE", 0)), UploadState::Done,
       ALawOf(kSamples)},
      {"streamed: riff size 0xFFFFFFFF, data size 0", true,
       Upload(Riff({{"fmt ", kPcm16}, {"data", kSamples, 0}}, "WAVE", 0xFFFFFFFF)), UploadState::Done,
       ALawOf(kSamples)},
      {"a format that cannot become A-law", true,
       Upload(Riff({{"fmt ", Fmt(2, 1, 8000, 4, {}, 256)}, {"data", Bytes(512, 1)}})), UploadState::NotWave,
       Bytes{}},
      {"header cut short by the announced count", true, cutShort, UploadState::NotWave, Bytes{}},
      // 10 ms of 44.1 kHz stereo is one step of the rate conversion: pieces
      // smaller than that must be kept, not converted to nothing.
      {"44.1 kHz stereo", true,
       Upload(Riff({{"fmt ", Fmt(1, 2, 44100, 16)}, {"data", Pcm16Ramp(2 * 44100)}})), UploadState::Done, {},
       8000},
      {"11.025 kHz mono", true, Upload(Riff({{"fmt ", Fmt(1, 1, 11025, 16)}, {"data", Pcm16Ramp(11025)}})),
       UploadState::Done, {}, 8000},
  };
}

TEST(UploadStream, EndsAlikeWhateverThePieces) {
  for (const auto& c : Cases()) {
    for (size_t piece : {size_t(1), size_t(17), size_t(1000), size_t(1448), c.upload.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const TFed r = Feed(c.wave, c.upload, piece);
      ASSERT_EQ(int(r.state), int(c.state));
      if (c.out)
        EXPECT_EQ(r.out, *c.out);
      else
        EXPECT_EQ(r.out.size(), c.outSize);
      // Pieces that end the upload exactly leave the surplus unseen.
      if (piece == c.upload.size()) {
        EXPECT_EQ(r.surplus, c.surplus);
      }
    }
  }
}

TEST(UploadStream, ReportsTheHeadIdentifierAndStaysEnded) {
  const Bytes upload = Upload(Bytes(10, 1), 901);
  TUploadStream s(false, kId);
  Bytes out;
  const TUploadStep first = s.Feed(upload.data(), upload.size(), out);
  EXPECT_EQ(first.State, UploadState::WrongId);
  EXPECT_EQ(first.HeadId, 901u);
  const TUploadStep later = s.Feed(upload.data(), upload.size(), out);
  EXPECT_EQ(later.State, UploadState::WrongId);
  EXPECT_TRUE(out.empty());
}

// A header still arriving is waited for; garbage is refused once enough of it is seen.
TEST(UploadStream, WaitsForAHeaderStillArriving) {
  const Bytes file = Riff({{"fmt ", kPcm16}, {"LIST", Bytes(5000, 'L')}, {"data", kSamples}});
  const Bytes upload = Upload(file);
  TUploadStream s(true, kId);
  Bytes out;
  EXPECT_EQ(s.Feed(upload.data(), 8 + 4000, out).State, UploadState::More);
  EXPECT_EQ(s.Feed(upload.data() + 8 + 4000, upload.size() - 8 - 4000, out).State, UploadState::Done);
  EXPECT_EQ(out, ALawOf(kSamples));

  // Not RIFF at all: refused after 91 bytes though more are announced.
  const Bytes junk = Upload(Bytes(4000, 'j'));
  TUploadStream g(true, kId);
  EXPECT_EQ(g.Feed(junk.data(), 8 + 90, out).State, UploadState::More);
  EXPECT_EQ(g.Feed(junk.data() + 98, 1, out).State, UploadState::NotWave);
}

// A long upload is converted a second of sound at a time, whatever the
// pieces it arrives in: its A-law is that of its seconds converted one by one,
// with no byte of the rest carried from one to the next lost or repeated.
TEST(UploadStream, LongUploadIsTheConversionOfItsSeconds) {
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
  const Bytes upload = Upload(Riff({{"fmt ", fmt}, {"data", samples}}));
  for (size_t piece : {size_t(1), size_t(1000), size_t(1448)}) {
    SCOPED_TRACE(piece);
    const TFed r = Feed(true, upload, piece);
    ASSERT_EQ(r.state, UploadState::Done);
    EXPECT_EQ(r.out, expected);
  }
}

}  // namespace
}  // namespace fsrv::test
