// fsadmin against the running server: downloads a player opens, what a
// message is, reservations, deletes of what is not there, and no identifier
// left behind by an upload that failed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "common/byte_order.h"
#include "tests/mail/running_server.h"
#include "tests/tools/tool_run.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using test::RunTool;
using test::TToolRun;

// A 16-bit PCM mono WAV file of `seconds` of a tone at 8 kHz.
std::string ToneWave(double seconds) {
  // The product is cut to a whole number of samples: 2.5 s gives 20000 frames, and at two bytes a
  // frame 40000 bytes of sound.
  const uint32_t frames = uint32_t(seconds * 8000);
  std::string samples(frames * 2, '\0');
  // The phase moves 0.3 radians a sample, about 382 Hz at 8 kHz. The cast goes through int16_t
  // first because converting a negative double straight to an unsigned type is undefined; the
  // second cast just keeps the two's complement bits.
  for (uint32_t i = 0; i < frames; ++i)
    le::Put16(reinterpret_cast<uint8_t*>(&samples[i * 2]), uint16_t(int16_t(8000 * std::sin(i * 0.3))));
  // 44 bytes hold the 12-byte RIFF header, the 24-byte format chunk and the 8-byte head of the
  // data chunk, so the offsets below are fixed.
  std::string head(44, '\0');
  auto* h = reinterpret_cast<uint8_t*>(head.data());
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own tag and size field, hence 44 - 8 = 36 plus the samples: 40036
  // for 2.5 s.
  le::Put32(h + 4, uint32_t(36 + samples.size()));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  // A plain PCM format chunk has 16 bytes of body; the two fields after it are format 1 (PCM) and
  // one channel.
  le::Put32(h + 16, 16);
  le::Put16(h + 20, 1);
  le::Put16(h + 22, 1);
  le::Put32(h + 24, 8000);
  // Bytes a second and bytes a frame must agree with the rate and width: 8000 frames of 2 bytes
  // are 16000. Changing the sample width or channel count means changing these together.
  le::Put32(h + 28, 16000);
  le::Put16(h + 32, 2);
  le::Put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  le::Put32(h + 40, uint32_t(samples.size()));
  return head + samples;
}

// Gives each test a server of its own in a fresh temporary folder and drives it from two sides.
// Admin runs the tool as a user would, over the server's two ports, while Put and Exists go to the
// message store directly, so a test can plant content the tool would not upload and check a result
// without trusting the tool's own report. SetUp has to succeed before any helper is used, since
// they all but Sox and IdAfter need server_.
class FsAdminTool : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::RunningServer>(dir_, "");
    // Fatal assertions here keep the test body from running at all, so a server that did not start
    // is reported once with its output.
    ASSERT_TRUE(server_->Running()) << server_->Output();
    // A running process may not be listening yet; without this wait the first tool run could be
    // refused.
    ASSERT_TRUE(test::WaitAccepting(server_->ControlPort()) && test::WaitAccepting(server_->DataPort()));
  }
  TToolRun Admin(std::vector<std::string> args) {
    // The connection options go in front of the subcommand, so a test passes just the subcommand
    // and its arguments. The vector is taken by value, which leaves the caller's list as it was.
    args.insert(args.begin(), {"--quiet", "--control-port", std::to_string(server_->ControlPort()), "--data-port",
                               std::to_string(server_->DataPort())});
    return RunTool("fsadmin", args);
  }
  std::string Sox(const std::vector<std::string>& args) {
    test::ChildProcess sox("/usr/bin/sox", args);
    // A failure is recorded but does not stop the test: the output is still returned and the
    // caller's comparison runs too.
    EXPECT_EQ(sox.Wait(std::chrono::seconds(30)), 0) << sox.Output();
    return sox.Output();
  }
  // A message written straight into the store.
  void Put(uint32_t id, const std::string& bytes) {
    std::string path;
    // With true the lookup gives a path for an identifier that has no file yet; Exists asks with
    // false, where the return value is the answer.
    server_->Store()->FindMessageFile(id, true, path);
    test::WriteFile(path, bytes);
  }
  bool Exists(uint32_t id) {
    std::string path;
    return server_->Store()->FindMessageFile(id, false, path);
  }
  // The identifier in "... as message N" / "reserved message N" / "into message N".
  static uint32_t IdAfter(const std::string& text, const std::string& before) {
    // A missing phrase gives 0, which callers treat as no identifier. The number ends at the first
    // character that is not a digit, so "into message 12 failed" gives 12.
    const size_t at = text.find(before);
    return at == std::string::npos ? 0 : uint32_t(std::stoul(text.substr(at + before.size())));
  }

  // Declared before server_, and so destroyed after it: the server goes first, then the folder it
  // works in.
  test::TempDir dir_;
  std::unique_ptr<test::RunningServer> server_;
};

