// WAV files as a sound tool writes them, uploaded through the data point in
// the pieces a network delivers, stored as A-law and checked against the tone.
#include <spandsp.h>

#include <cstdio>
#include <numeric>

#include <gtest/gtest.h>

#include "admin/admin_format.h"
#include "tests/admin/admin_server.h"
#include "tests/support/process.h"
#include "tests/support/tone.h"

namespace fsrv::test {
namespace {

using namespace fsrv::admin;

uint32_t Le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}
void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}
std::string Le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char(v >> (8 * i)));
  return s;
}

// A 440 Hz tone at half scale, written by sox with `format` options.
std::string SoxTone(const TempDir& dir, const std::vector<std::string>& format, uint32_t rate, double seconds) {
  const std::string out = dir.Slash() + "tone.wav";
  std::vector<std::string> args{"-q", "-n", "-r", std::to_string(rate)};
  args.insert(args.end(), format.begin(), format.end());
  args.insert(args.end(), {out, "synth", std::to_string(seconds), "sine", "440", "gain", "-6"});
  ChildProcess sox("/usr/bin/sox", args);
  EXPECT_EQ(sox.Wait(std::chrono::seconds(60)), 0) << sox.Output();
  return ReadFile(out);
}

// Offset of a chunk's size field, searching the RIFF form from its start.
size_t FindChunk(const std::string& wav, const char* id) {
  for (size_t at = 12; at + 8 <= wav.size(); at += 8 + ((Le32(wav, at + 4) + 1) & ~1u))
    if (wav.compare(at, 4, id) == 0) return at;
  return std::string::npos;
}

// Forms sox does not write, made from what it does.
std::string WithList(std::string wav) {
  const std::string list = "LIST" + Le(26, 4) + "INFOISFT" + Le(14, 4) + "made for test";
  wav.insert(FindChunk(wav, "data"), list + std::string(1, '\0'));
  PutLe32(wav, 4, uint32_t(wav.size() - 8));
  return wav;
}
std::string Streamed(std::string wav, uint32_t riffSize, uint32_t dataSize) {
  PutLe32(wav, 4, riffSize);
  PutLe32(wav, FindChunk(wav, "data") + 4, dataSize);
  return wav;
}
// The same samples under an extensible header of sub-format `sub`.
std::string Extensible(const std::string& wav, uint16_t sub, uint16_t validBits = 0) {
  const size_t fmt = FindChunk(wav, "fmt "), data = FindChunk(wav, "data");
  std::string head = wav.substr(fmt + 8, 16);
  head[0] = char(0xFE);
  head[1] = char(0xFF);
  const uint16_t bits = uint16_t(uint8_t(head[14]) | uint8_t(head[15]) << 8);
  head += Le(22, 2) + Le(validBits ? validBits : bits, 2) + Le(0, 4) + Le(sub, 2) +
          std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  const std::string samples = wav.substr(data + 8, Le32(wav, data + 4));
  std::string body = "WAVEfmt " + Le(uint32_t(head.size()), 4) + head + "data" + Le(uint32_t(samples.size()), 4) + samples;
  return "RIFF" + Le(uint32_t(body.size()), 4) + body;
}
// 24 valid bits in 32-bit containers: the low byte of every sample cleared.
std::string Valid24(const std::string& wav32) {
  std::string w = Extensible(wav32, 1, 24);
  const size_t data = FindChunk(w, "data") + 8;
  for (size_t at = data; at + 4 <= w.size(); at += 4) w[at] = 0;
  return w;
}

struct TStored {
  bool ok = false;
  std::string alaw;
};

class WaveUploadTest : public ::testing::Test {
 protected:
  AdminServer server;
  TempDir soxDir;
  std::unique_ptr<TAdminClient> client = server.Client();
  uint32_t nextId = 1000;

  void SetUp() override { ASSERT_EQ(client->Load({123456}).Status, stNoFile); }

  // Uploads `wav` in pieces of `piece` bytes; the stored A-law once the save has ended.
  TStored Upload(const std::string& wav, size_t piece) {
    const uint32_t id = nextId++;
    const Bytes reply = [&] {
      client->SendRecord(MakeSave(true, client->DataAddress(), client->DataPortSeen(), id));
      return client->WaitRecord(rtSaveWave, std::chrono::seconds(10)).value_or(Bytes{});
    }();
    if (reply.size() <= kStatusOffset || reply[kStatusOffset] != stOk) return {};
    uint8_t head[kFileHeadSize];
    PutFileHead(head, TFileHead{id, uint32_t(wav.size())});
    client->SendData(head, sizeof head);
    for (size_t at = 0; at < wav.size(); at += piece) client->SendData(wav.data() + at, std::min(piece, wav.size() - at));
    const std::string path = server.PathOf(id);
    // The message is in place and closed once the save has ended.
    if (!WaitUntil([&] { return server.Exists(id) && OpenCount(path) == 0; }, std::chrono::seconds(60))) return {};
    if (auto note = client->WaitRecord(rtSaveNotify, std::chrono::milliseconds(0))) {
      ADD_FAILURE() << "save notification " << int(note->at(kStatusOffset));
      return {};
    }
    return {true, server.Stored(id)};
  }

};

