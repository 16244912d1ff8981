// Mail sent through real SMTP servers (aiosmtpd on loopback ports) and read
// back from the Maildir they deliver into.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "platform/code_page.h"
#include "mail/mail_agent.h"
#include "mail/mail_commands.h"
#include "store/file_manager.h"
#include "store/voice_lib.h"
#include "tests/mail/mail_log.h"
#include "tests/mail/received_mail.h"
#include "tests/mail/test_mails.h"
#include "tests/support/mail_servers.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using test::SmtpOptions;
using test::SmtpServer;
using test::TempDir;

// The terminator is built as std::string(1, '\0') because a "\0" literal would append nothing.
// {"a=1", "b"} gives six bytes: a, =, 1, 0, b, 0. An empty item still leaves its 0 byte.
std::string Items(std::initializer_list<std::string> items) {
  std::string s;
  for (const auto& i : items) s += i + std::string(1, '\0');
  return s;
}

// Low byte first, whatever the byte order of the machine: the shift brings byte i down and the
// cast to char keeps its 8 bits. 1000 (0x3E8) becomes E8 03 00 00.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

// One "B" encoded word of `bytes`.
std::string Word(const std::string& charset, const std::string& bytes) {
  // GLib allocates the result and leaves it to the caller, so it is copied into w before g_free.
  // The text goes into a single word however long it is; nothing is folded here.
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string w = "=?" + charset + "?B?" + b64 + "?=";
  g_free(b64);
  return w;
}

// What one Send call brought back. The initial values match no result or size that a test expects,
// so a field left unset shows up as a failure.
struct Sent {
  uint8_t result = 255;
  int64_t size = -1;
  std::string payload;
};

// A sent mail as Python's email package reads it (tests/mail/parse_mail.py):
// texts in UTF-8, attachments with their bytes and, for WAV files, the
// A-law samples sox reads from them.
struct ParsedMail {
  // Stays 99 when the script's output has no "defects" record, so a check for 0 defects fails
  // instead of passing by default.
  size_t defects = 99;
  std::map<std::string, std::string> headers;
  std::vector<std::pair<std::string, std::string>> texts;  // charset, text
  struct File {
    // name, bytes and sound arrive as hex and are decoded; type is taken as the script prints it.
    std::string name, type, bytes, sound;
  };
  std::vector<File> files;
};

// Two hex digits make one byte: "4869" gives "Hi". "-" stands for an empty text, since an empty
// field would vanish between blanks. An odd last digit is dropped, and a pair that does not start
// with a hex digit makes stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Writes the mail to parsed.eml in `dir`, replacing that of an earlier call, and lets the script
// read it. The exit is awaited before the output is taken, so the output is complete. A failing
// script is reported, but the function still returns what was parsed.
ParsedMail ParseWithPython(const std::string& raw, const fs::path& dir) {
  const std::string path = (dir / "parsed.eml").string();
  test::WriteFile(path, raw);
  test::ChildProcess python("/usr/bin/python3", {std::string(FS_SOURCE_DIR) + "/tests/mail/parse_mail.py", path});
  EXPECT_EQ(python.Wait(std::chrono::seconds(60)), 0) << python.Output();
  ParsedMail m;
  std::istringstream lines(python.Output());
  std::string kind;
  // Extraction splits at blanks and line ends alike, so record boundaries are not checked: a
  // record with a field too few would swallow the first word of the next one.
  while (lines >> kind) {
    std::string a, b, c, d;
    if (kind == "defects") {
      lines >> m.defects;
    } else if (kind == "header" && lines >> a >> b) {
      // A header that occurs twice keeps its last value; repeated headers have to be counted
      // through ReceivedMail::HeaderCount.
      m.headers[a] = Unhex(b);
    } else if (kind == "text" && lines >> a >> b) {
      m.texts.emplace_back(a, Unhex(b));
    } else if (kind == "file" && lines >> a >> b >> c >> d) {
      m.files.push_back({Unhex(a), b, Unhex(c), Unhex(d)});
    }
  }
  return m;
}

// The Russian literals of this file are used as Windows-1251 bytes, while the Python reader
// reports UTF-8, so expected texts pass through here before they are compared.
std::string Utf8(const std::string& text1251) { return test::Recode("UTF-8", "CP1251", text1251); }

