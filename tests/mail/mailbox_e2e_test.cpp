// The running server with POP3 and IMAP4 mailboxes on a real Dovecot, driven
// by kernels over real TCP: list the boxes, check, read, accept into the
// store, reject; the server down; the automatic check announcing new mail.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/keyvalue.h"
#include "mail/mail_header.h"
#include "tests/mail/running_server.h"
#include "tests/mail/test_mails.h"
#include "tests/support/dovecot.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Ask;
using test::Bytes;
using test::Dovecot;
using test::Items;
using test::Record;
using test::ReplyItems;
using test::Text;

// The second byte picks the sub-command: 3 checks a box, 4 reads a mail, 5 accepts it and 6
// rejects it. The explicit length follows the form of "\x80\x00" in the tests below, which without
// it would end at its zero byte and be one byte short.
const std::string kCheck("\x80\x03", 2), kInfo("\x80\x04", 2), kAccept("\x80\x05", 2), kReject("\x80\x06", 2);

// Gives each test its own folder, a Dovecot with three accounts, a server configured for them and
// one connected kernel. Each box has its own account, so mail delivered for one cannot turn up in
// another's list.
class MailBoxGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    dovecot_ = std::make_unique<Dovecot>(
        dir_.Path(), std::vector<Dovecot::User>{{"popbox", "secret"}, {"imapbox", "secret"}, {"autobox", "secret"}});
    ASSERT_TRUE(dovecot_->Running()) << dovecot_->LogText();
    // Builds one ini section. The calls vary the section prefix and the spelling of the type on
    // purpose, since both prefixes must be found and "pop3" and "IMAP4" must be reported as POP3
    // and IMAP. CheckTimeOut is 0 for the boxes the tests check by command and 1 for the box whose
    // announcements they wait for.
    const auto box = [&](const char* section, const char* type, int port, const char* user, int timeout) {
      return std::string("[") + section + "]\r\nBoxType=" + type + "\r\nTLS=none\r\nBoxServerName=127.0.0.1\r\nBoxServerPort=" +
             std::to_string(port) + "\r\nUserName=" + user + "\r\nPassword=secret\r\nCheckTimeOut=" +
             std::to_string(timeout) + "\r\n";
    };
    // The mail alias comes first in the file and is still listed last.
    server_ = std::make_unique<test::RunningServer>(
        dir_, "[MailAlias:office]\r\nIsDynamicConnection=1\r\nMailServerName=127.0.0.1\r\nMailServerPort=" +
                  std::to_string(test::FreePort()) + "\r\n" +
                  box("BoxAlias:pop", "pop3", dovecot_->Pop3Port(), "popbox", 0) +
                  box("MailBox:imap", "IMAP4", dovecot_->ImapPort(), "imapbox", 0) +
                  box("BoxAlias:auto", "POP3", dovecot_->Pop3Port(), "autobox", 1));
    ASSERT_TRUE(server_->Running()) << server_->Output();
    kern_ = server_->ConnectKernel();
    ASSERT_TRUE(kern_) << server_->Log();
  }

  // Sends one command and returns the items of the reply with the same two prefix bytes. Callers
  // read the map with [], which yields an empty string for a missing item, so a comparison with ""
  // cannot tell absent from empty. Where that or the order of items matters, the tests compare the
  // whole reply through Text and Items.
  std::map<std::string, std::string> Command(TKernClient& kern, const std::string& prefix,
                                             std::initializer_list<std::string> items) {
    return ReplyItems(Ask(kern, Record(prefix, items), uint8_t(prefix[0]), uint8_t(prefix[1])));
  }
  std::map<std::string, std::string> Command(const std::string& prefix, std::initializer_list<std::string> items) {
    return Command(*kern_, prefix, items);
  }

  // Members are destroyed in reverse order: first the kernel's connection, then the server, then
  // Dovecot, and last the folder that the server and Dovecot were given. Keep the folder first
  // when adding members.
  test::TempDir dir_;
  std::unique_ptr<Dovecot> dovecot_;
  std::unique_ptr<test::RunningServer> server_;
  std::unique_ptr<TKernClient> kern_;
};