std::vector<int16_t> Linear(const std::string& alaw) {
  std::vector<int16_t> s;
  for (char c : alaw) s.push_back(alaw_to_linear(uint8_t(c)));
  return s;
}

// The output of one step of the rate conversion: the stored length may fall
// short of the exact count by less than that.
size_t Step(uint32_t rate) { return 8000 / std::gcd(rate, 8000u); }

TEST_F(WaveUploadTest, EveryCommonFormatStoresTheWholeToneAsALaw) {
  struct TVariant {
    const char* name;
    std::vector<std::string> sox;
    std::function<std::string(const std::string&)> reshape;
  };
  const std::vector<TVariant> variants = {
      {"pcm 8-bit", {"-b", "8"}, nullptr},
      {"pcm 16-bit mono", {"-b", "16"}, nullptr},
      {"pcm 16-bit stereo", {"-b", "16", "-c", "2"}, nullptr},
      {"pcm 24-bit (tag 1)", {"-t", "wavpcm", "-b", "24"}, nullptr},
      {"pcm 32-bit (tag 1)", {"-t", "wavpcm", "-b", "32"}, nullptr},
      {"extensible pcm 24-bit", {"-b", "24"}, nullptr},
      {"extensible pcm 32-bit stereo", {"-b", "32", "-c", "2"}, nullptr},
      {"extensible 24 valid bits in 32", {"-b", "32"}, Valid24},
      {"extensible pcm 16-bit 6 channels", {"-b", "16", "-c", "6"}, nullptr},
      {"float 32-bit", {"-e", "floating-point", "-b", "32"}, nullptr},
      {"float 64-bit", {"-e", "floating-point", "-b", "64"}, nullptr},
      {"extensible float 32-bit", {"-e", "floating-point", "-b", "32"},
       [](const std::string& w) { return Extensible(w, 3); }},
      {"extensible float 64-bit stereo", {"-e", "floating-point", "-b", "64", "-c", "2"},
       [](const std::string& w) { return Extensible(w, 3); }},
      {"a-law", {"-e", "a-law"}, nullptr},
      {"mu-law stereo", {"-e", "mu-law", "-c", "2"}, nullptr},
      {"pcm 16-bit with a LIST chunk", {"-b", "16"}, WithList},
      {"streamed, sizes 0 and 0xFFFFFFFF", {"-b", "16"},
       [](const std::string& w) { return Streamed(w, 0, 0xFFFFFFFF); }},
      {"streamed, sizes 0xFFFFFFFF and 0", {"-b", "16", "-c", "2"},
       [](const std::string& w) { return Streamed(w, 0xFFFFFFFF, 0); }},
  };
  const size_t pieces[] = {17, 1000, 1448, 1};
  size_t n = 0;
  for (const auto& v : variants) {
    for (uint32_t rate : {8000u, 16000u, 44100u, 48000u, 96000u}) {
      const size_t piece = pieces[n++ % 4];
      const double seconds = piece == 1 ? 0.1 : 0.25;
      SCOPED_TRACE(std::string(v.name) + " at " + std::to_string(rate) + " Hz in pieces of " + std::to_string(piece));
      std::string wav = SoxTone(soxDir, v.sox, rate, seconds);
      if (v.reshape) wav = v.reshape(wav);
      const TStored s = Upload(wav, piece);
      ASSERT_TRUE(s.ok);
      const size_t expected = size_t(seconds * 8000);
      EXPECT_LE(s.alaw.size(), expected);
      EXPECT_GT(s.alaw.size() + Step(rate), expected);
      const double snr = ToneSnr(Linear(s.alaw), 440, 80);
      EXPECT_GE(snr, 30);
      std::printf("| %s | %u | %zu | %zu of %zu | %.1f |\n", v.name, rate, piece, s.alaw.size(), expected, snr);
    }
  }
}

// Less than one step of the rate conversion in the buffer must wait for more,
// not end the upload as a failed conversion.
TEST_F(WaveUploadTest, SmallPiecesAtEveryCommonRateAndChannelCount) {
  for (uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u}) {
    for (const char* channels : {"1", "2"}) {
      const std::string wav = SoxTone(soxDir, {"-b", "16", "-c", channels}, rate, 0.1);
      for (size_t piece : {1, 17, 1000, 1448}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz, " + channels + " channel(s), pieces of " + std::to_string(piece));
        const TStored s = Upload(wav, piece);
        ASSERT_TRUE(s.ok);
        EXPECT_LE(s.alaw.size(), 800u);
        EXPECT_GT(s.alaw.size() + Step(rate), 800u);
        EXPECT_GE(ToneSnr(Linear(s.alaw), 440, 80), 30);
      }
    }
  }
  // Two seconds of 44.1 kHz stereo in 1000-byte pieces.
  const TStored s = Upload(SoxTone(soxDir, {"-b", "16", "-c", "2"}, 44100, 2.0), 1000);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.alaw.size(), 16000u);
  EXPECT_GE(ToneSnr(Linear(s.alaw), 440, 80), 30);
}

}  // namespace
}  // namespace fsrv::test