// The upload turns 16-bit samples into one A-law byte each, so 40000 bytes of sound are stored as
// 20000; at 8000 a second that is the 2.500 s expected below.
TEST_F(FsAdminTool, VoiceDownloadsAsAWavFileOfTheMessagesDuration) {
  test::WriteFile(dir_.Slash() + "tone.wav", ToneWave(2.5));
  const TToolRun up = Admin({"upload", dir_.Slash() + "tone.wav"});
  ASSERT_EQ(up.Exit, 0) << up.Output;
  const std::string id = std::to_string(IdAfter(up.Output, "as message "));

  const TToolRun info = Admin({"info", id});
  EXPECT_EQ(info.Exit, 0) << info.Output;
  EXPECT_EQ(info.Output, "message " + id + ": 20000 bytes, 2.500 s, voice (A-law, 8000 Hz)\n");

  // Without a format flag the download keeps the stored bytes; they are the reference the WAV file
  // is compared with at the end.
  const TToolRun raw = Admin({"download", "--out", dir_.Slash() + "raw", id});
  ASSERT_EQ(raw.Exit, 0) << raw.Output;
  const std::string stored = test::ReadFile(dir_.Slash() + "raw/" + id + ".fsf");
  ASSERT_EQ(stored.size(), 20000u);

  struct Case {
    const char* flag;
    const char* encoding;
    const char* bits;
  } cases[] = {{"--wav", "A-law", "8"}, {"--pcm", "Signed Integer PCM", "16"}};
  // Each format gets its own folder, named after the flag without its two dashes: "--wav" writes
  // below "wav".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    // The folder is made, parents and all.
    const std::string out = dir_.Slash() + (c.flag + 2) + "/not/yet/there";
    const TToolRun down = Admin({"download", c.flag, "--out", out, id});
    ASSERT_EQ(down.Exit, 0) << down.Output;
    const std::string wav = out + "/" + id + ".wav";
    EXPECT_NE(down.Output.find("-> " + wav), std::string::npos) << down.Output;
    // The duration is read by sox rather than from the tool's report, so a wrong length in the WAV
    // header shows here.
    EXPECT_EQ(Sox({"--i", "-D", wav}), "2.500000\n");
    EXPECT_NE(Sox({"--i", "-e", wav}).find(c.encoding), std::string::npos);
    EXPECT_EQ(Sox({"--i", "-b", wav}), std::string(c.bits) + "\n");
    EXPECT_EQ(Sox({"--i", "-r", wav}), "8000\n");
  }
  // The A-law file carries the stored bytes unchanged.
  const std::string back = dir_.Slash() + "back.al";
  // Headerless A-law output strips the WAV header and leaves the sound alone. The source is the
  // file the "--wav" pass of the loop made, so this step must follow it.
  Sox({dir_.Slash() + "wav/not/yet/there/" + id + ".wav", "-t", "al", back});
  // Comparing inside EXPECT_TRUE keeps a failure from printing 20000 bytes of sound.
  EXPECT_TRUE(test::ReadFile(back) == stored);
}