// Runs the mail command in this process against a real SMTP server. A test calls Server, then
// Configure, which writes that server's port into the ini file, then Store for the attachments and
// Send. Each later Server call needs a new Configure, or the agents still hold the old port.
class SendMailTest : public ::testing::Test {
 protected:
  // Starts a server and configures the alias "office" (and any extra keys) for it.
  SmtpServer& Server(SmtpOptions options = {}) {
    // The new server is constructed before the assignment ends the old one, and a reference
    // returned by an earlier call is dangling afterwards.
    server_ = std::make_unique<SmtpServer>(dir_.Path(), std::move(options));
    return *server_;
  }
  // `keys` land inside the alias section. `more` follows after a line end, so it can open a
  // section of its own.
  void Configure(const std::string& keys, const std::string& more = "") {
    const std::string ini = dir_.Slash() + "FileServer.ini";
    // Without a server the alias points at port 1, which serves the test where nobody listens.
    test::WriteFile(ini, "[FILESERVER]\r\nRootDir=" + dir_.Slash() + "store\r\n[MailAlias:office]\r\n"
                             "MailServerName=127.0.0.1\r\nMailServerPort=" +
                             std::to_string(server_ ? server_->Port() : 1) + "\r\nTimeOut=5\r\n" + keys + "\r\n" + more);
    // The agent list was built on the old file manager, so it is destroyed before that one is
    // replaced. Its kept connections do not carry over to the new configuration.
    agents_.reset();
    files_ = std::make_unique<TFileManager>(ini);
    agents_ = std::make_unique<TMailAgentList>(ini, *files_);
    // lists_ holds a plain pointer, which has to be set anew each time the list is rebuilt.
    lists_.mail = agents_.get();
  }
  // A stored message of `id` holding `bytes`.
  void Store(uint32_t id, const std::string& bytes) {
    // The flag is true here because the message may not exist yet; the tests that look up a stored
    // message pass false.
    std::string path;
    files_->FindMessageFile(id, true, path);
    test::WriteFile(path, bytes);
  }
  // Builds the request a kernel would send, the bytes 80 02 and then the items, and runs it
  // directly without a kernel connection. r.Data points into the local payload, which outlives the
  // call.
  Sent Send(const std::string& items) {
    const std::string payload = std::string("\x80\x02", 2) + items;
    Sent s;
    TReceivedCommand r;
    r.Data = reinterpret_cast<const uint8_t*>(payload.data());
    r.Length = payload.size();
    // assign replaces what was there, so only the last reply is kept. If the command replies
    // nothing, the payload stays empty.
    r.Send = [&](const uint8_t* d, size_t n) {
      s.payload.assign(reinterpret_cast<const char*>(d), n);
      return true;
    };
    const auto sent = RunKernMailCommand(lists_, r);
    // The cast is unchecked. It relies on the 80 02 prefix above selecting the send command, so
    // another prefix must not be used with it.
    auto& reply = static_cast<TSendMailMessage&>(*sent);
    s.result = reply.Result;
    s.size = reply.AttachmentsSize;
    return s;
  }
  // Waits for a first mail and then requires that there is exactly one, so a duplicate delivery
  // fails too. If none came, an empty mail is returned, because back() on an empty vector is
  // undefined and would hide the real failure.
  test::ReceivedMail Only(const std::string& user = "bob") {
    EXPECT_TRUE(server_->WaitMessages(user, 1));
    auto all = server_->Messages(user);
    EXPECT_EQ(all.size(), 1u);
    return test::ReceivedMail(all.empty() ? std::string() : all.back());
  }
  // What the store's WAV writer makes of `sound`.
  std::string WaveOf(const std::string& sound) const {
    // Lies beside the "prog" folder and not in it, so TempFilesLeft does not count it. Each call
    // overwrites it.
    const std::string written = dir_.Slash() + "written.wav";
    uint32_t count = uint32_t(sound.size());
    EXPECT_EQ(WriteWaveFile(written, ALawFormat(), reinterpret_cast<const uint8_t*>(sound.data()), count), 0);
    return test::ReadFile(written);
  }
  // Looks for regular files at any depth under "prog"; empty folders left behind do not count. If
  // the folder was never made, the error code overload yields an empty range and the answer is
  // false.
  bool TempFilesLeft() const {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir_.Path() / "prog", ec))
      if (e.is_regular_file()) return true;
    return false;
  }

  // Members are destroyed from the last to the first: the agents go before the file manager they
  // were built on and before the server they may be connected to, and the folder goes last.
  TempDir dir_;
  test::MailLog log_;
  std::unique_ptr<SmtpServer> server_;
  std::unique_ptr<TFileManager> files_;
  std::unique_ptr<TMailAgentList> agents_;
  TMailLists lists_;
};

