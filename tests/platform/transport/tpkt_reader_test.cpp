/*
 * Feeds framed byte streams to the record reader in pieces of many sizes and checks what comes out
 * of its sink. The cutting must not change the records, a bad header must end the stream for good,
 * and the memory held must follow the bytes that arrived. Frames come from a shared helper; broken
 * headers are written out by hand.
 */
#include <gtest/gtest.h>

#include "platform/transport/tpkt_format.h"
#include "platform/transport/tpkt_reader.h"
#include "tests/support/tpkt_client.h"

namespace fsrv::test {
namespace {

using tpkt::RecordReader;

// Copies of the records in order of delivery, and whether the last Feed accepted its bytes.
struct FeedResult {
  std::vector<Bytes> records;
  bool ok = true;
};

// Feeds `stream` in chunks of `chunk` bytes (0: all at once).
FeedResult FeedInChunks(const Bytes& stream, size_t chunk) {
  RecordReader reader;
  FeedResult r;
  const auto sink = [&](const uint8_t* p, size_t n) { r.records.emplace_back(p, p + n); };
  if (chunk == 0) chunk = stream.size();
  // Stops at the first refusal, as a connection would; the last piece is cut to what is left.
  for (size_t at = 0; at < stream.size() && r.ok; at += chunk)
    r.ok = reader.Feed(stream.data() + at, std::min(chunk, stream.size() - at), sink);
  return r;
}

TEST(TpktReader, DeliversWholeRecordsInOrderWhateverTheSegmentation) {
  // The empty payload is a valid record that is a bare header, and the largest one exercises the
  // upper end of the length field.
  const std::vector<Bytes> payloads = {Pattern(1, 1), {}, Pattern(300, 2), Pattern(tpkt::kMaxPayload, 3),
                                       Pattern(7, 4)};
  Bytes stream;
  for (const auto& p : payloads) {
    const Bytes f = TpktFrame(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  stream[1] = 0x55;  // the reserved byte is not checked
  // Pieces of 1, 2 and 3 bytes split the 4-byte header at different places; the large ones carry
  // several records or parts of them in one call.
  for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(4096), size_t(65539), size_t(0)}) {
    SCOPED_TRACE(chunk);
    const FeedResult r = FeedInChunks(stream, chunk);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.records, payloads);
  }
}

TEST(TpktReader, BadHeaderStopsTheStream) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t goodBefore;
  };
  const Bytes good = TpktFrame(Pattern(10));
  auto after = [&](Bytes bad) {
    Bytes s = good;
    s.insert(s.end(), bad.begin(), bad.end());
    return s;
  };
  // The length counts the header too, so 4 is the smallest valid value and 3, 2 and 0 are refused.
  // Records completed before the bad header are still delivered, even if they arrive in the same
  // call.
  const std::vector<Case> cases = {
      {"version 2", {2, 0, 0, 8, 1, 2, 3, 4}, 0},
      {"version 0", {0, 0, 0, 4}, 0},
      {"length 3", {3, 0, 0, 3, 1}, 0},
      {"length 0", {3, 0, 0, 0}, 0},
      {"bad header after a good record", after({4, 0, 0, 5, 9}), 1},
      {"trailing good record never reached", after({3, 0, 0, 2, 3, 0, 0, 5, 1}), 1},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), size_t(3), size_t(0)}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      const FeedResult r = FeedInChunks(c.stream, chunk);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.records.size(), c.goodBefore);
    }
  }
}

TEST(TpktReader, StaysFailedAndHoldsNothingAfterwards) {
  RecordReader reader;
  int calls = 0;
  const auto sink = [&](const uint8_t*, size_t) { ++calls; };
  // Half a header is no error yet. The next two bytes complete it with length 2, below the
  // minimum, and from then on even a good frame is refused.
  const Bytes bad = {3, 0};
  ASSERT_TRUE(reader.Feed(bad.data(), bad.size(), sink));
  const Bytes rest = {0, 2};
  EXPECT_FALSE(reader.Feed(rest.data(), rest.size(), sink));
  const Bytes good = TpktFrame(Pattern(3));
  EXPECT_FALSE(reader.Feed(good.data(), good.size(), sink));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(reader.Failed());
  EXPECT_EQ(reader.Pending(), 0u);
}

TEST(TpktReader, ReleasesItsBufferOnceARecordCompletes) {
  RecordReader reader;
  const Bytes f = TpktFrame(Pattern(1000));
  size_t got = 0;
  const auto sink = [&](const uint8_t*, size_t n) { got = n; };
  ASSERT_TRUE(reader.Feed(f.data(), 500, sink));
  // Pending counts header bytes too: 500 of the 1004 bytes of the frame are here, and the other
  // 504 complete it.
  EXPECT_EQ(reader.Pending(), 500u);
  ASSERT_TRUE(reader.Feed(f.data() + 500, f.size() - 500, sink));
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(reader.Pending(), 0u);
}

// A peer announcing the largest record and sending it slowly (or never) must
// cost only what it sent: memory follows the bytes, bounded by the record.
TEST(TpktReader, MemoryFollowsTheArrivedBytesNotTheAnnouncedLength) {
  const Bytes f = TpktFrame(Pattern(tpkt::kMaxPayload, 5));
  for (size_t piece : {size_t(1), size_t(4), size_t(1448), size_t(20000)}) {
    SCOPED_TRACE(piece);
    RecordReader reader;
    size_t got = 0;
    const auto sink = [&](const uint8_t*, size_t n) { got = n; };
    // Header first on its own, as a slow peer would send it.
    ASSERT_TRUE(reader.Feed(f.data(), tpkt::kHeaderSize, sink));
    EXPECT_LE(reader.Held(), 2 * tpkt::kHeaderSize);
    for (size_t at = tpkt::kHeaderSize; at < f.size(); at += piece) {
      ASSERT_TRUE(reader.Feed(f.data() + at, std::min(piece, f.size() - at), sink));
      // The record has been delivered, so the limits for a partly filled buffer no longer apply.
      if (got != 0) break;
      // Growth may at most double what has arrived: with pieces of 1448 bytes, 1452 are pending
      // after the first, so up to 2904 may be held.
      EXPECT_LE(reader.Held(), std::max(2 * reader.Pending(), tpkt::kHeaderSize + piece));
      EXPECT_LE(reader.Held(), f.size());
    }
    EXPECT_EQ(got, tpkt::kMaxPayload);
    // Delivery gives the memory back, so an idle connection holds no buffer.
    EXPECT_EQ(reader.Held(), 0u);
  }
}

}  // namespace
}  // namespace fsrv::test
