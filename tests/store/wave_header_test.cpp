/*
 * Runs ReadWaveHeader over WAV images built in memory and checks the error code, the header
 * length, the declared data size and the bytes left in the format buffer. The tests call it
 * through Read, which gathers the return code and both output values into one result. Tables of
 * named cases cover chunk layouts and bad input, while loops sweep fmt sizes and truncation
 * points.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "store/voice_lib.h"
#include "tests/store/wav_builder.h"

namespace fsrv::test {
namespace {

struct THeaderResult {
  int32_t rc;
  uint32_t length;
  uint32_t dataSize;
};

// Reads from an exactly sized heap copy, so any read past the end trips ASan.
THeaderResult Read(const Bytes& file, uint8_t* format, uint32_t formatSize = kFormatBufferSize) {
  std::vector<uint8_t> copy(file);
  uint32_t length = uint32_t(copy.size());
  // A conspicuous start value, so a reader that returns vrOk without setting the data size cannot
  // match an expected 100 or 4000.
  uint32_t dataSize = 0xDEADBEEF;
  // length goes in as the byte count and comes back as the header length. An empty vector's data()
  // need not be null, so the empty case passes null explicitly.
  const int32_t rc = ReadWaveHeader(copy.empty() ? nullptr : copy.data(), length, format, formatSize, dataSize);
  return {rc, length, dataSize};
}

const Bytes kPcm16 = Fmt(1, 1, 8000, 16);
const Bytes kSamples(100, 0x11);

struct TLayoutCase {
  const char* name;
  Bytes file;
  uint32_t length;
  uint32_t dataSize;
};

// The header length is the sum 12 + 8 + fmt + (12 with fact) + 8, which is not
// the true sample offset whenever other chunks precede the data.
TEST(ReadWaveHeader, HeaderLengthArithmetic) {
  Bytes fmt18 = Fmt(6, 1, 8000, 8, Bytes{});
  // In the LIST case the samples really start at 44 + 8 + 30 = 82, yet 44 is expected. In the last
  // case the RIFF size 4036 is 4 + 24 + 8 + 4000, so the declared data fits the form though only 4
  // bytes follow.
  const TLayoutCase cases[] = {
      {"canonical", Riff({{"fmt ", kPcm16}, {"data", kSamples}}), 44, 100},
      {"fact", Riff({{"fmt ", kPcm16}, {"fact", {0x40, 0x1F, 0, 0}}, {"data", kSamples}}), 56, 100},
      {"fmt18", Riff({{"fmt ", fmt18}, {"data", kSamples}}), 46, 100},
      {"list before data not counted", Riff({{"fmt ", kPcm16}, {"LIST", Bytes(30, 'x')}, {"data", kSamples}}),
       44, 100},
      {"odd chunk padded", Riff({{"fmt ", kPcm16}, {"junk", Bytes(7, 'j')}, {"data", kSamples}}), 44, 100},
      {"fact of 8 bytes counts 12", Riff({{"fmt ", kPcm16}, {"fact", Bytes(8, 0)}, {"data", kSamples}}), 56,
       100},
      {"data before fmt", Riff({{"data", kSamples}, {"fmt ", kPcm16}}), 44, 100},
      {"fact before fmt is not seen", Riff({{"fact", Bytes(4, 0)}, {"fmt ", kPcm16}, {"data", kSamples}}), 44,
       100},
      {"data size only as declared", Riff({{"fmt ", kPcm16}, {"data", Bytes(4, 0), 4000}}, "WAVE", 4036), 44,
       4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFormatBuf format;
    const auto r = Read(c.file, format.bytes);
    ASSERT_EQ(r.rc, vrOk);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.dataSize, c.dataSize);
  }
}

TEST(ReadWaveHeader, FormatBlockIsCopiedAndTailZeroed) {
  TFormatBuf format;
  // cbSize lies at offset 16, just past a 16-byte fmt, so it would read 0xEEEE if the reader left
  // the tail alone.
  std::memset(format.bytes, 0xEE, sizeof format.bytes);
  ASSERT_EQ(Read(Riff({{"fmt ", kPcm16}, {"data", kSamples}}), format.bytes).rc, vrOk);
  const TWaveFormat& f = *format.get();
  EXPECT_EQ(f.wFormatTag, 1);
  EXPECT_EQ(f.nChannels, 1);
  EXPECT_EQ(f.nSamplesPerSec, 8000u);
  EXPECT_EQ(f.nAvgBytesPerSec, 16000u);
  EXPECT_EQ(f.nBlockAlign, 2);
  EXPECT_EQ(f.wBitsPerSample, 16);
  EXPECT_EQ(f.cbSize, 0) << "a 16-byte fmt leaves cbSize zero";

  // 18 bytes plus 22 extra make a 40-byte block, which must replace the PCM one still in the
  // buffer.
  const Bytes ext = Fmt(0xFFFE, 2, 48000, 24, ExtensibleExtra(24, 1));
  ASSERT_EQ(Read(Riff({{"fmt ", ext}, {"data", kSamples}}), format.bytes).rc, vrOk);
  EXPECT_EQ(0, std::memcmp(format.bytes, ext.data(), ext.size()));
}

struct TErrorCase {
  const char* name;
  Bytes file;
  int32_t rc;
};

TEST(ReadWaveHeader, BadInputGivesErrorCodes) {
  Bytes fmtHugeExtra = Fmt(6, 1, 8000, 8, Bytes{});
  fmtHugeExtra[16] = 0xFF;  // cbSize 0xFFFF in an 18-byte chunk
  // The absurd junk size tests offset arithmetic: its body starts at 44, and 44 + 0xFFFFFFF0 wraps
  // to 28 in 32 bits, back inside the fmt body. The RIFF size of 0xFFFFFFFF keeps the form's own
  // limit from rejecting the chunk first.
  const TErrorCase cases[] = {
      {"empty", {}, vrCannotOpen},
      {"not riff", Bytes(64, 'x'), vrChunkNotFound},
      {"riff of another form", Riff({{"fmt ", kPcm16}, {"data", kSamples}}, "AVI "), vrChunkNotFound},
      {"no fmt", Riff({{"data", kSamples}}), vrChunkNotFound},
      {"no data", Riff({{"fmt ", kPcm16}, {"LIST", Bytes(40, 0)}}), vrChunkNotFound},
      {"fmt longer than the format buffer", Riff({{"fmt ", Fmt(6, 1, 8000, 8, Bytes(40, 0))}, {"data", kSamples}}),
       vrMalformed},
      {"cbSize beyond the fmt chunk", Riff({{"fmt ", fmtHugeExtra}, {"data", kSamples}}), vrMalformed},
      {"zero block alignment", Riff({{"fmt ", Fmt(1, 1, 8000, 16, {}, 0)}, {"data", kSamples}}), vrMalformed},
      {"zero channels", Riff({{"fmt ", Fmt(1, 0, 8000, 16, {}, 2)}, {"data", kSamples}}), vrMalformed},
      {"zero rate", Riff({{"fmt ", Fmt(1, 1, 0, 16)}, {"data", kSamples}}), vrMalformed},
      {"data beyond the riff form", Riff({{"fmt ", kPcm16}, {"data", kSamples, 1000}}), vrMalformed},
      {"fmt beyond the riff form", Riff({{"fmt ", kPcm16, 0xFFFFFFF0}, {"data", kSamples}}), vrMalformed},
      {"absurd chunk size skips past the end",
       Riff({{"fmt ", kPcm16}, {"junk", Bytes(4, 0), 0xFFFFFFF0}, {"data", kSamples}}, "WAVE", 0xFFFFFFFF),
       vrChunkNotFound},
      {"riff too small for its form type", Bytes{'R', 'I', 'F', 'F', 2, 0, 0, 0, 'W', 'A', 'V', 'E'},
       vrChunkNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFormatBuf format;
    EXPECT_EQ(Read(c.file, format.bytes).rc, c.rc);
  }
}

// The fmt chunk's size field promises more than the memory holds.
TEST(ReadWaveHeader, ShortFmtBodyIs261) {
  // The file is 12 + 8 + 16 = 36 bytes; cutting 6 leaves 10 of the 16 fmt bytes. Both size fields
  // still agree with each other, so the expected code is vrCannotRead, not vrMalformed.
  Bytes file = Riff({{"fmt ", kPcm16}});
  file.erase(file.end() - 6, file.end());
  TFormatBuf format;
  EXPECT_EQ(Read(file, format.bytes).rc, vrCannotRead);
}

// Nothing may land beyond the caller's format buffer, whatever its size.
TEST(ReadWaveHeader, NeverWritesPastTheFormatBuffer) {
  for (uint32_t fmtSize : {16u, 18u, 20u, 40u, 49u, 50u, 51u, 64u, 200u}) {
    SCOPED_TRACE(fmtSize);
    Bytes fmt = Fmt(1, 1, 8000, 16);
    fmt.resize(fmtSize, 0);
    // Makes the extra bytes fill the chunk exactly, so cbSize gives no reason for rejection and
    // only the buffer limit decides. The largest value, 200 - 18 = 182, still fits in one byte.
    if (fmtSize >= 18) fmt[16] = uint8_t(fmtSize - 18);
    const Bytes file = Riff({{"fmt ", fmt}, {"data", kSamples}});
    std::vector<uint8_t> buffer(kFormatBufferSize);  // exact size: ASan guards the end
    const auto r = Read(file, buffer.data(), uint32_t(buffer.size()));
    EXPECT_EQ(r.rc, fmtSize <= kFormatBufferSize ? vrOk : vrMalformed);
  }
}

// The upload reads the header from whatever prefix has arrived so far.
TEST(ReadWaveHeader, EveryTruncatedPrefixFailsCleanly) {
  const Bytes full = Riff({{"fmt ", Fmt(6, 1, 8000, 8, Bytes{})}, {"fact", Bytes(4, 0)}, {"data", kSamples}});
  const uint32_t headerEnd = 12 + 8 + 18 + 12 + 8;
  for (uint32_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    TFormatBuf format;
    const auto r = Read(Bytes(full.begin(), full.begin() + n), format.bytes);
    // From 58 bytes on the data chunk's header is complete, and that suffices even with no sample
    // present.
    if (n >= headerEnd) {
      EXPECT_EQ(r.rc, vrOk);
      EXPECT_EQ(r.length, headerEnd);
    } else {
      // The code depends on the cut: no bytes give vrCannotOpen, a cut fmt body vrCannotRead.
      EXPECT_NE(r.rc, vrOk);
    }
  }
}

}  // namespace
}  // namespace fsrv::test