// The alias is asked for as "Office" though its section says "office": the lookup ignores case,
// and the reply repeats the caller's spelling.
TEST_F(SendMailTest, PlainMailInTheDefaultCharset) {
  Server();
  Configure("UserTitle=Робот <robot@example.org>\r\nMailAgentName=FileServer mail");
  // The doubled backslashes put the text \0x0D\0x0A into the item. The command decodes it, and the
  // body arrives with a real line break.
  const Sent s = Send(Items({"Alias=Office", "To=bob@example.org", "Subject=Привет", "Msg=Строка 1\\0x0D\\0x0AСтрока 2",
                             "UserData=42"}));
  EXPECT_EQ(s.result, 0);
  // UserData comes back unchanged, which lets a caller match replies to requests.
  EXPECT_EQ(s.payload, std::string("\x80\x02", 2) +
                           Items({"AttachmentsSize=0", "alias=Office", "Error=0", "UserData=42"}));
  const auto mail = Only();
  // Only the display name or subject text is encoded. An address stays readable outside the
  // encoded word, and one without a name still gets its angle brackets.
  EXPECT_EQ(mail.Header("Subject"), Word("windows-1251", "Привет"));
  EXPECT_EQ(mail.Header("From"), Word("windows-1251", "Робот") + " <robot@example.org>");
  EXPECT_EQ(mail.Header("To"), "<bob@example.org>");
  EXPECT_EQ(mail.Header("X-Mailer"), "FileServer mail");
  ASSERT_EQ(mail.Parts().size(), 1u);
  EXPECT_EQ(mail.Parts()[0].MimeType, "text/plain");
  EXPECT_EQ(mail.Parts()[0].Charset, "windows-1251");
  EXPECT_EQ(mail.Parts()[0].Bytes, "Строка 1\r\nСтрока 2");
  // The message id: local time to the millisecond, 8 hex digits, the sender's address.
  EXPECT_TRUE(std::regex_match(mail.Header("Message-Id"), std::regex("<\\d{17}\\.[0-9A-F]{8}-robot@example.org>")))
      << mail.Header("Message-Id");
  EXPECT_EQ(mail.HeaderCount("Message-Id"), 1u);
  // The server's own record shows the envelope sender: the bare address taken out of UserTitle,
  // without the display name.
  const auto data = server_->Events("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_NE(data[0].find("\"mail_from\": \"robot@example.org\""), std::string::npos) << data[0];
}

TEST_F(SendMailTest, Koi8MailConvertsEveryText) {
  Server();
  Configure("");
  // The sender comes from the request here, as the alias has no UserTitle, and the text is given
  // as Body instead of Msg.
  const Sent s = Send(Items({"Alias=office", "Charset=koi8-r", "From=Иван <ivan@example.org>",
                             "To=Боб <bob@example.org>, carol@example.org", "Subject=Тема письма", "Body=Текст"}));
  EXPECT_EQ(s.result, 0);
  const auto mail = Only();
  // Text has to be converted before the base64 step: the encoded word carries KOI8-R bytes and
  // names that charset.
  const auto word = [](const std::string& text) { return Word("koi8-r", platform::EncodeText("koi8-r", text)); };
  EXPECT_EQ(mail.Header("Subject"), word("Тема письма"));
  EXPECT_EQ(mail.Header("From"), word("Иван") + " <ivan@example.org>");
  // Each name is encoded by itself, so the comma between recipients stays outside the encoded
  // words and still separates them.
  EXPECT_EQ(mail.Header("To"), word("Боб") + " <bob@example.org>, <carol@example.org>");
  EXPECT_EQ(mail.Parts()[0].Charset, "koi8-r");
  EXPECT_EQ(mail.Parts()[0].Bytes, platform::EncodeText("koi8-r", "Текст"));
  // Only looked into bob's mailbox; this shows that the second recipient was also given to the
  // server and not just written in the header.
  EXPECT_TRUE(server_->WaitMessages("carol", 1));
}

TEST_F(SendMailTest, VoiceAndFaxAttachments) {
  Server();
  Configure("UserTitle=robot@example.org");
  const std::string alaw(1000, '\xD5');
  std::string tiff = "II*\0" + std::string(300, '\0');
  for (int i = 0; i < 300; ++i) tiff[4 + i] = char(i * 7);
  Store(234, alaw);
  Store(235, tiff);
  Store(236, "ab");
  Store(237, tiff);
  // 236 is listed twice under different types and leaves as two parts. The type becomes the
  // extension in lower case, so WAV gives 234.wav.
  const Sent s = Send(Items({"Alias=office", "To=bob@example.org", "Subject=Fax",
                             "Attachments=234=WAV,235=tif,236=tifx,237=tiff,236=gsm"}));
  ASSERT_EQ(s.result, 0);
  const auto mail = Only();
  const auto& parts = mail.Parts();
  // Five attachments behind a text part, which is present although the request has no body.
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[0].MimeType, "text/plain");
  // The stored bytes behind the server's WAV header: an 18-byte A-law format
  // (8000 Hz, mono, 8 bits) and a fact chunk with the sample count.
  const auto wave = [](const std::string& data) {
    // The RIFF size leaves out its own 8 bytes. The 50 are "WAVE" (4), the format chunk (8 + 18),
    // the fact chunk (8 + 4) and the data header (8), so "ab" gives 52. No pad byte is added, so
    // this fits even sizes only, like the two used here. Strings holding zero bytes need their
    // explicit lengths.
    return "RIFF" + Le32(uint32_t(data.size() + 50)) + "WAVEfmt " + Le32(18) + std::string("\x06\x00\x01\x00", 4) +
           Le32(8000) + Le32(8000) + std::string("\x01\x00\x08\x00\x00\x00", 6) + "fact" + Le32(4) +
           Le32(uint32_t(data.size())) + "data" + Le32(uint32_t(data.size())) + data;
  };
  // The MIME type follows the requested type even where the bytes do not: 236.tifx is labelled
  // image/tiff but carries a WAV file. Empty bytes mean that the content is compared after the
  // loop.
  struct Want {
    std::string name, type, bytes;
  } want[] = {{"234.wav", "audio/x-wav", ""}, {"235.tif", "image/tiff", tiff}, {"236.tifx", "image/tiff", ""},
              {"237.tiff", "image/tiff", tiff}, {"236.gsm", "application/octet-stream", ""}};
  int64_t total = 0;
  for (size_t i = 0; i < 5; ++i) {
    const auto& p = parts[i + 1];
    EXPECT_EQ(p.FileName, want[i].name);
    EXPECT_EQ(p.MimeType, want[i].type) << want[i].name;
    if (!want[i].bytes.empty()) {
      EXPECT_EQ(p.Bytes, want[i].bytes) << want[i].name;
    }
    total += int64_t(p.Bytes.size());
  }
  // Whatever the type says, what is not TIFF leaves as an A-law WAV file.
  EXPECT_TRUE(parts[1].Bytes == wave(alaw));
  EXPECT_EQ(parts[3].Bytes, wave("ab"));
  EXPECT_EQ(parts[5].Bytes, wave("ab"));
  // The reply counts the files as attached, before base64 and without the text part. A voice
  // message therefore includes its 58 header bytes: 1000 bytes of sound count as 1058, "ab" as 60.
  EXPECT_EQ(s.size, total);
  EXPECT_FALSE(TempFilesLeft());
}

