// The pure pieces of the incoming mail: reading a held mail, the server
// answers the sessions parse, and which UIDLs may name a held mail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/error.h"
#include "mail/mail_client.h"
#include "mail/mail_reader.h"
#include "mail/mail_box.h"
#include "tests/mail/test_mails.h"

// This is the fuzz target's entry point in the signature libFuzzer calls. It is declared at global
// scope with C linkage so that the replay test below links to it by its plain, unmangled name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fsrv {
namespace {

// Each row goes through ReadMailText alone. A mail that is a single text part comes back in Body
// with no Parts; in every other row Body stays empty and the leaves are listed in Parts.
TEST(MailReader, PartsAreSortedIntoBodyTextPartsAndAttachments) {
  struct Case {
    const char* name;
    std::string mail;
    std::string body;
    std::vector<std::pair<TMailPartKind, std::string>> parts;  // kind, type
    // Runs parallel to parts: the loop below reads fileNames[i] for each index of parts, so a row
    // needs one name per part, "" where the part has none.
    std::vector<std::string> fileNames;
  };
  // The outer boundary "o" holds an inner multipart with boundary "i". The two containers yield no
  // entries of their own, and the attached message counts as one part without being opened, so
  // four leaves are expected.
  const std::string alt =
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
      "--i\r\nContent-Type: text/plain\r\n\r\nplain\r\n--i\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n--i--\r\n"
      "--o\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n"
      "--o\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBO\r\n--o--\r\n";
  const Case cases[] = {
      {"one text part", "Subject: a\r\n\r\nline1\nline2", "line1\nline2", {}, {}},
      {"one attachment",
       "Content-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n", "",
       {{pkAttachment, "application/pdf"}}, {"a.pdf"}},
      {"text marked as attachment", "Content-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nx", "",
       {{pkAttachment, "text/plain"}}, {""}},
      {"nested parts",
       alt, "",
       {{pkText, "text/plain"},
        {pkText, "text/html"},
        {pkOther, "message/rfc822"},
        {pkAttachment, "image/png"}},
       {"", "", "", ""}},
      {"name before filename, RFC 2231 too",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: audio/x-wav; name=\"n.wav\"\r\n"
       "Content-Disposition: attachment; filename=\"f.wav\"\r\n\r\nx\r\n--b\r\nContent-Type: audio/x-wav\r\n"
       "Content-Disposition: attachment; filename*=utf-8''%D0%B0.wav\r\n\r\ny\r\n--b--\r\n",
       "",
       {{pkAttachment, "audio/x-wav"}, {pkAttachment, "audio/x-wav"}},
       {"n.wav", "\xD0\xB0.wav"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TMailContent m = ReadMailText(c.mail);
    EXPECT_EQ(m.Body, c.body);
    // A wrong count has to stop the case here, since the loop indexes m.Parts by the expected
    // size.
    ASSERT_EQ(m.Parts.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(m.Parts[i].Kind, c.parts[i].first) << i;
      EXPECT_EQ(m.Parts[i].ContentType, c.parts[i].second) << i;
      // A name in Content-Type wins over the disposition's filename: "n.wav" is expected although
      // "f.wav" is given too. With only filename*, the escapes %D0%B0 become the two bytes D0 B0.
      EXPECT_EQ(m.Parts[i].FileName, c.fileNames[i]) << i;
    }
  }
}

TEST(MailReader, InfoDecodesHeadersTextsAndNames) {
  // The same object is filled by several calls. The later check for exactly one text part
  // therefore also shows that ReadMailInfo replaces the earlier list instead of adding to it.
  TMailInfo info;
  ReadMailInfo(test::MultipartMail(test::WordB("koi8-r", "Тема"), "koi8-r", "Текст\nещё", true,
                                   {{test::WordB("koi8-r", "файл.wav"), "audio/x-wav", "RIFF"}},
                                   "Cc: =?utf-8?B?" + test::Base64(test::Recode("UTF-8", "CP1251", "Копия")) +
                                       "?= <c@d>\r\n"),
               info);
  // The expected literals are Windows-1251, while the subject arrived in KOI8-R and the Cc name in
  // UTF-8, so these comparisons cover the conversion as well as the decoding.
  EXPECT_EQ(info.Subject, "Тема");
  EXPECT_EQ(info.Cc, "Копия <c@d>");
  EXPECT_EQ(info.ContentType, "multipart/mixed");
  ASSERT_EQ(info.TextParts.size(), 1u);
  EXPECT_EQ(info.TextParts[0].Text, "Текст\r\nещё\r\n");
  EXPECT_EQ(info.AttachmentNames, std::vector<std::string>{"файл.wav"});

  // A text part that is not plain text is not shown as text.
  ReadMailInfo("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>\r\n--b--\r\n",
               info);
  ASSERT_EQ(info.TextParts.size(), 1u);
  EXPECT_EQ(info.TextParts[0].ContentType, "text/html");
  EXPECT_EQ(info.TextParts[0].Text, "It is impossible to present in plain text");
  EXPECT_EQ(info.Date, "");

  // Headers go through the gateway's own decoder: adjacent words join
  // without the blank between them, and a broken "Q" escape makes the mail
  // unreadable.
  const std::string koi8 = test::Recode("KOI8-R", "CP1251", "Голос");
  ReadMailInfo("Subject: =?koi8-r?B?" + test::Base64(koi8.substr(0, 2)) + "?= =?KOI8-R?B?" +
                   test::Base64(koi8.substr(2)) + "?= !\r\n\r\nx\r\n",
               info);
  // The word is split after its second letter, and both halves rejoin without a gap although their
  // charset names differ in case. The blank before "!" stays because plain text follows it.
  EXPECT_EQ(info.Subject, "Голос !");
  EXPECT_THROW(ReadMailInfo("Subject: =?koi8-r?Q?=ZZmore?=\r\n\r\nx\r\n", info), Exception);
}

// A bare LF becomes CR LF, an existing CR LF is not doubled, and an unfinished last line gets its
// ending. Empty input stays empty, and a lone CR is ordinary text: "a\rb" gains only the final CR
// LF.
TEST(MailReader, LinesEndWithCrLf) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"a", "a\r\n"}, {"a\n", "a\r\n"}, {"a\r\nb", "a\r\nb\r\n"}, {"\n\n", "\r\n\r\n"}, {"a\rb", "a\rb\r\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CrLfLines(in), out) << in;
}

// Replays the kept corpus of the reader's fuzz target: each input once ran clean.
TEST(MailReaderFuzzCorpus, ReplaysCleanly) {
  // Counted so that an empty corpus folder fails the test instead of passing with nothing
  // replayed.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(MAIL_READER_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace fsrv
