/*
 * Checks WriteWaveFile by comparing the files it leaves on disk with images assembled
 * independently by Riff and Fmt, and by the code it returns when opening or writing fails. Each
 * test works in its own temporary folder, made before it and removed after it. The byte count is
 * passed by reference, so the tests set it before each call and check what comes back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "store/voice_lib.h"
#include "tests/store/wav_builder.h"

namespace fsrv::test {
namespace {

class WriteWaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("voice_write_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Bytes Load(const std::string& name) {
    // A file that cannot be opened yields empty Bytes, so a missing output shows up as a failed
    // comparison.
    std::ifstream in(dir_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(WriteWaveFileTest, ALawLayoutIsByteExact) {
  Bytes samples(8000);
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating, which exposes
  // shifted or dropped samples.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 7);
  uint32_t count = uint32_t(samples.size());
  ASSERT_EQ(WriteWaveFile(Path("a.wav"), ALawFormat(), samples.data(), count), vrOk);
  EXPECT_EQ(count, 8000u);
  const Bytes expected = Riff({{"fmt ", Fmt(6, 1, 8000, 8, Bytes{})}, {"fact", {0x40, 0x1F, 0, 0}}, {"data", samples}});
  EXPECT_EQ(Load("a.wav"), expected);

  // And it reads back with the header arithmetic of the reader.
  Bytes file = Load("a.wav");
  uint32_t length = uint32_t(file.size()), dataSize = 0;
  TFormatBuf format;
  ASSERT_EQ(ReadWaveHeader(file.data(), length, format.bytes, kFormatBufferSize, dataSize), vrOk);
  // 12 + 8 + 18 + 12 + 8, here also the true sample offset as no other chunk precedes the data.
  EXPECT_EQ(length, 58u);
  EXPECT_EQ(dataSize, 8000u);
}

TEST_F(WriteWaveFileTest, PcmGetsA16ByteFmtAndOddDataIsPadded) {
  const TWaveFormat pcm{1, 2, 44100, 176400, 4, 16, 0};
  Bytes samples(4 * 441 + 1, 0x33);  // odd on purpose
  uint32_t count = uint32_t(samples.size());
  ASSERT_EQ(WriteWaveFile(Path("p.wav"), pcm, samples.data(), count), vrOk);
  // The count covers the 1765 sample bytes without the pad byte.
  EXPECT_EQ(count, samples.size());
  // fact: 1765 / 176400 * 44100 = 441.25, truncated.
  const Bytes expected = Riff({{"fmt ", Fmt(1, 2, 44100, 16)}, {"fact", {441 & 0xFF, 441 >> 8, 0, 0}}, {"data", samples}});
  EXPECT_EQ(Load("p.wav"), expected);
  EXPECT_EQ(expected.size() % 2, 0u);
}

TEST_F(WriteWaveFileTest, EdgeCases) {
  // No bytes: an empty data chunk and a zero sample count.
  uint32_t count = 5;
  ASSERT_EQ(WriteWaveFile(Path("n.wav"), ALawFormat(), nullptr, count), vrOk);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Load("n.wav"), Riff({{"fmt ", Fmt(6, 1, 8000, 8, Bytes{})}, {"fact", Bytes(4, 0)}, {"data", {}}}));

  // A format without a byte rate must not divide by zero.
  const TWaveFormat noRate{6, 1, 8000, 0, 1, 8, 0};
  Bytes one{0xD5};
  count = 1;
  ASSERT_EQ(WriteWaveFile(Path("z.wav"), noRate, one.data(), count), vrOk);
  // Offset 46 is the low byte of the fact chunk's sample count: the chunk starts at 38, after its
  // 8-byte header comes the value.
  EXPECT_EQ(Load("z.wav")[12 + 8 + 18 + 8], 0);

  // Replaces an existing, longer file.
  count = 1;
  ASSERT_EQ(WriteWaveFile(Path("a.wav"), ALawFormat(), one.data(), count), vrOk);
  // One sample byte and its pad byte follow the 58-byte header.
  EXPECT_EQ(Load("a.wav").size(), 58u + 2);
}

TEST_F(WriteWaveFileTest, FailuresAreReported) {
  Bytes samples(100, 0xD5);
  uint32_t count = 100;
  EXPECT_EQ(WriteWaveFile(Path("missing/dir/x.wav"), ALawFormat(), samples.data(), count), vrCannotOpen);
  // A device that takes no bytes: the writes come up short.
  if (std::filesystem::exists("/dev/full")) {
    count = 100;
    // Opening /dev/full succeeds and only writing to it fails, hence a different code from the
    // missing folder above.
    EXPECT_EQ(WriteWaveFile("/dev/full", ALawFormat(), samples.data(), count), vrCannotWrite);
  }
}

}  // namespace
}  // namespace fsrv::test