TEST_F(MailBoxGateway, BoxesAreListedWithTheirSettings) {
  // Comparing the whole reply also fixes the order: boxes as they stand in the file, whichever of
  // the two prefixes they use, then the mail alias. Count covers both kinds, three boxes and one
  // alias.
  EXPECT_EQ(Text(Ask(*kern_, Record(std::string("\x80\x00", 2), {"UserData=7"}), 0x80, 0)),
            std::string("\x80\x00", 2) +
                Items({"Count=4", "List=pop,imap,auto,office", "alias=", "Error=0", "UserData=7"}));
  const std::string pop = std::to_string(dovecot_->Pop3Port()), imap = std::to_string(dovecot_->ImapPort());
  struct Case {
    std::string alias, expected;
  };
  // The first alias is asked as POP although the section says pop: the lookup ignores case and the
  // reply repeats the spelling of the request. Only the IMAP box reports a MailBoxName, and INBOX
  // is the default, since the ini text does not set one.
  const Case cases[] = {
      {"POP", Items({"BoxType=POP3", "Port=" + pop, "Host=127.0.0.1", "UserName=popbox", "CheckTimeOut=0",
                     "alias=POP", "Error=0", "UserData="})},
      {"imap", Items({"BoxType=IMAP", "Port=" + imap, "Host=127.0.0.1", "UserName=imapbox", "MailBoxName=INBOX",
                      "CheckTimeOut=0", "alias=imap", "Error=0", "UserData="})},
      {"auto", Items({"BoxType=POP3", "Port=" + pop, "Host=127.0.0.1", "UserName=autobox", "CheckTimeOut=1",
                      "alias=auto", "Error=0", "UserData="})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    const std::string reply = Text(Ask(*kern_, Record(std::string("\x80\x01", 2), {"Alias=" + c.alias}), 0x80, 1));
    EXPECT_EQ(reply, std::string("\x80\x01", 2) + c.expected);
    // The settings show the user name but must not give away the password, which is "secret" for
    // all three boxes.
    EXPECT_EQ(reply.find("secret"), std::string::npos);
  }
  // A name that is no mailbox is asked of the mail aliases.
  EXPECT_EQ(Command(std::string("\x80\x01", 2), {"Alias=office"})["IsDynamicConnection"], "1");
}

TEST_F(MailBoxGateway, KernelsCheckReadAcceptAndRejectMail) {
  // Kept to compare at the end, because the loop below sends UIDLs that climb out of the holding
  // folder towards this very file, with accept and reject among the commands.
  const std::string config = test::ReadFile(dir_.Slash() + "FileServer.ini");
  // Both protocols go through the same steps and must give the same answers; a kernel need not
  // know which one a box uses.
  for (const auto& [alias, user] : {std::pair{"pop", "popbox"}, std::pair{"imap", "imapbox"}}) {
    SCOPED_TRACE(alias);
    const std::string a = std::string("Alias=") + alias;
    dovecot_->Deliver(user, test::Koi8VoiceMail());
    dovecot_->Deliver(user, test::PlainMail("second", "line"));

    auto check = Command(kCheck, {a, "UserData=u"});
    ASSERT_EQ(check["Error"], "0") << server_->Log();
    EXPECT_EQ(check["Count"], "2");
    EXPECT_EQ(check["alias"], alias);
    EXPECT_EQ(check["UserData"], "u");
    // A check moves mail: once it has answered, the mailbox on the mail server is empty and the
    // mails are held by this server. Reading, accepting and rejecting then work on the held
    // copies.
    EXPECT_EQ(dovecot_->Count(user), 0u);
    const std::vector<std::string> uidls = SplitCommaText(check["List"]);
    ASSERT_EQ(uidls.size(), 2u);

    std::string voice, plain;
    // The order of the list is not relied on. Each mail is told by its subject, and the
    // conditional below chooses which of the two variables receives the UIDL.
    for (const auto& uidl : uidls) {
      auto info = Command(kInfo, {a, "UIDL=" + uidl});
      ASSERT_EQ(info["Error"], "0");
      EXPECT_EQ(info["UIDL"], uidl);
      (info["Subject"] == "Голосовое сообщение" ? voice : plain) = uidl;
      if (info["Subject"] != "Голосовое сообщение") continue;
      EXPECT_EQ(info["From"], "Отправитель <sender@example.org>");
      EXPECT_EQ(info["To"], "box@example.org");
      EXPECT_EQ(info["MailContentType"], "multipart/mixed");
      EXPECT_EQ(info["TextPartCount"], "1");
      EXPECT_EQ(info["TextPartType1"], "text/plain");
      // The text holds line breaks, so the reply carries it escaped, and the expected value has to
      // be escaped the same way.
      EXPECT_EQ(info["TextPartBody1"], EscapeValue("Первая строка\r\nВторая строка\r\n"));
      EXPECT_EQ(info["AttachmentCount"], "2");
      EXPECT_EQ(info["AttachmentNames"], "запись.wav|fax.tif");
    }
    ASSERT_FALSE(voice.empty());
    ASSERT_FALSE(plain.empty());

    // Accepting makes a description file and one store file per attachment.
    auto accepted = Command(kAccept, {a, "UIDL=" + voice});
    ASSERT_EQ(accepted["Error"], "0") << server_->Log();
    EXPECT_EQ(accepted["UIDL"], voice);
    EXPECT_EQ(accepted["ATTACH_COUNT"], "2");
    const auto store = server_->Store();
    // Each item holds a store number followed by the file name in brackets, such as 12[fax.tif].
    // The name is compared from the bracket on, while stoul stops at the first character that is
    // no digit and so yields 12. Without a bracket substr throws and the test fails.
    const auto stored = [&](const std::string& item, const std::string& name) {
      const std::string v = accepted[item];
      EXPECT_EQ(v.substr(v.find('[')), "[" + name + "]") << item;
      std::string path;
      EXPECT_TRUE(store->FindMessageFile(uint32_t(std::stoul(v)), false, path)) << item;
      return test::ReadFile(path);
    };
    // These eight bytes begin like a WAV file but hold no format or samples, so they are stored
    // unchanged. The length is given because the literal contains a zero byte.
    EXPECT_EQ(stored("ATTACH_FSID_1", "запись.wav"), std::string("RIFF\0\x01\x02\xFF", 8));
    EXPECT_EQ(stored("ATTACH_FSID_2", "fax.tif"), std::string(3000, '\xA5'));
    std::string description;
    ASSERT_TRUE(store->FindMessageFile(uint32_t(std::stoul(accepted["FSID"])), false, description));
    EXPECT_EQ(fs::path(description).extension(), ".mail");
    EXPECT_NE(test::ReadFile(description).find("\r\nSubject=Голосовое сообщение\r\n"), std::string::npos);

    // The mail is gone from the holding folder: a second accept and a reject find nothing.
    struct After {
      std::string prefix, uidl, error;
    };
    // The rows run in order and build on each other. The accept above used up the voice mail, so
    // both commands for it answer 13, no such held mail. The first reject of the plain mail
    // succeeds with 0 and removes it, which makes the two rows after it answer 13.
    const After after[] = {{kAccept, voice, "13"}, {kReject, voice, "13"}, {kReject, plain, "0"},
                           {kReject, plain, "13"}, {kInfo, plain, "13"}};
    for (const auto& c : after) {
      auto r = Command(c.prefix, {a, "UIDL=" + c.uidl});
      EXPECT_EQ(r["Error"], c.error) << int(uint8_t(c.prefix[1])) << " " << c.uidl;
      EXPECT_EQ(r["UIDL"], c.uidl);
    }
    // A further check finds neither new nor held mail, so what was accepted or rejected does not
    // come back.
    check = Command(kCheck, {a});
    EXPECT_EQ(check["Error"], "0");
    EXPECT_EQ(check["Count"], "0");

    // Names that are not plain held mails touch nothing.
    for (const char* uidl : {"../FileServer.ini", "../../FileServer.ini", "..", ""})
      for (const auto& prefix : {kInfo, kAccept, kReject})
        EXPECT_EQ(Command(prefix, {a, std::string("UIDL=") + uidl})["Error"], "13") << uidl;
  }
  EXPECT_EQ(test::ReadFile(dir_.Slash() + "FileServer.ini"), config);

  // An unknown alias: 10; only reject names the UIDL.
  EXPECT_EQ(Text(Ask(*kern_, Record(kReject, {"Alias=nobox", "UIDL=x"}), 0x80, 6)),
            kReject + Items({"UIDL=x", "alias=nobox", "Error=10", "UserData="}));
  // A failed accept still sends its full set of items, with FSID and ATTACH_COUNT at 0 and an
  // empty UIDL.
  EXPECT_EQ(Text(Ask(*kern_, Record(kAccept, {"Alias=nobox", "UIDL=x"}), 0x80, 5)),
            kAccept + Items({"UIDL=", "FSID=0", "ATTACH_COUNT=0", "alias=nobox", "Error=10", "UserData="}));
  // The settings query falls back to mail aliases, but a check does not: office is no mailbox and
  // counts as unknown.
  EXPECT_EQ(Command(kCheck, {"Alias=office"})["Error"], "10");
  EXPECT_NE(server_->Log().find("Ошибка при сохранении сообщения (Alias=nobox, Error=10):Алиас с указанным именем "
                                "не существует"),
            std::string::npos);
}

TEST_F(MailBoxGateway, ServerDownAnswers11AndListsHeldMail) {
  dovecot_->Deliver("popbox", test::PlainMail("held", "1"));
  auto check = Command(kCheck, {"Alias=pop"});
  // This first check has to succeed while Dovecot still runs, since it brings the mail into the
  // holding folder that the second one lists.
  ASSERT_EQ(check["Error"], "0") << server_->Log();
  ASSERT_EQ(check["Count"], "1");
  const std::string held = check["List"];
  dovecot_->Stop();
  check = Command(kCheck, {"Alias=pop"});
  // An error does not mean an empty list here: the reply carries code 11 together with the mails
  // already held, so a kernel can go on working with them.
  EXPECT_EQ(check["Error"], "11");
  EXPECT_EQ(check["List"], held);
  EXPECT_NE(server_->Log().find("Ошибка при получении списка сообшений с почтового сервера (Alias=pop, Error=11):"),
            std::string::npos);
}

TEST_F(MailBoxGateway, AutomaticCheckAnnouncesEachNewMailOnceToEveryKernel) {
  auto second = server_->ConnectKernel();
  ASSERT_TRUE(second);
  // Both connections are known to the server once each has had a reply.
  for (TKernClient* k : {kern_.get(), second.get()})
    ASSERT_EQ(Command(*k, std::string("\x80\x00", 2), {})["Error"], "0");

  // Waits up to 30 seconds for the announcement of one subject and returns its items, or an empty
  // map when the time runs out. An announcement has the same two prefix bytes as a reply to the
  // read command, so the subject is needed to tell them apart. The size is tested before the bytes
  // are read.
  const auto announced = [](TKernClient& k, const std::string& subject) {
    auto got = k.WaitFor(
        [&](const Bytes& b) {
          return b.size() > 2 && b[0] == 0x80 && b[1] == 4 && ReplyItems(b)["Subject"] == subject;
        },
        30s);
    return got ? ReplyItems(*got) : std::map<std::string, std::string>{};
  };
  std::string uidls[2];
  // The second mail is sent only after both kernels have seen the first. The server must check the
  // box again to find it, which gives a wrongly repeated announcement of the first mail the chance
  // to show up.
  for (int n = 0; n < 2; ++n) {
    const std::string subject = "announced " + std::to_string(n);
    dovecot_->Deliver("autobox", test::PlainMail(subject, "text"));
    auto first = announced(*kern_, subject);
    auto other = announced(*second, subject);
    ASSERT_FALSE(first.empty()) << server_->Log();
    // Comparing the maps shows that both kernels received the same items, the UIDL included, so
    // either of them could go on to accept the mail.
    EXPECT_EQ(first, other);
    EXPECT_EQ(first["alias"], "auto");
    EXPECT_EQ(first["Error"], "0");
    EXPECT_EQ(first["UserData"], "");
    EXPECT_EQ(first["Body"], EscapeValue("text\r\n"));
    uidls[n] = first["UIDL"];
  }
  // The first mail was not announced again by the passes before the second.
  for (TKernClient* k : {kern_.get(), second.get()})
    for (const Bytes& b : k->Drain()) EXPECT_FALSE(b.size() >= 2 && b[0] == 0x80 && b[1] == 4) << Text(b);
  // Announced mails are held like any other until accepted or rejected.
  auto check = Command(kCheck, {"Alias=auto"});
  EXPECT_EQ(check["Count"], "2");
  const auto list = SplitCommaText(check["List"]);
  // Compared as sets, because the order of the held mails is not part of what is promised.
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), (std::set<std::string>{uidls[0], uidls[1]}));
}

