// The data point's upload stream: the 8-byte head in front of the message,
// which then goes through the store's WAV stream (tests/store/
// wave_stream_test.cpp). Fed as a network delivers: the same upload cut into
// pieces of several sizes must end the same way.
#include <gtest/gtest.h>

#include <optional>

#include "admin/upload_stream.h"
#include "tests/store/wav_builder.h"

namespace fsrv::test {
namespace {

using admin::TUploadStep;
using admin::TUploadStream;
using admin::TUploadState;

constexpr uint32_t kId = 900;

// The 8-byte head, then the file.
Bytes Upload(const Bytes& file, uint32_t id = kId, std::optional<uint32_t> announced = {}) {
  Bytes b;
  PutLe(b, id, 4);
  PutLe(b, announced.value_or(uint32_t(file.size())), 4);
  b.insert(b.end(), file.begin(), file.end());
  return b;
}

// What a whole run of Feed leaves behind: the state, head identifier and output at the stop, and
// the surplus summed over the steps.
struct TFed {
  TUploadState state = TUploadState::More;
  Bytes out;
  uint64_t surplus = 0;
  uint32_t headId = 0;
};

// Feeds `bytes` in pieces of `piece`, stopping at the first end.
TFed Feed(bool wave, const Bytes& bytes, size_t piece) {
  TUploadStream s(wave, kId);
  TFed r;
  // The loop needs a nonzero `piece` to advance. It ends with the stream, so later pieces are
  // never fed; if the bytes run out first, the state stays More.
  for (size_t at = 0; at < bytes.size() && r.state == TUploadState::More; at += piece) {
    const TUploadStep step = s.Feed(bytes.data() + at, std::min(piece, bytes.size() - at), r.out);
    r.state = step.State;
    r.surplus += step.Surplus;
    // Overwritten at each step, so the caller sees what the last step reported, even when the head
    // came in many pieces earlier.
    r.headId = step.HeadId;
  }
  return r;
}

TEST(UploadStream, TheHeadGoesAndTheMessageFollowsWhateverThePieces) {
  const Bytes raw(300, 0x5A);
  Bytes rawPlus = Upload(raw);
  // Appended after the head was built, so the head still announces 300 and these 7 bytes lie
  // beyond the count.
  rawPlus.insert(rawPlus.end(), 7, 'x');
  Bytes samples;
  // The ramp peaks at 999 * 30 = 29970, within 16 bits; its 1000 samples take 2000 bytes and must
  // come out as 1000.
  for (int i = 0; i < 1000; ++i) PutLe(samples, uint16_t(int16_t(i * 30)), 2);
  const Bytes canonical = Riff({{"fmt ", Fmt(1, 1, 8000, 16)}, {"data", samples}});
  struct TCase {
    const char* name;
    bool wave;
    Bytes upload;
    TUploadState state;
    size_t outSize;
    uint64_t surplus = 0;
  };
  const TCase cases[] = {
      {"raw bytes are copied", false, Upload(raw), TUploadState::Done, raw.size()},
      {"raw of zero bytes ends at the head", false, Upload({}), TUploadState::Done, 0},
      {"bytes beyond the announced count", false, rawPlus, TUploadState::Done, raw.size(), 7},
      {"head with another identifier", false, Upload(raw, 901), TUploadState::WrongId, 0},
      {"wave announcing 40 bytes", true, Upload(Bytes(40, 0)), TUploadState::TooShort, 0},
      {"wave converted after the head", true, Upload(canonical), TUploadState::Done, 1000},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 3 split the 8-byte head. 1448 takes a 308-byte raw upload whole but cuts the
    // converted wave, whose samples alone are 2000 bytes.
    for (size_t piece : {size_t(1), size_t(3), size_t(1448), c.upload.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const TFed r = Feed(c.wave, c.upload, piece);
      ASSERT_EQ(int(r.state), int(c.state));
      EXPECT_EQ(r.out.size(), c.outSize);
      if (!c.wave && c.state == TUploadState::Done) {
        EXPECT_EQ(r.out, c.outSize ? raw : Bytes{});
      }
      EXPECT_EQ(r.headId, c.state == TUploadState::WrongId ? 901u : kId);
      // Only a single piece brings in the whole surplus. With pieces of 3, the message ends at
      // byte 308 inside the piece 306 to 308, and feeding stops with just one extra byte seen.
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
  EXPECT_EQ(first.State, TUploadState::WrongId);
  EXPECT_EQ(first.HeadId, 901u);
  // A second feed after the end must repeat the state and still write none of the 10 message
  // bytes.
  const TUploadStep later = s.Feed(upload.data(), upload.size(), out);
  EXPECT_EQ(later.State, TUploadState::WrongId);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace fsrv::test