// Identifiers 1000 and 2000 share the store file name 000.fsf: each
// attachment still leaves with its own sound and under its own identifier's
// name (a receiver saving both keeps both), and the reply counts both.
TEST_F(SendMailTest, VoiceAttachmentsSharingAStoreFileNameKeepTheirOwnSound) {
  Server();
  Configure("UserTitle=robot@example.org");
  // Both length and fill differ, so a swapped, mixed or truncated sound cannot compare equal.
  const std::string first(800, '\xD5'), second(1600, '\x2A');
  Store(1000, first);
  Store(2000, second);
  std::string a, b;
  ASSERT_TRUE(files_->FindMessageFile(1000, false, a));
  ASSERT_TRUE(files_->FindMessageFile(2000, false, b));
  // Guards the premise: if the store named the two files differently, the rest of the test would
  // pass without proving anything.
  ASSERT_EQ(fs::path(a).filename(), fs::path(b).filename());
  // 1000 is asked for twice, so the third attachment would repeat the first one's name; it goes
  // out as 1000-2.wav.
  const Sent s = Send(Items({"Alias=office", "To=bob@example.org", "Attachments=1000=wav,2000=wav,1000=wav"}));
  ASSERT_EQ(s.result, 0);
  const ParsedMail mail = ParseWithPython(Only().Raw(), dir_.Path());
  EXPECT_EQ(mail.defects, 0u);
  ASSERT_EQ(mail.files.size(), 3u);
  const std::string* want[] = {&first, &second, &first};
  const char* names[] = {"1000.wav", "2000.wav", "1000-2.wav"};
  int64_t total = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mail.files[i].type, "audio/x-wav") << i;
    EXPECT_EQ(mail.files[i].name, names[i]) << i;
    // Compares the samples without the header, as a real audio reader gets them out of the
    // attachment.
    EXPECT_TRUE(mail.files[i].sound == *want[i]) << i << ": " << mail.files[i].sound.size() << " bytes of sound";
    total += int64_t(mail.files[i].bytes.size());
  }
  EXPECT_EQ(s.size, total);
  EXPECT_FALSE(TempFilesLeft());
}

// A voice attachment is the WAV file the store's writer makes of the sound,
// byte for byte, at every size: odd ones carry a pad byte, and the fact
// chunk holds the writer's own reckoning of the sample count.
TEST_F(SendMailTest, EachVoiceAttachmentIsTheFileTheStoresWaveWriterMakes) {
  Server();
  Configure("UserTitle=robot@example.org");
  const size_t sizes[] = {0, 1, 3, 7, 255, 1001, 8001, 99999};  // 1001: the writer counts 1000 samples
  std::string list;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string sound(sizes[i], '\0');
    // The pattern repeats only after 253 bytes, so shifted, lost or doubled bytes change the
    // comparison. The first byte is D5, the second D5 xor 1D = C8.
    for (size_t k = 0; k < sound.size(); ++k) sound[k] = char(0xD5 ^ (k * 29 % 253));
    Store(uint32_t(300 + i), sound);
    list += (i ? "," : "") + std::to_string(300 + i) + "=wav";
  }
  const Sent s = Send(Items({"Alias=office", "To=bob@example.org", "Attachments=" + list}));
  ASSERT_EQ(s.result, 0);
  const auto mail = Only();
  // An empty message also makes a part: its WAV file has a header and no sound.
  ASSERT_EQ(mail.Parts().size(), std::size(sizes) + 1);
  int64_t total = 0;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string stored;
    ASSERT_TRUE(files_->FindMessageFile(uint32_t(300 + i), false, stored));
    // The expected file is made from the stored bytes by the store's own writer, so padding and
    // sample count are not worked out a second time in the test.
    const std::string wave = WaveOf(test::ReadFile(stored));
    EXPECT_TRUE(mail.Parts()[i + 1].Bytes == wave) << sizes[i] << " bytes of sound";
    total += int64_t(wave.size());
  }
  EXPECT_EQ(s.size, total);
}