// A WAV file of `samples` 16-bit mono samples at 8000 Hz, all zero; with
// another format tag than PCM when `tag` says so.
std::string SilentWave(size_t samples, uint16_t tag = 1) {
  // Writes the lowest n bytes of v, lowest first, as WAV headers need: le(8000, 4) gives 40 1F 00
  // 00.
  const auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
    return s;
  };
  // Two bytes per sample. The header takes 44 bytes and the RIFF size leaves out the first 8,
  // hence 36 + data: 800 samples give 1600 data bytes, a RIFF size of 1636 and a file of 1644
  // bytes.
  const uint32_t data = uint32_t(samples * 2);
  return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(tag, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) +
         le(2, 2) + le(16, 2) + "data" + le(data, 4) + std::string(data, '\0');
}

// Opens one base64 part of a multipart mail with the boundary b1. The disposition is a whole
// header line without its line end. The caller appends the encoded body and, after the last part,
// the closing --b1--.
std::string PartHeaders(const std::string& type, const std::string& disposition) {
  return "--b1\r\nContent-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n" + disposition + "\r\n\r\n";
}

// Mails shaped by hostile or unusual senders, through the running server:
// replies that would not fit a record are cut and say so, decoded texts
// cannot add lines to the stored description, texts in any charset reach the
// kernels in the server's code page, and WAV attachments are stored as A-law.
TEST_F(MailBoxGateway, HostileAndUnusualMailsAreAnsweredAndStoredSafely) {
  // At least 86016 bytes, well over the 65531 a reply may have. Each line carries its own offset,
  // so text cut out of the middle would not pass for the beginning.
  std::string longBody;
  while (longBody.size() < 84 * 1024) longBody += "A line of an ordinary long text mail, number " +
                                                  std::to_string(longBody.size()) + ".\r\n";
  // Each 17-byte word decodes to a single "a" and neighbours join without the blank, so whatever
  // part of the subject is decoded must be a plain run of that letter.
  std::string longSubject;
  while (longSubject.size() < (1 << 20)) longSubject += "=?utf-8?B?YQ==?= ";
  const std::string head = "From: sender@example.org\r\nTo: box@example.org\r\nMIME-Version: 1.0\r\n";
  const std::string multipart = "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
  // One WAV with format tag 1, which the server converts, one with another tag, which it does not,
  // and bytes that are no sound at all.
  const std::string wav = SilentWave(800), mp3wav = SilentWave(100, 0x55), binary = "\x01\x02 not a sound";
  // checkInfo gets the items of the read reply and also its raw bytes, for the size limit.
  // checkStored gets the content of the description file and the items of the accept reply, and
  // may be null.
  struct Case {
    const char* name;
    std::string mail;
    std::function<void(std::map<std::string, std::string>& info, const Bytes& raw)> checkInfo;
    std::function<void(const std::string& description, std::map<std::string, std::string>& accepted)> checkStored;
  } cases[] = {
      {"84 KB text", test::PlainMail("long", longBody),
       [&](auto& info, const Bytes& raw) {
         EXPECT_LE(raw.size(), 65531u);
         EXPECT_EQ(info["Truncated"], "1");
         EXPECT_EQ(info["Subject"], "long");
         // The lower bound makes sure that the text is cut only near the limit, not dropped or
         // shortened far more than needed.
         EXPECT_GT(info["Body"].size(), 60000u);
         // The cut is made in the escaped text, so what arrives must be a prefix of the escaped
         // original.
         EXPECT_EQ(EscapeValue(longBody).compare(0, info["Body"].size(), info["Body"]), 0);
       },
       [&](const std::string& description, auto&) {
         EXPECT_NE(description.find(longBody), std::string::npos);  // the store keeps it all
       }},
      {"1 MB subject", head + "Subject: " + longSubject + "\r\n\r\nbody\r\n",
       [&](auto& info, const Bytes& raw) {
         EXPECT_LE(raw.size(), 65531u);
         EXPECT_EQ(info["Subject"].find_first_not_of('a'), std::string::npos);
         // Needed beside the check above, which an empty subject would pass as well.
         EXPECT_GT(info["Subject"].size(), 3000u);
       },
       nullptr},
      {"forged lines",
       head + "Subject: =?utf-8?Q?Hi=0D=0AZELO_File_Server_ID=3D999?=\r\n" + multipart +
           PartHeaders("application/octet-stream",
                       "Content-Disposition: attachment; filename*=utf-8''evil%0D%0AZELO%20File%20Server%20ID%3D998") +
           test::Base64Lines("x") + "--b1--\r\n",
       [&](auto& info, const Bytes&) {
         // The encoded CR and LF each become a blank, which gives the two blanks after Hi; the
         // underscores are blanks by the rules of Q words.
         EXPECT_EQ(info["Subject"], "Hi  ZELO File Server ID=999");
         // A name with blanks is quoted in this list, while the description file below has it
         // without quotes.
         EXPECT_EQ(info["AttachmentNames"], "\"evil  ZELO File Server ID=998\"");
       },
       [&](const std::string& description, auto&) {
         EXPECT_NE(description.find("\r\nSubject=Hi  ZELO File Server ID=999\r\n"), std::string::npos);
         EXPECT_NE(description.find("\r\nOrigin file name=evil  ZELO File Server ID=998\r\n"), std::string::npos);
         // Neither number may start a line of its own; the shortened 99 matches both 999 and 998.
         EXPECT_EQ(description.find("\nZELO File Server ID=99"), std::string::npos) << description;
       }},
      {"charsets",
       head + "Subject: " + test::WordB("utf-8", "Привет, ") + " " + test::WordB("koi8-r", "мир") + "\r\n" +
           multipart +
           "--b1\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
           "Jos\xE9 Garc\xED" "a\r\n"
           "--b1\r\nContent-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
           "\x93Jos\xE9\x94\r\n"
           "--b1\r\nContent-Type: text/plain; charset=iso-8859-5\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           test::Base64Lines(test::Recode("ISO-8859-5", "CP1251", "Привет №1")) + "--b1--\r\n",
       [&](auto& info, const Bytes&) {
         // The blank between two encoded words is dropped even when their charsets differ; the one
         // seen here is inside the first word.
         EXPECT_EQ(info["Subject"], "Привет, мир");
         EXPECT_EQ(info["TextPartCount"], "3");
         EXPECT_EQ(info["TextPartBody1"], EscapeValue("Jos? Garc?a\r\n"));
         // Windows-1251 has the curly quotes but no accented e, so within one text only the letter
         // turns into a question mark.
         EXPECT_EQ(info["TextPartBody2"], EscapeValue("“Jos?”\r\n"));
         EXPECT_EQ(info["TextPartBody3"], EscapeValue("Привет №1\r\n"));
       },
       [&](const std::string& description, auto&) {
         EXPECT_NE(description.find("\r\nSubject=Привет, мир\r\n"), std::string::npos);
         EXPECT_NE(description.find("\r\nJos? Garc?a\r\n"), std::string::npos);
       }},
      {"voice",
       head + "Subject: voice\r\n" + multipart +
           PartHeaders("audio/x-wav", "Content-Disposition: attachment; filename=\"a.wav\"") +
           test::Base64Lines(wav) +
           PartHeaders("audio/x-wav", "Content-Disposition: attachment; filename=\"b.wav\"") +
           test::Base64Lines(mp3wav) +
           PartHeaders("application/octet-stream", "Content-Disposition: attachment; filename=\"c.bin\"") +
           test::Base64Lines(binary) + "--b1--\r\n",
       [&](auto& info, const Bytes&) { EXPECT_EQ(info["AttachmentNames"], "a.wav|b.wav|c.bin"); },
       [&](const std::string&, auto& accepted) {
         const auto store = server_->Store();
         // The store number leads the item's value, so stoul can read it without splitting off the
         // name.
         const auto stored = [&](const char* item) {
           std::string path;
           EXPECT_TRUE(store->FindMessageFile(uint32_t(std::stoul(accepted[item])), false, path)) << item;
           return test::ReadFile(path);
         };
         // As an upload is: headerless A-law, 8000 Hz mono; silence is 0xD5.
         EXPECT_EQ(stored("ATTACH_FSID_1"), std::string(800, '\xD5'));
         // What the converter does not take, and what is no sound, stays byte for byte.
         EXPECT_EQ(stored("ATTACH_FSID_2"), mp3wav);
         EXPECT_EQ(stored("ATTACH_FSID_3"), binary);
       }},
  };
  // Every row uses the same box and ends by accepting its mail. That keeps Count at 1 in the next
  // row and lets List be taken as a single UIDL without splitting.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    dovecot_->Deliver("popbox", c.mail);
    auto check = Command(kCheck, {"Alias=pop"});
    ASSERT_EQ(check["Error"], "0") << server_->Log();
    ASSERT_EQ(check["Count"], "1");
    const std::string uidl = check["List"];
    // Ask is used in place of Command because the size check needs the bytes of the reply as they
    // came.
    const Bytes raw = Ask(*kern_, Record(kInfo, {"Alias=pop", "UIDL=" + uidl}), 0x80, 4);
    auto info = ReplyItems(raw);
    ASSERT_EQ(info["Error"], "0") << server_->Log();
    c.checkInfo(info, raw);
    auto accepted = Command(kAccept, {"Alias=pop", "UIDL=" + uidl});
    ASSERT_EQ(accepted["Error"], "0") << server_->Log();
    std::string description;
    ASSERT_TRUE(server_->Store()->FindMessageFile(uint32_t(std::stoul(accepted["FSID"])), false, description));
    // The row with the long subject has no such check, and calling an empty std::function would
    // throw.
    if (c.checkStored) c.checkStored(test::ReadFile(description), accepted);
  }
  EXPECT_NE(server_->Log().find("не умещается в запись: тексты письма (UIDL="), std::string::npos);

  // The announcement of such a mail is cut the same way rather than lost.
  dovecot_->Deliver("autobox", test::PlainMail("long announced", longBody));
  auto got = kern_->WaitFor(
      [&](const Bytes& b) {
        return b.size() > 2 && b[0] == 0x80 && b[1] == 4 && ReplyItems(b)["Subject"] == "long announced";
      },
      30s);
  // WaitFor yields nothing after 30 seconds, so this has to be settled before the result is
  // dereferenced.
  ASSERT_TRUE(got) << server_->Log();
  EXPECT_LE(got->size(), 65531u);
  EXPECT_EQ(ReplyItems(*got)["Truncated"], "1");
}

}  // namespace
}  // namespace fsrv