// An accepted mail's attachments are stored as they came, with the voice
// extension: what they are is told from their content.
TEST_F(FsAdminTool, InfoTellsSizeDurationAndKind) {
  // Sixteen characters, used twice below: 32 bytes at 8000 a second are 0.004 s. Being printable
  // is thus not enough to make a message text.
  const std::string quiet = "UTUWUUTVUUUWTUUU";  // A-law sound just below zero: printable, no space
  struct Case {
    uint32_t id;
    std::string bytes;
    std::string says;
    const char* download;  // the name a download gives it
  } cases[] = {
      {501, std::string(8000, '\xD5'), ", 1.000 s, voice (A-law, 8000 Hz)", "501.fsf"},
      {502, "", ", 0.000 s, voice (A-law, 8000 Hz)", "502.fsf"},
      {507, quiet + quiet, ", 0.004 s, voice (A-law, 8000 Hz)", "507.fsf"},
      {503, "----------Message Description----------\r\nFrom=a@b\r\n", ", mail", "503.mail"},
      {504, "---IN DATA---\r\nAlias=web\r\nMsg=hi\r\n", ", HTTP exchange", "504.http"},
      {505, "Alias=Default\r\nTo=3001\r\nMsg=hi\r\n", ", ICQ message", "505.icq"},
      {506, std::string("II*\0fax page", 12), ", fax (TIFF)", "506.tif"},
      {508, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj", ", PDF document", "508.pdf"},
      {509, std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), ", PNG image", "509.png"},
      {510, std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11), ", JPEG image", "510.jpg"},
      {511, "GIF89a\x01\0\x01\0", ", GIF image", "511.gif"},
      {512, std::string("PK\x03\x04\x14\0\0\0", 8), ", ZIP archive", "512.zip"},
      {513, std::string("RIFF\x24\0\0\0WAVEfmt ", 16), ", WAV file", "513.wav"},
      {514, "Meeting at ten.\r\n" + test::Utf8(u8"Встреча в десять.\r\n"), ", text", "514.txt"},
  };
  // The byte count is taken from the row itself, so a row's `says` begins after "bytes". The empty
  // row counts as voice of no length, and its WAV download must succeed as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const std::string id = std::to_string(c.id);
    Put(c.id, c.bytes);
    const TToolRun info = Admin({"info", id});
    EXPECT_EQ(info.Exit, 0) << info.Output;
    EXPECT_EQ(info.Output, "message " + id + ": " + std::to_string(c.bytes.size()) + " bytes" + c.says + "\n");
    const TToolRun down = Admin({"download", "--out", dir_.Slash() + "kinds", id});
    EXPECT_EQ(down.Exit, 0) << down.Output;
    EXPECT_TRUE(fs::exists(dir_.Path() / "kinds" / c.download)) << down.Output;
    // Only voice becomes a WAV file; the rest is refused with the reason.
    const bool voice = c.says.find("voice") != std::string::npos;
    const TToolRun wav = Admin({"download", "--wav", "--out", dir_.Slash() + "wav", id});
    EXPECT_EQ(wav.Exit, voice ? 0 : 1) << wav.Output;
    // The file must be there exactly when the message is voice, so a refused download that left a
    // file behind fails too.
    EXPECT_EQ(fs::exists(dir_.Path() / "wav" / (id + ".wav")), voice) << wav.Output;
    if (!voice) {
      // substr(2) drops the leading comma and space: ", fax (TIFF)" becomes "is not voice but fax
      // (TIFF)".
      EXPECT_NE(wav.Output.find("message " + id + " is not voice but " + c.says.substr(2) + ": not written as WAV"),
                std::string::npos)
          << wav.Output;
    }
  }
  // One unknown identifier makes the exit status 1, yet the message that exists, stored by the
  // loop above, is still described.
  const TToolRun missing = Admin({"info", "501", "424242"});
  EXPECT_EQ(missing.Exit, 1);
  EXPECT_NE(missing.Output.find("message 501: 8000 bytes"), std::string::npos) << missing.Output;
  EXPECT_NE(missing.Output.find("message 424242 does not exist"), std::string::npos) << missing.Output;
  const TToolRun download = Admin({"download", "--out", dir_.Slash() + "kinds", "501", "424242"});
  EXPECT_EQ(download.Exit, 1);
  EXPECT_NE(download.Output.find("message 424242 does not exist"), std::string::npos) << download.Output;
  // 501.fsf is already in this folder from the loop, so its presence would prove nothing; the
  // check is that 501 is not reported as missing.
  EXPECT_EQ(download.Output.find("message 501 does not exist"), std::string::npos) << download.Output;
}

