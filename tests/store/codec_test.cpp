/*
 * Checks the codec layer from both sides: what format it suggests for a source, and what a stream
 * opened between two formats then does. The suggestion test works through a table, passing one
 * structure in as the wish and reading it back as the answer. The stream tests open a stream, ask
 * it for sizes in both directions and run one conversion over the whole 16-bit range. spandsp's
 * linear_to_alaw serves there as an independent reference. No test depends on another.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

#include "store/voice_codec.h"
#include "tests/store/wav_builder.h"

namespace fsrv::test {
namespace {

// What the layer suggests decides the conversion path, so it must answer like
// a system codec manager: G.711 only from 16-bit PCM at the same rate and
// channels, PCM from anything with any rate, bits, or a mix-down to mono.
TEST(CodecSuggestFormat, AnswersLikeACodecManager) {
  const TWaveFormat pcm44s{1, 2, 44100, 176400, 4, 16, 0};
  const TWaveFormat pcm8m{1, 1, 8000, 16000, 2, 16, 0};
  const TWaveFormat pcm8m8bit{1, 1, 8000, 8000, 1, 8, 0};
  const TWaveFormat alaw8m{6, 1, 8000, 8000, 1, 8, 0};
  const TWaveFormat float44s{3, 2, 44100, 352800, 8, 32, 0};
  const TWaveFormat zeroRate{1, 1, 0, 0, 2, 16, 0};
  const struct {
    const char* name;
    const TWaveFormat* src;
    TWaveFormat wanted;
    uint32_t fixed;
    int32_t rc;
    TWaveFormat result;
  } cases[] = {
      {"a-law from 44.1k stereo pcm, all fixed", &pcm44s, alaw8m, sfAll, vrNotPossible, {}},
      {"pcm by tag from 44.1k stereo pcm keeps it", &pcm44s, {1, 0, 0, 0, 0, 0, 0}, sfTag, vrOk, pcm44s},
      {"pcm by tag from a-law", &alaw8m, {1, 0, 0, 0, 0, 0, 0}, sfTag, vrOk, pcm8m},
      {"8k mono pcm from 44.1k stereo, all fixed", &pcm44s, pcm8m, sfAll, vrOk, pcm8m},
      {"a-law from 8k mono pcm16", &pcm8m, alaw8m, sfAll, vrOk, alaw8m},
      {"a-law by tag from 8k mono pcm16", &pcm8m, {6, 0, 0, 0, 0, 0, 0}, sfTag, vrOk, alaw8m},
      {"a-law from 8-bit pcm", &pcm8m8bit, alaw8m, sfAll, vrNotPossible, {}},
      {"pcm by tag from float is 16-bit", &float44s, {1, 0, 0, 0, 0, 0, 0}, sfTag, vrOk, pcm44s},
      {"stereo pcm from a-law mono", &alaw8m, {1, 2, 8000, 0, 0, 16, 0}, sfAll, vrNotPossible, {}},
      {"float is never a target", &pcm8m, {3, 1, 8000, 0, 0, 32, 0}, sfAll, vrNotPossible, {}},
      {"nothing from a zero-rate source", &zeroRate, pcm8m, sfAll, vrNotPossible, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFormatBuf out;
    // The same structure is the request and the reply, so it must be refilled with the wanted
    // format for each case.
    auto* dst = reinterpret_cast<TWaveFormat*>(out.bytes);
    *dst = c.wanted;
    ASSERT_EQ(CodecSuggestFormat(c.src, dst, sizeof out.bytes, c.fixed), c.rc);
    if (c.rc == vrOk) {
      // Compares the whole structure, so the derived fields count too: a bare PCM tag against 44.1
      // kHz stereo must come back with block align 4 and 176400 bytes per second. After a refusal
      // the contents of dst are not checked.
      EXPECT_EQ(0, std::memcmp(dst, &c.result, sizeof(TWaveFormat)));
    }
  }
}

TEST(CodecStream, OpensOnlyDirectConversions) {
  const TWaveFormat pcm16k{1, 1, 16000, 32000, 2, 16, 0};
  const TWaveFormat alaw8m{6, 1, 8000, 8000, 1, 8, 0};
  const TWaveFormat pcm8m{1, 1, 8000, 16000, 2, 16, 0};
  std::unique_ptr<TCodecStream> stream;
  EXPECT_EQ(TCodecStream::Open(&pcm16k, &alaw8m, stream), vrNotPossible) << "G.711 does not resample";
  EXPECT_FALSE(stream);
  ASSERT_EQ(TCodecStream::Open(&pcm16k, &pcm8m, stream), vrOk);
  uint32_t out = 0;
  // 32002 bytes are 16001 samples; at 2:1 the odd last one makes no output, leaving 8000 samples
  // or 16000 bytes. The false below asks the reverse: 16000 bytes out need 32000 in.
  ASSERT_EQ(stream->Size(2 * 16001, out, true), vrOk);
  EXPECT_EQ(out, 2u * 8000) << "only whole 2:1 quanta count";
  ASSERT_EQ(stream->Size(2 * 8000, out, false), vrOk);
  EXPECT_EQ(out, 2u * 16000);
}

// The encoder takes a table; every 16-bit value must still give what the
// reference encoder gives.
TEST(CodecStream, Pcm16ToALawAgreesWithTheReferenceEncoderEverywhere) {
  const TWaveFormat pcm8m{1, 1, 8000, 16000, 2, 16, 0};
  const TWaveFormat alaw8m{6, 1, 8000, 8000, 1, 8, 0};
  std::unique_ptr<TCodecStream> stream;
  ASSERT_EQ(TCodecStream::Open(&pcm8m, &alaw8m, stream), vrOk);
  std::vector<uint8_t> in, out(65536);
  for (int v = -32768; v <= 32767; ++v) {
    // Samples go in low byte first: -2 is 0xFFFE and becomes FE, FF.
    in.push_back(uint8_t(v));
    in.push_back(uint8_t(uint16_t(v) >> 8));
  }
  uint32_t used = 0, produced = 0;
  ASSERT_EQ(stream->Convert(in.data(), uint32_t(in.size()), used, out.data(), uint32_t(out.size()), produced), vrOk);
  ASSERT_EQ(produced, out.size());
  size_t wrong = 0;
  // The code for v sits at index v + 32768, so -32768 is at 0. Only the first five mismatches are
  // printed, but wrong goes on counting them.
  for (int v = -32768; v <= 32767; ++v)
    if (out[size_t(v + 32768)] != linear_to_alaw(v) && wrong++ < 5) ADD_FAILURE() << "sample " << v;
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace fsrv::test