// The sender reuses its memory from mail to mail: each mail through the
// alias still carries exactly its own attachments, after larger ones and
// after none.
TEST_F(SendMailTest, EachMailThroughAnAliasCarriesOnlyItsOwnAttachments) {
  Server();
  // 0 keeps the connection open between mails, so all five rounds go through the same connected
  // agent.
  Configure("UserTitle=robot@example.org\r\nIsDynamicConnection=0");
  // The seed changes every byte, so two sounds differ even over the length they share.
  const auto sound = [](size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = char(seed ^ (k * 31 % 251));
    return s;
  };
  const std::string tiff = "II*\0" + sound(500, 3);
  Store(401, sound(60000, 0x55));
  Store(402, sound(3, 0x2A));
  Store(403, sound(5000, 0x17));
  Store(404, tiff);
  // The order matters: a large mail comes first, then a 3-byte sound, then none, so bytes or parts
  // left from an earlier round would show in a later one.
  const struct {
    const char* attachments;
    std::vector<uint32_t> ids;
  } mails[] = {{"401=wav,404=tif", {401, 404}}, {"402=wav", {402}}, {"", {}}, {"403=wav,402=wav", {403, 402}}, {"404=tif", {404}}};
  for (size_t m = 0; m < std::size(mails); ++m) {
    // For the mail without attachments the key is left out altogether, not sent with an empty
    // value.
    const std::string items = std::string(mails[m].attachments).empty()
                                  ? Items({"Alias=office", "To=bob@example.org"})
                                  : Items({"Alias=office", "To=bob@example.org",
                                           std::string("Attachments=") + mails[m].attachments});
    const Sent s = Send(items);
    ASSERT_EQ(s.result, 0) << m;
    ASSERT_TRUE(server_->WaitMessages("bob", m + 1)) << m;
    // Round m is read at index m, which relies on Messages listing mails in the order of delivery
    // and on the wait above for m + 1 of them.
    const test::ReceivedMail mail(server_->Messages("bob")[m]);
    ASSERT_EQ(mail.Parts().size(), mails[m].ids.size() + 1) << m;
    int64_t total = 0;
    for (size_t i = 0; i < mails[m].ids.size(); ++i) {
      std::string stored;
      ASSERT_TRUE(files_->FindMessageFile(mails[m].ids[i], false, stored));
      // The TIFF has to arrive unchanged; the voice messages arrive as the writer's WAV file.
      const std::string want = mails[m].ids[i] == 404 ? tiff : WaveOf(test::ReadFile(stored));
      EXPECT_TRUE(mail.Parts()[i + 1].Bytes == want) << "mail " << m << ", part " << i;
      total += int64_t(want.size());
    }
    EXPECT_EQ(s.size, total) << m;
  }
}

// A send without a recipient is refused before anything is connected.
TEST_F(SendMailTest, NoRecipientIsRefusedBeforeConnecting) {
  Server();
  Configure("");
  Store(234, "voice");
  // Blanks, separators alone and empty brackets all count as no recipient. In the last case one
  // empty address spoils the whole send, although bob's is valid.
  for (const std::string to : {"", "   ", " , ;,", "<>", "Bob <>, bob@example.org"}) {
    SCOPED_TRACE("To=" + to);
    const Sent s = Send(Items({"Alias=office", "To=" + to, "Attachments=234=wav"}));
    EXPECT_EQ(s.result, 8);
    EXPECT_EQ(s.size, 0);
    // The search stops at MSG=", so the wording of the reason is left open, while the recipient
    // text must appear just as it was given.
    EXPECT_TRUE(log_.Contains("Ошибка при отсылке сообшения на почтовый сервер (E-Mail=" + to +
                              ", Alias=office, Error=8, MSG=\""));
  }
  EXPECT_EQ(server_->Connections(), 0u);
  EXPECT_FALSE(TempFilesLeft());
}