// The server's records are Windows-1251 text; a download writes them in
// UTF-8, keeping what a caller sent in UTF-8 (an HTTP request's Msg) as it
// is, and --raw writes the stored bytes.
TEST_F(FsAdminTool, RecordsDownloadInUtf8UnlessRaw) {
  struct Case {
    uint32_t id;
    std::string stored;  // the literals are Windows-1251
    std::string utf8;
    const char* name;
  } cases[] = {
      {601, "----------Message Description----------\r\nSubject=Привет\r\n",
       "----------Message Description----------\r\nSubject=" + test::Utf8(u8"Привет") + "\r\n", "601.mail"},
      {602, "---IN DATA---\r\nMsg=" + test::Utf8(u8"вопрос") + "\r\nAnsiMsg=вопрос\r\n---OUT DATA---\r\nMsg=Ответ\r\n",
       "---IN DATA---\r\nMsg=" + test::Utf8(u8"вопрос") + "\r\nAnsiMsg=" + test::Utf8(u8"вопрос") +
           "\r\n---OUT DATA---\r\nMsg=" + test::Utf8(u8"Ответ") + "\r\n",
       "602.http"},
      {603, "Alias=Default\r\nMsg=Здравствуй\r\n", "Alias=Default\r\nMsg=" + test::Utf8(u8"Здравствуй") + "\r\n",
       "603.icq"},
  };
  // Row 602 mixes both encodings in one record, so a conversion of the file as a whole would spoil
  // one of its values: the UTF-8 Msg has to stay while AnsiMsg beside it is converted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(c.id);
    Put(c.id, c.stored);
    const TToolRun down = Admin({"download", "--out", dir_.Slash() + "text", id});
    ASSERT_EQ(down.Exit, 0) << down.Output;
    EXPECT_EQ(test::ReadFile(dir_.Slash() + "text/" + c.name), c.utf8);
    // A raw download is named .fsf whatever the content is, so 601 appears here as 601.fsf and not
    // 601.mail.
    const TToolRun raw = Admin({"download", "--raw", "--out", dir_.Slash() + "raw", id});
    ASSERT_EQ(raw.Exit, 0) << raw.Output;
    EXPECT_EQ(test::ReadFile(dir_.Slash() + "raw/" + id + ".fsf"), c.stored);
  }
  // The two flags contradict each other. Status 2 tells this from the status 1 that a mail gets
  // when it is refused as WAV.
  EXPECT_EQ(Admin({"download", "--raw", "--wav", "601"}).Exit, 2);
}

// 0 is the identifier of a failed reply: nothing is written there, and a
// message 0 an earlier version stored is still read.
TEST_F(FsAdminTool, IdentifierZeroIsNotWrittenButAnOldOneIsRead) {
  // The sound is a valid WAV file, so the refusal can come from the identifier alone.
  test::WriteFile(dir_.Slash() + "tone.wav", ToneWave(0.5));
  const TToolRun up = Admin({"upload", "--id", "0", dir_.Slash() + "tone.wav"});
  EXPECT_EQ(up.Exit, 2) << up.Output;
  EXPECT_NE(up.Output.find("identifier 0 is not for messages"), std::string::npos) << up.Output;
  EXPECT_FALSE(Exists(0));

  // Written past the tool, which refuses this identifier; 4000 bytes make the 0.500 s expected
  // below.
  Put(0, std::string(4000, '\xD5'));
  const TToolRun info = Admin({"info", "0"});
  EXPECT_EQ(info.Exit, 0) << info.Output;
  EXPECT_EQ(info.Output, "message 0: 4000 bytes, 0.500 s, voice (A-law, 8000 Hz)\n");
  const TToolRun down = Admin({"download", "--out", dir_.Slash() + "zero", "0"});
  EXPECT_EQ(down.Exit, 0) << down.Output;
  EXPECT_EQ(test::ReadFile(dir_.Slash() + "zero/0.fsf"), std::string(4000, '\xD5'));
}