// A mail's bytes are in the charset it declares: what a mail program reads
// is the request's text, with "?" for a character the charset lacks.
TEST_F(SendMailTest, TextsAreInTheCharsetTheMailDeclares) {
  Server();
  Configure("UserTitle=Робот <robot@example.org>");
  // Picked so that the charsets fail differently: KOI8-R lacks the dash, the quotes and the number
  // sign, ISO-8859-5 has the number sign, and Windows-1252 has dash and quotes but no Cyrillic.
  const std::string text = "Привет — «мир» №1";
  struct Case {
    const char* charset;
    std::string expected;  // what the reader shows, in Windows-1251 here
    const char* lossy;     // the fields the log names as cut short
  } cases[] = {
      {"koi8-r", "Привет ? ?мир? ?1", "Subject, Body"},
      {"iso-8859-5", "Привет ? ?мир? №1", "Subject, Body"},
      {"UTF8", text, ""},
      {"utf-8", text, ""},
      {"windows-1252", "?????? — «???» ?1", "From, Subject, Body"},
      {"windows-1251", text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    const Sent s = Send(Items({"Alias=office", "To=bob@example.org", std::string("Charset=") + c.charset,
                               "Subject=" + text, "Body=" + text}));
    ASSERT_EQ(s.result, 0);
    ASSERT_TRUE(server_->WaitMessages("bob", 1));
    const std::string raw = server_->Messages("bob").back();
    // Empties the mailbox so that the next round's wait for one mail cannot be met by this one.
    fs::remove_all(server_->Maildir("bob"));
    const ParsedMail mail = ParseWithPython(raw, dir_.Path());
    EXPECT_EQ(mail.defects, 0u);
    EXPECT_EQ(mail.headers.at("Subject"), Utf8(c.expected));
    // Only Windows-1252 lacks the letters of the sender's name, so its five letters turn into five
    // question marks and From joins the fields logged for that case.
    EXPECT_EQ(mail.headers.at("From"),
              Utf8(std::string(c.charset) == "windows-1252" ? "????? <robot@example.org>" : "Робот <robot@example.org>"));
    ASSERT_EQ(mail.texts.size(), 1u);
    EXPECT_EQ(mail.texts[0].second, Utf8(c.expected));
    const std::string warning = std::string("Внимание: в кодировке '") + c.charset + "' нет части символов письма";
    EXPECT_EQ(log_.Contains(warning + " (Alias=office, " + c.lossy + "), они заменены на '?'"), *c.lossy != 0);
    // Needed for the lossless charsets: with an empty field list the longer text above would not
    // match any real warning, while this shorter one catches a warning about whatever field. log_
    // spans all rounds, and the quoted charset name keeps them apart.
    EXPECT_EQ(log_.Contains(warning), *c.lossy != 0);
  }
  // A charset nobody knows, or one that cannot carry the ASCII of headers
  // and addresses, is refused before connecting.
  const size_t connections = server_->Connections();
  struct Refused {
    const char* charset;
    const char* logged;
  } refused[] = {{"x-no-such-charset", "Неизвестная кодировка: 'x-no-such-charset'"},
                 {"UTF-16", "Кодировка 'UTF-16' не совместима с ASCII"}};
  for (const auto& r : refused) {
    const Sent s = Send(Items({"Alias=office", "To=bob@example.org", std::string("Charset=") + r.charset, "Body=a"}));
    // 9 and not 8: the charset is turned down while the command is decoded, before it becomes a
    // mail to send.
    EXPECT_EQ(s.result, 9) << r.charset;
    EXPECT_TRUE(log_.Contains(std::string("Error decoding command MAIL \"send\":") + r.logged)) << r.charset;
  }
  EXPECT_EQ(server_->Connections(), connections);
}

TEST_F(SendMailTest, MissingAttachmentSendsNothing) {
  Server();
  Configure("");
  Store(234, "x");
  // 234 exists and 999 does not. One missing message stops the whole mail, and the size stays 0
  // although the first attachment was found.
  const Sent s = Send(Items({"Alias=office", "To=bob@example.org", "Attachments=234=wav,999=wav"}));
  EXPECT_EQ(s.result, 3);
  EXPECT_EQ(s.size, 0);
  EXPECT_EQ(server_->Connections(), 0u);
  // Stronger than TempFilesLeft: not even the folder for temporary files may have been made.
  EXPECT_FALSE(fs::exists(dir_.Path() / "prog" / "Mail"));
}

TEST_F(SendMailTest, KeptConnectionServesTheNextMail) {
  Server();
  // Three mails need one connection when it is kept and three when it is not. An alias without the
  // key behaves like IsDynamicConnection=1.
  struct Case {
    const char* keys;
    size_t connections;
  } cases[] = {{"IsDynamicConnection=0", 1}, {"IsDynamicConnection=1", 3}, {"", 3}};
  for (const auto& c : cases) {
    // A fresh server for each case starts its connection count at zero.
    Server();
    Configure(c.keys);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(Items({"Alias=office", "To=bob@example.org"})).result, 0);
    EXPECT_TRUE(server_->WaitMessages("bob", 3));
    EXPECT_EQ(server_->Connections(), c.connections) << c.keys;
    EXPECT_EQ(agents_->Agent(0).Connected(), c.connections == 1) << c.keys;
  }
}

TEST_F(SendMailTest, FailedSendDropsTheKeptConnection) {
  Server();
  Configure("IsDynamicConnection=0");
  EXPECT_EQ(Send(Items({"Alias=office", "To=bob@example.org"})).result, 0);
  // The blank in the address makes this send fail although the server is healthy; the kept
  // connection is given up all the same.
  EXPECT_EQ(Send(Items({"Alias=office", "To=bad address@example.org"})).result, 8);
  EXPECT_FALSE(agents_->Agent(0).Connected());
  EXPECT_EQ(Send(Items({"Alias=office", "To=bob@example.org"})).result, 0);
  EXPECT_TRUE(server_->WaitMessages("bob", 2));
  // One connection for the first mail and one for the mail after the drop; the failed send in
  // between adds none.
  EXPECT_EQ(server_->Connections(), 2u);
}

// An empty reason marks the modes in which no reply text is checked; the two rejecting modes must
// pass the server's own words on to the log.
TEST_F(SendMailTest, ServersThatFailGiveResult8InBoundedTime) {
  struct Case {
    SmtpOptions::Mode mode;
    const char* name;
    const char* reason;  // the server's own words in the failure line
  } cases[] = {{SmtpOptions::Mode::Refuse, "refuse", ""},
               {SmtpOptions::Mode::Drop, "drop", ""},
               {SmtpOptions::Mode::Silent, "silent", ""},
               {SmtpOptions::Mode::RejectRcpt, "reject-rcpt", "RCPT failed: 550 (server: 550 5.1.1 No such user)\")"},
               {SmtpOptions::Mode::RejectData, "reject-data", "(server: 554 5.6.0 Message refused)\")"}};
  for (const auto& c : cases) {
    SmtpOptions o;
    o.Behaviour = c.mode;
    Server(o);
    Configure("IsDynamicConnection=0\r\nTimeOut=2");
    Store(234, "voice");
    const auto start = std::chrono::steady_clock::now();
    const Sent s = Send(Items({"Alias=office", "To=bob@example.org", "Attachments=234=wav"}));
    // Measured around the whole Send call, so a wait at whichever stage of the SMTP exchange
    // counts against the limit.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.result, 8) << c.name;
    EXPECT_EQ(s.size, 0) << c.name;
    EXPECT_LT(took, std::chrono::seconds(30)) << c.name;
    EXPECT_FALSE(TempFilesLeft()) << c.name;
    // A connection is not kept after a failure, even though the alias asks for kept ones.
    EXPECT_FALSE(agents_->Agent(0).Connected()) << c.name;
    if (*c.reason) {
      std::string said;
      // Gathers the failure lines only to print them if the expected reason is missing.
      for (const auto& l : log_.Lines())
        if (l.find("MSG=") != std::string::npos) said += l + "\n";
      EXPECT_TRUE(log_.Contains(c.reason)) << c.name << "\n" << said;
    }
  }
  EXPECT_TRUE(log_.Contains("Ошибка при отсылке сообшения на почтовый сервер (E-Mail=bob@example.org, Alias=office, "
                            "Error=8, MSG=\""));
  // Nobody listening at all.
  server_.reset();
  // With server_ empty, Configure writes port 1, so this send fails at connecting.
  Configure("");
  EXPECT_EQ(Send(Items({"Alias=office", "To=bob@example.org"})).result, 8);
}

TEST_F(SendMailTest, AuthenticationOnlyWithCredentialsAndThePasswordStaysSecret) {
  SmtpOptions o;
  o.User = "robot";
  o.Password = "pa55-word";
  Server(o);
  // TLS=none is what lets the credentials travel over a plain connection; without it the send
  // would end with 8, as TransportSecurityPerAlias shows.
  Configure("TLS=none\r\nUserName=robot\r\nPassword=pa55-word");
  EXPECT_EQ(Send(Items({"Alias=office", "To=bob@example.org"})).result, 0);
  auto data = server_->Events("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_NE(data[0].find("\"auth\": \"robot\""), std::string::npos) << data[0];

  Configure("");
  EXPECT_EQ(Send(Items({"Alias=office", "To=bob@example.org"})).result, 0);
  // Still the one login of the first mail: without credentials the alias does not try to
  // authenticate.
  EXPECT_EQ(server_->Events("auth").size(), 1u);

  Configure("TLS=none\r\nUserName=robot\r\nPassword=wrong-pa55");
  EXPECT_EQ(Send(Items({"Alias=office", "To=bob@example.org"})).result, 8);
  for (const auto& l : log_.Lines()) {
    // The searched piece is common to the right and the wrong password, so one search covers both,
    // after successful and failed logins alike.
    EXPECT_EQ(l.find("pa55"), std::string::npos) << l;
  }
}