TEST_F(FsAdminTool, ReserveWithAndWithoutTexts) {
  const std::vector<std::string> cases[] = {{"reserve"}, {"reserve", "Owner=tool"}, {"reserve", "a=1", "b=2"}};
  // Equal identifiers collapse in the set, so its size matches the number of cases only if each
  // reservation got a new one.
  std::set<uint32_t> ids;
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    const TToolRun r = Admin(args);
    EXPECT_EQ(r.Exit, 0) << r.Output;
    const uint32_t id = IdAfter(r.Output, "reserved message ");
    EXPECT_NE(id, 0u) << r.Output;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), std::size(cases));
}

TEST_F(FsAdminTool, DeleteOfAMessageThatIsNotThereFails) {
  Put(900, "a");
  Put(901, "b");
  const TToolRun one = Admin({"delete", "900"});
  EXPECT_EQ(one.Exit, 0) << one.Output;
  EXPECT_NE(one.Output.find("deleted 1 message(s)"), std::string::npos) << one.Output;
  EXPECT_FALSE(Exists(900));

  // Deleting the same message again must fail, and the whole output is compared: no line about
  // deleted messages may follow.
  const TToolRun none = Admin({"delete", "900"});
  EXPECT_EQ(none.Exit, 1) << none.Output;
  EXPECT_EQ(none.Output, "message 900 does not exist\n");

  // What is there goes; what is not is named.
  const TToolRun mixed = Admin({"delete", "901", "999999"});
  EXPECT_EQ(mixed.Exit, 1) << mixed.Output;
  // The status is 1 although one delete worked, and the count covers just the message that was
  // there.
  EXPECT_NE(mixed.Output.find("message 999999 does not exist"), std::string::npos) << mixed.Output;
  EXPECT_NE(mixed.Output.find("deleted 1 message(s)"), std::string::npos) << mixed.Output;
  EXPECT_FALSE(Exists(901));
}

TEST_F(FsAdminTool, FailedUploadNamesItsIdentifierAndLeavesNoReservation) {
  // 500 equal letters have no RIFF header, so the server turns the file down after the tool has
  // obtained an identifier for it.
  test::WriteFile(dir_.Slash() + "junk.bin", std::string(500, 'x'));
  const TToolRun fresh = Admin({"upload", dir_.Slash() + "junk.bin"});
  EXPECT_EQ(fresh.Exit, 1) << fresh.Output;
  const uint32_t id = IdAfter(fresh.Output, "into message ");
  // Fatal, because the text and the store are checked with this identifier next.
  ASSERT_NE(id, 0u) << fresh.Output;
  const std::string n = std::to_string(id);
  EXPECT_NE(fresh.Output.find("into message " + n + " failed: server notification 133 (not a WAV file); message " + n +
                              " removed"),
            std::string::npos)
      << fresh.Output;
  // Asks the store itself, so the tool's claim that it removed the message is not taken on its
  // word.
  EXPECT_FALSE(Exists(id));

  // An identifier the user named is the user's: named, not removed.
  const TToolRun named = Admin({"upload", "--id", "777", dir_.Slash() + "junk.bin"});
  EXPECT_EQ(named.Exit, 1) << named.Output;
  EXPECT_NE(named.Output.find("into message 777 failed: server notification 133"), std::string::npos) << named.Output;
  EXPECT_EQ(named.Output.find("removed"), std::string::npos) << named.Output;
}

}  // namespace
}  // namespace fsrv