TEST_F(SendMailTest, TransportSecurityPerAlias) {
  // What the test server demands: no login, a login accepted on a plain connection, or a login
  // only after TLS has started.
  enum Auth { NoAuth, AuthInClear, AuthAfterTls };
  struct Case {
    SmtpOptions::Tls server;
    Auth auth;
    // The last check of the loop expects the clear-text warning where TLS=none stands directly
    // before UserName in this text, so a new row has to keep that order.
    const char* keys;
    int result;
    // Looked at only when result is 0, since a refused case leaves no data event to read it from.
    bool tls;
  } cases[] = {
      {SmtpOptions::Tls::StartTLS, NoAuth, "TLSVerify=0", 0, true},  // offered: used by default
      {SmtpOptions::Tls::StartTLS, AuthAfterTls, "TLSVerify=0\r\nUserName=robot\r\nPassword=pw", 0, true},
      {SmtpOptions::Tls::StartTLS, NoAuth, "TLS=starttls\r\nTLSVerify=0", 0, true},
      {SmtpOptions::Tls::StartTLS, NoAuth, "TLS=starttls", 8, false},  // self-signed, verified
      {SmtpOptions::Tls::StartTLS, NoAuth, "TLS=none", 0, false},
      {SmtpOptions::Tls::None, NoAuth, "TLS=starttls\r\nTLSVerify=0", 8, false},  // not offered: refused
      {SmtpOptions::Tls::None, NoAuth, "", 0, false},
      {SmtpOptions::Tls::Implicit, NoAuth, "TLS=implicit\r\nTLSVerify=0", 0, true},
      // With credentials TLS is required unless TLS=none is written: a
      // server (or a man in the middle) that offers no STARTTLS never sees
      // the password.
      {SmtpOptions::Tls::None, AuthInClear, "UserName=robot\r\nPassword=pw", 8, false},
      {SmtpOptions::Tls::None, AuthInClear, "Password=pw", 8, false},
      {SmtpOptions::Tls::None, AuthInClear, "TLS=none\r\nUserName=robot\r\nPassword=pw", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    SmtpOptions o;
    o.TLS = c.server;
    if (c.auth != NoAuth) {
      o.User = "robot";
      o.Password = "pw";
      o.AuthRequiresTls = c.auth == AuthAfterTls;
    }
    Server(o);
    // Has to exist before Configure, because the clear-text warning is written while the agent
    // list is built, not when a mail is sent.
    const test::MailLog log;  // this case's lines
    Configure(c.keys);
    EXPECT_EQ(Send(Items({"Alias=office", "To=bob@example.org"})).result, c.result);
    const auto data = server_->Events("data");
    ASSERT_EQ(data.size(), c.result == 0 ? 1u : 0u);
    if (c.result == 0) {
      EXPECT_NE(data[0].find(c.tls ? "\"tls\": true" : "\"tls\": false"), std::string::npos);
      if (c.auth != NoAuth) {
        EXPECT_NE(data[0].find("\"auth\": \"robot\""), std::string::npos);
      }
    }
    // The send must stop before the login, not merely fail after it: the server may not have seen
    // an authentication attempt.
    if (c.auth == AuthInClear && c.result != 0) {
      EXPECT_TRUE(server_->Events("auth").empty());
    }
    // Every alias that sends its password in clear is named at start.
    EXPECT_EQ(log.Contains("Внимание: алиас office передаёт имя и пароль SMTP серверу открытым текстом (TLS=none)"),
              std::string(c.keys).find("TLS=none\r\nUserName") != std::string::npos);
  }
}

TEST_F(SendMailTest, NothingFromARequestLeavesItsHeader) {
  Server();
  Configure("");
  // A line break in a recipient or sender text is refused: it never starts
  // a new recipient or header.
  for (const std::string bad : {"To=bob@example.org\r\nRCPT TO:<eve@example.org>",
                                "To=bob@example.org\nBcc: eve@example.org",
                                "To=<bob@example.org>\r\nBcc: eve@example.org",
                                "From=Mallory\r\nBcc: eve@example.org <mallory@example.org>",
                                "To=bob@example.org,eve@example.org\rx"}) {
    // rfind at position 0 tests for a prefix. The bad text replaces either To or From and the
    // other gets a harmless value, so only the bad one can cause the refusal.
    const std::string to = bad.rfind("To=", 0) == 0 ? bad : "To=bob@example.org";
    EXPECT_EQ(Send(Items({"Alias=office", to, bad.rfind("From=", 0) == 0 ? bad : "From=a@b"})).result, 8) << bad;
  }
  EXPECT_EQ(server_->Connections(), 0u);
  // In the subject a line break becomes a blank.
  EXPECT_EQ(Send(Items({"Alias=office", "To=bob@example.org", "Subject=Hi\r\nBcc: eve@example.org"})).result, 0);
  const auto mail = Only();
  EXPECT_EQ(mail.HeaderCount("Bcc"), 0u);
  // CR and LF each become a blank, hence the two blanks after "Hi". The rest stays in the subject
  // as plain text and does not become a header.
  EXPECT_EQ(mail.Header("Subject"), "Hi  Bcc: eve@example.org");
  EXPECT_TRUE(server_->Messages("eve").empty());
  // The log line shows the text escaped, on one line.
  EXPECT_TRUE(log_.Contains("(E-Mail=bob@example.org\\0x0D\\0x0ARCPT TO:<eve@example.org>, Alias=office, Error=8"));
}

// Neither the alias nor the request names a sender. The message id then ends right after its
// hyphen, and without MailAgentName there is no X-Mailer header at all.
TEST_F(SendMailTest, EmptySenderGoesOutAsTheNullPath) {
  Server();
  Configure("");
  EXPECT_EQ(Send(Items({"Alias=office", "To=bob@example.org"})).result, 0);
  const auto mail = Only();
  EXPECT_TRUE(std::regex_match(mail.Header("Message-Id"), std::regex("<\\d{17}\\.[0-9A-F]{8}->")))
      << mail.Header("Message-Id");
  EXPECT_EQ(mail.HeaderCount("X-Mailer"), 0u);
  EXPECT_NE(server_->Events("data")[0].find("\"mail_from\": \"<>\""), std::string::npos);
}

}  // namespace
}  // namespace fsrv
