// The incoming mailboxes against a real Dovecot: downloads, held mails,
// reading, accepting into the store and rejecting.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string_view>

#include "log/log.h"
#include "mail/mail_box.h"
#include "store/alias_lease.h"
#include "store/file_manager.h"
#include "tests/mail/test_mails.h"
#include "tests/support/dovecot.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/log_file.h"

// The disk refusing to flush a held mail, in a process that sets
// FS_TEST_FAIL_HELD_FLUSH: this binary's fdatasync fails there for files of
// a holding folder and is the system's everywhere else.
extern "C" int fdatasync(int fd) {
  using Real = int (*)(int);
  // RTLD_NEXT looks up the symbol after this binary in the search order, which finds the C
  // library's own function. The static keeps the result, so the lookup runs once.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdatasync"));
  // The environment is read on each call instead of being cached, so a forked child can set the
  // variable after the fork and change just its own behaviour.
  if (std::getenv("FS_TEST_FAIL_HELD_FLUSH")) {
    char path[4096];
    // The link /proc/self/fd/N names the file that descriptor N has open. readlink adds no
    // terminating null, so the length it returns has to bound the text in the test below. When it
    // fails, n is -1 and the call falls through to the real function.
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    if (n > 0 && std::string_view(path, static_cast<size_t>(n)).find("_MailBox/") != std::string_view::npos) {
      // A failing fdatasync reports its cause through errno, so that has to be set along with the
      // -1.
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

namespace fsrv {
namespace {

using test::Dovecot;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

// The subject goes in as a Q encoded word, and the text and the attachment name are non-ASCII too.
// MailsAreHeldReadAcceptedAndRejected finds this mail by its decoded subject "Привет" and expects
// the attachment name back as "отчёт.pdf".
std::string Utf8Mail() {
  return test::MultipartMail("=?utf-8?Q?" + test::QuotedPrintable(test::Recode("UTF-8", "CP1251", "Привет")) + "?=",
                             "utf-8", "Текст в UTF-8", true,
                             {{test::WordB("utf-8", "отчёт.pdf"), "application/pdf", "%PDF-1.4 body"}});
}

// The short date and long time of a moment in local time, as a mail's date is shown.
std::string LocalDate(time_t t) {
  // The moment is converted in the zone of the machine running the test, so expectations built
  // from it hold in any time zone.
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  // tm_mon counts from 0 and tm_year from 1900, hence the two additions. The hour has no leading
  // zero: in UTC 1387899045 gives "24.12.2013 15:30:45", while five past nine would start with
  // "9:05".
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Gives each test its own folder, log and Dovecot with the single user "box". SetUp leaves files_
// and boxes_ null, so a test has to call MakeBoxes, or build both itself, before it uses them.
class MailBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogOpenAt(dir_.Slash(), "FileServer.bin", "");
    server_ = std::make_unique<Dovecot>(dir_.Path(), std::vector<Dovecot::User>{{"box", "secret"}});
    // A fatal failure here skips the test body, while TearDown still runs; resetting the two null
    // pointers there does no harm.
    ASSERT_TRUE(server_->Running()) << server_->LogText();
    config_ = dir_.Slash() + "FileServer.ini";
  }
  void TearDown() override {
    // The list was built with a reference to *files_, so it has to go before the file manager
    // does.
    boxes_.reset();
    files_.reset();
    LogClose();
  }

  // The two mailboxes "pop" and "imap" on the test server, plus `extra`.
  void MakeBoxes(const std::string& extra = "", int checkTimeOut = 0) {
    // The test server offers no TLS: the password goes in clear only because TLS=none says so.
    const std::string common = "BoxServerName=127.0.0.1\nTLS=none\nUserName=box\nPassword=secret\nCheckTimeOut=" +
                               std::to_string(checkTimeOut) + "\n";
    // Two section prefixes are used on purpose, BoxAlias and MailBox; both define a mailbox.
    // `extra` lands at the end of the [MailBox:imap] section, so it should open with a section
    // header of its own, or its keys would belong to "imap".
    WriteFile(config_, "[FILESERVER]\nRootDir=" + dir_.Slash() + "store\n" +
                           "[BoxAlias:pop]\nBoxType=pop3\nBoxServerPort=" + std::to_string(server_->Pop3Port()) +
                           "\n" + common + "[MailBox:imap]\nBoxType=IMAP4\nBoxServerPort=" +
                           std::to_string(server_->ImapPort()) + "\n" + common + extra);
    // On a second call the old list still refers to the old file manager, which the next
    // assignment destroys, so the list is dropped first. Tests call this again to imitate a
    // restart: the configuration is rewritten, but what lies on disk stays.
    boxes_.reset();
    files_ = std::make_unique<TFileManager>(config_);
    boxes_ = std::make_unique<TMailBoxList>(config_, *files_, dir_.Slash());
  }

  // Joins all log files in whatever order the directory yields them, so callers search for a
  // message and don't rely on positions.
  std::string Log() const {
    std::string all;
    std::error_code ec;
    // With an error code passed in, a Logs folder that cannot be opened gives an empty string
    // instead of an exception.
    for (auto& e : fs::recursive_directory_iterator(dir_.Path() / "Logs", ec))
      if (e.is_regular_file()) all += test::ReadLogFile(e.path().string());
    return all;
  }

  // The folder where a mailbox keeps downloaded mails, one file per mail named by its identifier.
  // File names are case-sensitive here, so `alias` must be spelled as in the configuration.
  std::string Held(const std::string& alias) const { return dir_.Slash() + "TEMP_FOR_MAIL/" + alias + "_MailBox/"; }

  // Members are destroyed in reverse order, so the folder declared first outlives the server and
  // the managers that work inside it.
  TempDir dir_;
  std::unique_ptr<Dovecot> server_;
  std::string config_;
  std::unique_ptr<TFileManager> files_;
  std::unique_ptr<TMailBoxList> boxes_;
};

TEST_F(MailBoxTest, SectionsMakeMailboxesOfTheirKind) {
  // The sections vary one thing at a time: no BoxType at all, lower-case values, an empty BoxType,
  // explicit port and folder, a lower-case section prefix, and a section of another kind.
  MakeBoxes(
      "[BoxAlias:Main box]\nBoxServerName=mail.example.org\nUserName=u\nPassword=p\nCheckTimeOut=5\n"
      "[BoxAlias:lower]\nBoxType=pop3\n[BoxAlias:imapword]\nBoxType=imap\n[BoxAlias:empty]\nBoxType=\n"
      "[BoxAlias:named]\nBoxType=IMAP4\nMailBoxName=Archive\nBoxServerPort=1143\n[boxalias:ignored]\n"
      "[MailAlias:office]\n");
  struct Case {
    const char* alias;
    const char* type;
    const char* port;
    const char* mailbox;
    const char* timeout;
  };
  // A missing BoxType means POP3 but an empty one means IMAP. Ports default to 110 and 143, and
  // the folder to INBOX for IMAP and to nothing for POP3. "NAMED" is declared as "named", so the
  // lookup of an alias ignores case.
  const Case cases[] = {
      {"Main box", "POP3", "110", "", "5"},  {"lower", "POP3", "110", "", "0"},
      {"imapword", "IMAP", "143", "INBOX", "0"}, {"empty", "IMAP", "143", "INBOX", "0"},
      {"NAMED", "IMAP", "1143", "Archive", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    TMailBoxInfo info;
    ASSERT_EQ(boxes_->GetBoxInfo(c.alias, info), grOk);
    EXPECT_EQ(info.BoxType, c.type);
    EXPECT_EQ(info.Port, c.port);
    EXPECT_EQ(info.MailBoxName, c.mailbox);
    EXPECT_EQ(info.CheckTimeOut, c.timeout);
    // The folder carries the alias as configured, so the path is built from AliasName() and not
    // from the spelling used in the lookup: "NAMED" has to lead to named_MailBox.
    EXPECT_TRUE(fs::is_directory(Held(boxes_->FindBox(c.alias)->AliasName())));
  }
  TMailBoxInfo info;
  boxes_->GetBoxInfo("Main box", info);
  EXPECT_EQ(info.Host, "mail.example.org");
  EXPECT_EQ(info.UserName, "u");
  // The section prefix, unlike the alias, is case-sensitive: [boxalias:ignored] creates no
  // mailbox.
  EXPECT_EQ(boxes_->GetBoxInfo("ignored", info), grNoAlias);
  EXPECT_EQ(boxes_->GetBoxInfo("office", info), grNoAlias);
  EXPECT_NE(Log().find("Ошибка при получении детальной информации о почтовом ящике (Alias=office, Error=10):Алиас с "
                       "указанным именем не существует"),
            std::string::npos);
  std::vector<std::string> names;
  boxes_->AddAliasNames(names);
  // Names come in the order of the configuration and in its spelling, with the two mailboxes of
  // MakeBoxes first.
  EXPECT_EQ(names, (std::vector<std::string>{"pop", "imap", "Main box", "lower", "imapword", "empty", "named"}));
}

TEST_F(MailBoxTest, ImapFoldersAreSelectedByTheirUnicodeNames) {
  const std::string imap = "BoxType=IMAP4\nBoxServerName=127.0.0.1\nTLS=none\nUserName=box\nPassword=secret\nBoxServerPort=" +
                           std::to_string(server_->ImapPort()) + "\n";
  // Only "Входящие" is created on the server, by the delivery below; "Архив" is never made, so
  // selecting it has to fail.
  MakeBoxes("[MailBox:incoming]\nMailBoxName=Входящие\n" + imap + "[MailBox:missing]\nMailBoxName=Архив\n" + imap);
  // This is IMAP's modified UTF-7: "&" opens and "-" closes a base64 run of UTF-16 code units.
  // "BBIERQQ+" is the bytes 04 12 04 45 04 3E, the letters "Вхо".
  const std::string folder = "&BBIERQQ+BDQETwRJBDgENQ-";  // as a mail client would have made it
  server_->Deliver("box", test::PlainMail("filed", "1"), folder);
  std::vector<std::string> names;
  ASSERT_EQ(boxes_->CheckNewMail("incoming", names), grOk) << Log();
  ASSERT_EQ(names.size(), 1u);
  // A zero count in this folder shows that the mail was taken from here and deleted after the
  // download.
  EXPECT_EQ(server_->Count("box", folder), 0u);
  TMailInfo info;
  ASSERT_EQ(boxes_->GetMailInfo("incoming", names[0], info), grOk);
  EXPECT_EQ(info.Subject, "filed");

  // The log names the folder as it was configured, not in its encoded form.
  EXPECT_EQ(boxes_->CheckNewMail("missing", names), grCheckFailed);
  EXPECT_NE(Log().find("(Alias=missing, Error=11):Ошибка при выборе почтового ящика Архив"), std::string::npos) << Log();
}

// Runs its tests once per mailbox kind. The parameter is the alias from MakeBoxes, "pop" or
// "imap", so GetParam() can be passed straight to the list.
class FetchTest : public MailBoxTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // One check of this kind's mailbox in a child process that `prepare`
  // hampers first; the check's result.
  int CheckInChild(const std::function<void()>& prepare) {
    // The child works on its own copy of boxes_, so file size limits, signal settings or
    // environment changes made by `prepare` end with it. What reaches the parent is the files on
    // disk, the state of the server and the exit status.
    const pid_t child = ::fork();
    if (child == 0) {
      prepare();
      // The child leaves through _exit because returning would carry on with the test, and its
      // destructors would tear down the server and folder the parent still uses. The result is a
      // single byte, so it fits an exit status unchanged.
      std::vector<std::string> names;
      ::_exit(boxes_->CheckNewMail(GetParam(), names));
    }
    int status = 0;
    // -1 lies outside the range of an exit status, so a child that died from a signal cannot pass
    // for any result.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  // Collects the subjects of held mails as a multiset, so a mail held twice shows up twice instead
  // of being merged.
  std::multiset<std::string> Subjects(const std::vector<std::string>& uidls) const {
    std::multiset<std::string> got;
    for (const auto& uidl : uidls) {
      TMailInfo info;
      // EXPECT and not ASSERT, because ASSERT needs a function returning void.
      EXPECT_EQ(boxes_->GetMailInfo(GetParam(), uidl, info), grOk);
      got.insert(info.Subject);
    }
    return got;
  }
};

void LimitFileSize() {
  // By default SIGXFSZ kills the process that writes past the limit. When it is ignored, the write
  // fails with an error, which the check can then handle and report.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};  // no file may grow past this
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_P(FetchTest, MailsAreHeldReadAcceptedAndRejected) {
  MakeBoxes();
  const std::string alias = GetParam();
  // Three shapes of mail: a multipart with two attachments, a multipart in UTF-8 with one
  // attachment, and a single-part mail without any.
  server_->Deliver("box", test::Koi8VoiceMail());
  server_->Deliver("box", Utf8Mail());
  server_->Deliver("box", test::PlainMail("plain", "line one\nline two"));

  std::vector<std::string> names;
  ASSERT_EQ(boxes_->CheckNewMail(alias, names), grOk) << Log();
  ASSERT_EQ(names.size(), 3u);
  // The server's mailbox is empty after a successful check: a mail is deleted there once it is
  // held here.
  EXPECT_EQ(server_->Count("box"), 0u);

  // The order of the identifiers is not taken for granted, so the mails are told apart by their
  // decoded subjects.
  std::string koi8, utf8, plain;
  for (const auto& uidl : names) {
    // regex_match has to cover the whole text: fifteen digits, a hyphen and four upper-case hex
    // digits, nothing before or after.
    EXPECT_TRUE(std::regex_match(uidl, std::regex("[0-9]{15}-[0-9A-F]{4}"))) << uidl;
    TMailInfo info;
    ASSERT_EQ(boxes_->GetMailInfo(alias, uidl, info), grOk);
    EXPECT_EQ(info.UIDL, uidl);
    if (info.Subject == "Голосовое сообщение") koi8 = uidl;
    else if (info.Subject == "Привет") utf8 = uidl;
    else if (info.Subject == "plain") plain = uidl;
  }
  ASSERT_FALSE(koi8.empty());
  ASSERT_FALSE(utf8.empty());
  ASSERT_FALSE(plain.empty());

  TMailInfo info;
  ASSERT_EQ(boxes_->GetMailInfo(alias, koi8, info), grOk);
  EXPECT_EQ(info.From, "Отправитель <sender@example.org>");
  EXPECT_EQ(info.To, "box@example.org");
  EXPECT_EQ(info.ContentType, "multipart/mixed");
  EXPECT_EQ(info.Date, LocalDate(1387899045));  // Tue, 24 Dec 2013 15:30:45 +0000
  ASSERT_EQ(info.TextParts.size(), 1u);
  EXPECT_EQ(info.TextParts[0].ContentType, "text/plain");
  // Line ends are CRLF however the mail was written; the plain mail below, built with "\n", reads
  // back with "\r\n" as well.
  EXPECT_EQ(info.TextParts[0].Text, "Первая строка\r\nВторая строка\r\n");
  EXPECT_EQ(info.AttachmentNames, (std::vector<std::string>{"запись.wav", "fax.tif"}));

  ASSERT_EQ(boxes_->GetMailInfo(alias, utf8, info), grOk);
  ASSERT_EQ(info.TextParts.size(), 1u);
  EXPECT_EQ(info.TextParts[0].Text, "Текст в UTF-8\r\n");
  EXPECT_EQ(info.AttachmentNames, (std::vector<std::string>{"отчёт.pdf"}));

  ASSERT_EQ(boxes_->GetMailInfo(alias, plain, info), grOk);
  // A mail that is not multipart has its text in Body and no text parts. In the multipart case the
  // text sits in TextParts, and the Message Body section of the description further down is empty.
  EXPECT_EQ(info.Body, "line one\r\nline two\r\n");
  EXPECT_TRUE(info.TextParts.empty());
  EXPECT_TRUE(info.AttachmentNames.empty());

  // Accepting stores a description file and one file per attachment.
  TAcceptedMail accepted;
  ASSERT_EQ(boxes_->AcceptMail(alias, koi8, accepted), grOk) << Log();
  ASSERT_EQ(accepted.Attachments.size(), 2u);
  EXPECT_EQ(accepted.Attachments[0].Name, "запись.wav");
  EXPECT_EQ(accepted.Attachments[1].Name, "fax.tif");
  std::string path;
  ASSERT_TRUE(files_->FindMessageFile(accepted.Attachments[0].FSID, false, path));
  // The length is given because the data contains a null byte: "RIFF" is 4 bytes, then the null
  // and three more make 8. Without it the string would end after "RIFF".
  EXPECT_EQ(ReadFile(path), std::string("RIFF\0\x01\x02\xFF", 8));
  ASSERT_TRUE(files_->FindMessageFile(accepted.Attachments[1].FSID, false, path));
  EXPECT_EQ(ReadFile(path), std::string(3000, '\xA5'));
  ASSERT_TRUE(files_->FindMessageFile(accepted.FSID, false, path));
  EXPECT_EQ(fs::path(path).extension(), ".mail");
  // The description is compared byte for byte. Each attachment entry carries the FSID under which
  // its file was stored, which is how a reader gets from the description to the files.
  const std::string expected =
      "----------Message Description----------\r\n"
      "From=Отправитель <sender@example.org>\r\nTo=box@example.org\r\nCc=\r\n"
      "Subject=Голосовое сообщение\r\nContentType=multipart/mixed\r\nDate=" + LocalDate(1387899045) +
      "\r\n-------------Message Body-------------\r\n"
      "--------------------------------------\r\n"
      "-------------Text Part-------------\r\nContentType=text/plain\r\nContentDescription=\r\n"
      "---------Text Part Body---------\r\nПервая строка\r\nВторая строка\r\n"
      "-----------------------------------\r\n"
      "----------Attachment File----------\r\nContentType=audio/x-wav\r\nContentDescription=voice\r\n"
      "ZELO File Server ID=" + std::to_string(accepted.Attachments[0].FSID) +
      "\r\nOrigin file name=запись.wav\r\n-----------------------------------\r\n"
      "----------Attachment File----------\r\nContentType=image/tiff\r\nContentDescription=voice\r\n"
      "ZELO File Server ID=" + std::to_string(accepted.Attachments[1].FSID) +
      "\r\nOrigin file name=fax.tif\r\n-----------------------------------\r\n";
  EXPECT_EQ(ReadFile(path), expected);
  // Accepting moves the mail out of the holding folder, so a later check no longer lists it.
  EXPECT_FALSE(fs::exists(Held(alias) + koi8));

  // A mail accepted or rejected is gone: both answer 13 afterwards.
  EXPECT_EQ(boxes_->AcceptMail(alias, koi8, accepted), grNoMessage);
  EXPECT_EQ(boxes_->RejectMail(alias, koi8), grNoMessage);
  EXPECT_EQ(boxes_->RejectMail(alias, utf8), grOk);
  EXPECT_EQ(boxes_->RejectMail(alias, utf8), grNoMessage);
  EXPECT_EQ(boxes_->GetMailInfo(alias, utf8, info), grNoMessage);
  EXPECT_NE(Log().find("Ошибка при удалении сообщения (AliasName=" + alias + ", UIDL=" + utf8 +
                       ", Error=13):Нет сообщения с таким идентификатором"),
            std::string::npos);
  // Nothing new was delivered, so a check also lists mails held from earlier ones. `names` still
  // has three entries at this point; the single one expected shows that the list is replaced and
  // not appended to.
  ASSERT_EQ(boxes_->CheckNewMail(alias, names), grOk);
  EXPECT_EQ(names, std::vector<std::string>{plain});
}

// The store's rule for a taken identifier: an accepted mail's files never go
// over what took their names (folders here, which the store hands out as
// free); each passes a taken identifier over for the next, and the reply
// names where they went.
TEST_F(MailBoxTest, AcceptPassesOverTakenIdentifiers) {
  const fs::path leaf = dir_.Path() / "store/0/000/000";
  fs::create_directories(leaf / "001.mail");  // the description's, reserved first, written last
  fs::create_directories(leaf / "002.fsf");   // the first attachment's
  MakeBoxes();
  server_->Deliver("box", test::Koi8VoiceMail());
  std::vector<std::string> names;
  ASSERT_EQ(boxes_->CheckNewMail("pop", names), grOk) << Log();
  ASSERT_EQ(names.size(), 1u);
  TAcceptedMail accepted;
  ASSERT_EQ(boxes_->AcceptMail("pop", names[0], accepted), grOk) << Log();
  ASSERT_EQ(accepted.Attachments.size(), 2u);
  EXPECT_EQ(accepted.Attachments[0].FSID, 3u);
  EXPECT_EQ(accepted.Attachments[1].FSID, 4u);
  EXPECT_EQ(accepted.FSID, 5u);
  EXPECT_EQ(ReadFile((leaf / "004.fsf").string()), std::string(3000, '\xA5'));
  const std::string description = ReadFile((leaf / "005.mail").string());
  EXPECT_NE(description.find("ZELO File Server ID=3\r\n"), std::string::npos) << description;
  EXPECT_TRUE(fs::is_directory(leaf / "001.mail"));
  EXPECT_TRUE(fs::is_directory(leaf / "002.fsf"));
}

TEST_P(FetchTest, MalformedMailsAreHeldAndAnswered) {
  MakeBoxes();
  const std::string alias = GetParam();
  // No closing boundary, a header line without a colon, 8-bit bytes in headers.
  server_->Deliver("box",
                   "From: \xF0\xD2\xC9\xD7\xC5\xD4 <a@b>\r\nSubject: \xE6\xE1\xEA\xEC\r\nthis line has no colon\r\n"
                   "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\n"
                   "text\r\n--zz\r\nContent-Type: application/octet-stream; name=a.bin\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n");
  server_->Deliver("box", "no header at all, only text\r\n");
  server_->Deliver("box", "");
  std::vector<std::string> names;
  ASSERT_EQ(boxes_->CheckNewMail(alias, names), grOk) << Log();
  ASSERT_EQ(names.size(), 3u);
  for (const auto& uidl : names) {
    TMailInfo info;
    // What each broken mail yields is left open; either it is read or it is refused with the
    // result meant for that. The point is that one bad mail neither fails the check nor gives some
    // other answer.
    const uint8_t r = boxes_->GetMailInfo(alias, uidl, info);
    // The result is a byte, which a stream would print as a character, hence the int.
    EXPECT_TRUE(r == grOk || r == grReadFailed) << int(r);
    TAcceptedMail accepted;
    const uint8_t a = boxes_->AcceptMail(alias, uidl, accepted);
    EXPECT_TRUE(a == grOk || a == grAcceptFailed) << int(a);
    // A mail leaves the holding folder exactly when it was accepted; after a failure it is still
    // there to be tried again.
    EXPECT_EQ(fs::exists(Held(alias) + uidl), a != grOk);
  }
}

TEST_P(FetchTest, FiveHundredMailsInOneCheck) {
  MakeBoxes();
  const std::string alias = GetParam();
  for (int i = 0; i < 500; ++i) server_->Deliver("box", test::PlainMail("n" + std::to_string(i), "body"));
  std::vector<std::string> names;
  ASSERT_EQ(boxes_->CheckNewMail(alias, names), grOk) << Log();
  EXPECT_EQ(names.size(), 500u);
  // 500 different identifiers show that none was given out twice, even for mails downloaded in
  // quick succession. The 500 different subjects below show that no mail was skipped or fetched in
  // place of another.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 500u);
  EXPECT_EQ(server_->Count("box"), 0u);
  std::set<std::string> subjects;
  for (const auto& uidl : names) {
    TMailInfo info;
    ASSERT_EQ(boxes_->GetMailInfo(alias, uidl, info), grOk);
    subjects.insert(info.Subject);
  }
  EXPECT_EQ(subjects.size(), 500u);
}

TEST_P(FetchTest, ServerDownAnswers11AndHeldMailsStayListedAcrossRestarts) {
  MakeBoxes();
  const std::string alias = GetParam();
  server_->Deliver("box", test::PlainMail("one", "1"));
  server_->Deliver("box", test::PlainMail("two", "2"));
  std::vector<std::string> first, names;
  ASSERT_EQ(boxes_->CheckNewMail(alias, first), grOk);
  ASSERT_EQ(first.size(), 2u);
  server_->Stop();
  MakeBoxes();  // as after a restart of the server
  // The check fails, yet `names` is filled with the mails already held. The list object is new, so
  // they must have come from the disk.
  ASSERT_EQ(boxes_->CheckNewMail(alias, names), grCheckFailed);
  // Neither call promises an order, so both lists are sorted before they are compared.
  std::sort(first.begin(), first.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, first);
  EXPECT_NE(Log().find("Ошибка при получении списка сообшений с почтового сервера (Alias=" + alias + ", Error=11):"),
            std::string::npos);
}

TEST_P(FetchTest, UidlsThatAreNotPlainNamesTouchNothing) {
  MakeBoxes();
  const std::string alias = GetParam();
  server_->Deliver("box", test::PlainMail("one", "1"));
  std::vector<std::string> names;
  ASSERT_EQ(boxes_->CheckNewMail(alias, names), grOk);
  const std::string config = ReadFile(config_);
  // Holding folder, TEMP_FOR_MAIL, the program folder: ../../FileServer.ini is the configuration.
  for (const std::string& uidl : std::vector<std::string>{"../../FileServer.ini", "..\\..\\FileServer.ini", "..", ".", "", "C:FileServer.ini",
                                  "/etc/passwd", names[0] + "/", ".part-" + names[0], "nosuchmail"}) {
    SCOPED_TRACE(uidl);
    // The identifiers above try parent folders with both kinds of slash, an absolute path, a drive
    // prefix, an empty name, and variations on the name of a mail that really is held. All get the
    // same answer as a mail that does not exist.
    TMailInfo info;
    TAcceptedMail accepted;
    EXPECT_EQ(boxes_->GetMailInfo(alias, uidl, info), grNoMessage);
    EXPECT_EQ(boxes_->AcceptMail(alias, uidl, accepted), grNoMessage);
    EXPECT_EQ(accepted.FSID, 0u);
    EXPECT_EQ(boxes_->RejectMail(alias, uidl), grNoMessage);
  }
  EXPECT_EQ(ReadFile(config_), config);
  // Some of the rejected identifiers were built from this mail's name, so it must have survived
  // the RejectMail calls.
  EXPECT_TRUE(fs::exists(Held(alias) + names[0]));
}

// A check that cannot write (the disk full) deletes nothing on the server.
TEST_P(FetchTest, AFullDiskLosesNoMail) {
  MakeBoxes();
  const std::string alias = GetParam();
  for (int i = 0; i < 5; ++i) server_->Deliver("box", test::PlainMail("big", std::string(20000, 'x')));
  // A body of 20000 bytes passes the limit of 4096, so not even the first mail can be written.
  EXPECT_EQ(CheckInChild(LimitFileSize), grCheckFailed);
  // An empty folder also means that the failed write left no partial file behind.
  EXPECT_TRUE(fs::is_empty(Held(alias)));
  // Dovecot may still be closing the session the child left.
  EXPECT_TRUE(test::WaitUntil([&] { return server_->Count("box") == 5; })) << server_->Count("box");
  std::vector<std::string> names;
  // The limit went away with the child, so the same mailbox can now take all five.
  ASSERT_EQ(boxes_->CheckNewMail(alias, names), grOk);
  EXPECT_EQ(names.size(), 5u);
}

// A write that fails in the middle of a check: the mails held before it go
// from the server, the one that failed and those after it stay.
TEST_P(FetchTest, AWriteFailingMidCheckLeavesTheRestOnTheServer) {
  MakeBoxes();
  const std::string alias = GetParam();
  const std::string subjects[] = {"small 1", "small 2", "too big", "small 4"};
  // The failing mail is the third of four: bodies of 10 bytes stay under the 4096 limit and the
  // one of 20000 does not. That leaves mails both before and after the failure to look at.
  for (const auto& subject : subjects)
    server_->Deliver("box", test::PlainMail(subject, std::string(subject == "too big" ? 20000 : 10, 'x')));
  EXPECT_EQ(CheckInChild(LimitFileSize), grCheckFailed);
  std::vector<std::string> names;
  // The child's list of names ended with the child, so the folder itself is read; its file names
  // are the identifiers.
  for (const auto& e : fs::directory_iterator(Held(alias))) names.push_back(e.path().filename().string());
  EXPECT_EQ(Subjects(names), (std::multiset<std::string>{"small 1", "small 2"}));

  // The next check takes exactly what the failed one left: nothing lost, nothing twice.
  ASSERT_EQ(boxes_->CheckNewMail(alias, names), grOk) << Log();
  EXPECT_EQ(Subjects(names), std::multiset<std::string>(std::begin(subjects), std::end(subjects)));
  EXPECT_TRUE(test::WaitUntil([&] { return server_->Count("box") == 0; })) << server_->Count("box");
}

// Mails written but never flushed are not durable: none of the batch goes
// from the server, and the next check holds each of them again.
TEST_P(FetchTest, AFailedFlushDeletesNothing) {
  MakeBoxes();
  const std::string alias = GetParam();
  for (int i = 0; i < 3; ++i) server_->Deliver("box", test::PlainMail("m" + std::to_string(i), "body"));
  EXPECT_EQ(CheckInChild([] { ::setenv("FS_TEST_FAIL_HELD_FLUSH", "1", 1); }), grCheckFailed);
  std::vector<std::string> names;
  ASSERT_EQ(boxes_->CheckNewMail(alias, names), grOk) << Log();
  // Nothing unflushed was put in place: each mail is held once, from the second check.
  EXPECT_EQ(Subjects(names), (std::multiset<std::string>{"m0", "m1", "m2"}));
}

// Killed in the middle of a check: every mail is held, still on the server, or both.
TEST_P(FetchTest, AKilledCheckLosesNoMail) {
  MakeBoxes();
  const std::string alias = GetParam();
  // 200 mails of 5000 bytes give the check enough to do that it can be interrupted halfway.
  for (int i = 0; i < 200; ++i) server_->Deliver("box", test::PlainMail("m" + std::to_string(i), std::string(5000, 'y')));
  // CheckInChild would wait for the child to finish, but here it has to be killed while it is
  // still running, so the fork is done by hand.
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<std::string> names;
    ::_exit(boxes_->CheckNewMail(alias, names));
  }
  test::WaitUntil([&] {
    std::error_code ec;
    // With the error code a folder that cannot be opened counts as having no entries, and the wait
    // goes on. The kill waits for at least 20 entries, so some mails are already on disk.
    return std::distance(fs::directory_iterator(Held(alias), ec), fs::directory_iterator()) >= 20;
  });
  ::kill(child, SIGKILL);
  // Reaping the child makes sure it is gone before a new list opens the same holding folder.
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<std::string> names;
  MakeBoxes();  // restarted: leftovers of the interrupted write are cleared
  ASSERT_EQ(boxes_->CheckNewMail(alias, names), grOk) << Log();
  // A mail can be both held and still on the server and so turn up under two identifiers. The set
  // merges these, and 200 subjects mean that none is missing.
  std::set<std::string> subjects;
  for (const auto& uidl : names) {
    TMailInfo info;
    ASSERT_EQ(boxes_->GetMailInfo(alias, uidl, info), grOk);
    subjects.insert(info.Subject);
  }
  EXPECT_EQ(subjects.size(), 200u);
}

// The values are the aliases MakeBoxes defines, so every FetchTest runs once over POP3 and once
// over IMAP.
INSTANTIATE_TEST_SUITE_P(Kinds, FetchTest, ::testing::Values("pop", "imap"));

TEST_F(MailBoxTest, TimerAnnouncesEachNewMailOnce) {
  // CheckTimeOut is 1 second here, which is why the pauses below last 1.1 seconds: each lets
  // another check fall due.
  MakeBoxes("", 1);
  std::vector<std::string> announced;
  const auto announce = [&](const TMailBox& box, const TMailInfo& info) {
    announced.push_back(box.AliasName() + ":" + info.Subject);
  };
  boxes_->TimerPass(announce);  // not yet due: the first check comes one period after creation
  server_->Deliver("box", test::PlainMail("first", "1"));
  // TimerPass does nothing until a check is due, so it is called again and again until the mail is
  // announced.
  EXPECT_TRUE(test::WaitUntil([&] {
    boxes_->TimerPass(announce);
    return !announced.empty();
  }));
  // Whichever mailbox came first took the mail; the other finds nothing.
  for (int i = 0; i < 2; ++i) {
    ::usleep(1100 * 1000);
    boxes_->TimerPass(announce);
  }
  // Both mailboxes read the same account, and the mail was still held during the two later passes.
  // A second entry would mean that a held mail is announced again.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_TRUE(announced[0] == "pop:first" || announced[0] == "imap:first") << announced[0];
}

// A mailbox another server of the store serves is left to it: check_new_msg
// offers what this server holds and downloads nothing until the lease is free.
TEST_F(MailBoxTest, AMailboxAnotherServerServesIsNotDownloaded) {
  MakeBoxes("", 1);
  // The lease is taken under "POP" although the alias is "pop"; the mailbox still sees it as
  // taken, so the spelling's case does not matter. It can be had after MakeBoxes because building
  // the list does not take it.
  TAliasLease elsewhere(files_->RootDir(), "mail", "POP", true, "elsewhere");
  ASSERT_TRUE(elsewhere.Check());
  fs::create_directories(Held("pop"));
  // This file is put in the folder by hand under a name of another form than the identifiers made
  // by a download; any plain file name there serves as one.
  WriteFile(Held("pop") + "3f2a", test::PlainMail("held before", "x"));
  server_->Deliver("box", test::PlainMail("waiting", "1"));

  TMailBox& pop = *boxes_->FindBox("pop");
  std::vector<std::string> names;
  // Being without the lease is not an error: the answer is grOk with what is held locally.
  ASSERT_EQ(pop.CheckNewMail(names), grOk) << Log();
  EXPECT_EQ(names, std::vector<std::string>{"3f2a"});
  ::usleep(1100 * 1000);  // the check is due
  pop.TimerTick([](const TMailBox&, const TMailInfo&) { ADD_FAILURE() << "announced without the lease"; });
  EXPECT_EQ(server_->Count("box"), 1u);
  EXPECT_FALSE(pop.LeaseHeld());
  EXPECT_EQ(pop.LeaseHolder(), "elsewhere");
  // Neither the call nor the due tick above counts as a check, since neither went to the server.
  EXPECT_EQ(pop.Stats().checks, 0u);

  elsewhere.Release();
  // No waiting is needed after the release: the next check takes the lease itself and downloads,
  // which makes two mails with the one held before.
  ASSERT_EQ(pop.CheckNewMail(names), grOk) << Log();
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(server_->Count("box"), 0u);
  EXPECT_TRUE(pop.LeaseHeld());
  EXPECT_EQ(pop.LeaseHolder(), files_->Cluster().ServerName);
}

// TLS and TLSVerify: STARTTLS when offered, implicit TLS, certificates checked
// unless told otherwise. Dovecot's log marks sessions that ran over TLS.
TEST(MailBoxTls, KeysChooseHowTheConnectionIsProtected) {
  TempDir dir;
  LogOpenAt(dir.Slash(), "FileServer.bin", "");
  Dovecot server(dir.Path(), {{"box", "secret"}}, true);
  ASSERT_TRUE(server.Running()) << server.LogText();
  struct Case {
    const char* alias;
    std::string keys;
    uint8_t result;
    bool tls;
  };
  const std::string pop = "BoxType=POP3\nBoxServerPort=" + std::to_string(server.Pop3Port()) + "\n";
  const std::string imap = "BoxType=IMAP\nBoxServerPort=" + std::to_string(server.ImapPort()) + "\n";
  const std::string pop3s = "BoxType=POP3\nBoxServerPort=" + std::to_string(server.Pop3sPort()) + "\n";
  const std::string imaps = "BoxType=IMAP\nBoxServerPort=" + std::to_string(server.ImapsPort()) + "\n";
  const Case cases[] = {
      {"pop-auto", pop + "TLSVerify=0\n", grOk, true},
      {"imap-auto", imap + "TLSVerify=0\n", grOk, true},
      {"pop-starttls", pop + "TLS=starttls\nTLSVerify=0\n", grOk, true},
      {"imap-implicit", imaps + "TLS=implicit\nTLSVerify=0\n", grOk, true},
      {"pop-implicit", pop3s + "TLS=Implicit\nTLSVerify=0\n", grOk, true},
      {"pop-none", pop + "TLS=none\n", grOk, false},
      {"pop-verified", pop + "TLS=starttls\n", grCheckFailed, false},  // self-signed
      {"imap-verified", imaps + "TLS=implicit\nTLSVerify=1\n", grCheckFailed, false},
  };
  std::string ini = "[FILESERVER]\nRootDir=" + dir.Slash() + "store\n";
  for (const auto& c : cases)
    ini += std::string("[BoxAlias:") + c.alias + "]\nBoxServerName=127.0.0.1\nUserName=box\nPassword=secret\n" + c.keys;
  WriteFile(dir.Slash() + "FileServer.ini", ini);
  TFileManager files(dir.Slash() + "FileServer.ini");
  TMailBoxList boxes(dir.Slash() + "FileServer.ini", files, dir.Slash());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    server.Deliver("box", test::PlainMail(c.alias, "x"));
    const size_t logins = server.LogText().size();
    std::vector<std::string> names;
    EXPECT_EQ(boxes.CheckNewMail(c.alias, names), c.result);
    if (c.result != grOk) continue;
    EXPECT_EQ(names.size(), 1u);
    // The server's log process writes the line a little after the session
    // has ended; waiting for it also keeps it out of the next case.
    std::string log;
    test::WaitUntil([&] {
      log = server.LogText().substr(logins);
      return log.find("Login: user=<box>") != std::string::npos;
    });
    const size_t login = log.find("Login: user=<box>");
    ASSERT_NE(login, std::string::npos) << log;
    const std::string line = log.substr(login, log.find('\n', login) - login);
    EXPECT_EQ(line.find(", TLS") != std::string::npos, c.tls) << line;
    TMailInfo info;
    ASSERT_EQ(boxes.GetMailInfo(c.alias, names[0], info), grOk);
    EXPECT_EQ(info.Subject, c.alias);
  }
  LogClose();
}

// With credentials a mailbox requires TLS unless TLS=none is written: against
// a server that offers no STLS/STARTTLS (or a man in the middle that hides
// it) the password is never sent. Every mailbox that sends it in clear is
// named in the log at start.
TEST_F(MailBoxTest, CredentialsGoInClearOnlyWhenTLSNoneSaysSo) {
  const auto box = [&](const char* alias, bool pop, const char* keys) {
    return std::string("[BoxAlias:") + alias + "]\nBoxType=" + (pop ? "POP3" : "IMAP") +
           "\nBoxServerName=127.0.0.1\nUserName=box\nPassword=secret\nBoxServerPort=" +
           std::to_string(pop ? server_->Pop3Port() : server_->ImapPort()) + "\n" + keys;
  };
  WriteFile(config_, "[FILESERVER]\nRootDir=" + dir_.Slash() + "store\n" + box("pop-default", true, "") +
                         box("imap-default", false, "") + box("pop-clear", true, "TLS=none\n") +
                         box("imap-clear", false, "TLS=None\n"));
  files_ = std::make_unique<TFileManager>(config_);
  boxes_ = std::make_unique<TMailBoxList>(config_, *files_, dir_.Slash());
  struct Case {
    const char* alias;
    uint8_t result;
    bool warned;
  } cases[] = {{"pop-default", grCheckFailed, false},
               {"imap-default", grCheckFailed, false},
               {"pop-clear", grOk, true},
               {"imap-clear", grOk, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    const size_t before = server_->LogText().size();
    std::vector<std::string> names;
    EXPECT_EQ(boxes_->CheckNewMail(c.alias, names), c.result);
    // A login's line comes a little after the session (see above); one that
    // is not to come is looked for once.
    std::string serverLog;
    test::WaitUntil([&] {
      serverLog = server_->LogText().substr(before);
      return c.result != grOk || serverLog.find("Login: user=<box>") != std::string::npos;
    });
    EXPECT_EQ(serverLog.find("Login: user=<box>") != std::string::npos, c.result == grOk) << serverLog;
    EXPECT_EQ(Log().find(std::string("Внимание: почтовый ящик ") + c.alias +
                         " передаёт имя и пароль серверу открытым текстом (TLS=none)") != std::string::npos,
              c.warned);
  }
}

// A hostile server announcing 2147483647 messages (POP3 STAT, IMAP EXISTS):
// one check takes at most MaxMailsPerCheck of them, and a run of refused
// messages ends the check after five, logged. Before, the worker asked for
// message after message for days and made a 256 MB flag vector.
TEST(MailBoxHostileServer, CountsAreCappedAndRefusalsEndTheCheck) {
  TempDir dir;
  LogOpenAt(dir.Slash(), "FileServer.bin", "");
  struct Case {
    const char* kind;
    const char* mode;
    const char* keys;
    uint8_t result;
    // `held` is the number of mails the check returns, `fetched` the number of messages the server
    // was asked for. They differ when messages are refused: five requests, nothing held.
    size_t held, fetched;
    const char* logged;
  } cases[] = {
      {"pop3", "refuse", "", grCheckFailed, 0, 5, "проверка прервана после 5 ошибок чтения подряд"},
      {"imap", "refuse", "", grCheckFailed, 0, 5, "проверка прервана после 5 ошибок чтения подряд"},
      {"pop3", "deliver", "MaxMailsPerCheck=3\n", grOk, 3, 3, "за одну проверку забирается 3"},
      {"imap", "deliver", "MaxMailsPerCheck=3\n", grOk, 3, 3, "за одну проверку забирается 3"},
  };
  for (const auto& c : cases) {
    const std::string alias = std::string(c.kind) + "-" + c.mode;
    SCOPED_TRACE(alias);
    test::ChildProcess server("/usr/bin/python3", {std::string(FS_SOURCE_DIR) + "/tests/mail/hostile_mail_server.py",
                                                   c.kind, c.mode});
    ASSERT_TRUE(server.WaitFor("\n", std::chrono::seconds(20))) << server.Output();
    const std::string ready = server.Output();
    // rfind from position 0 is a test for a prefix. The port follows it: in "READY 40123" it
    // starts at index 6, and stoi stops at the line end.
    ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready;
    const int port = std::stoi(ready.substr(6));
    const std::string ini = dir.Slash() + alias + ".ini";
    WriteFile(ini, "[FILESERVER]\nRootDir=" + dir.Slash() + "store\n[BoxAlias:" + alias + "]\nBoxType=" + c.kind +
                       "\nBoxServerName=127.0.0.1\nBoxServerPort=" + std::to_string(port) +
                       "\nTLS=none\nUserName=u\nPassword=p\n" + c.keys);
    // The aliases differ from case to case, so each has a configuration and a holding folder of
    // its own although they share the store.
    TFileManager files(ini);
    TMailBoxList boxes(ini, files, dir.Slash());
    std::vector<std::string> names;
    EXPECT_EQ(boxes.CheckNewMail(alias, names), c.result);
    EXPECT_EQ(names.size(), c.held);
    server.Pump();
    size_t fetched = 0;
    // Counts the requests the server printed. Moving `at` one past each match is what lets the
    // loop get to the next one.
    for (size_t at = 0; (at = server.Output().find("FETCH ", at)) != std::string::npos; ++at) ++fetched;
    EXPECT_EQ(fetched, c.fetched) << server.Output();
    std::string log;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir.Path() / "Logs", ec))
      if (e.is_regular_file()) log += test::ReadLogFile(e.path().string());
    EXPECT_NE(log.find("Почтовый ящик <" + alias + ">: сервер сообщает о 2147483647 сообщениях"), std::string::npos);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    for (const auto& n : names) boxes.RejectMail(alias, n);
  }
  LogClose();
}

}  // namespace
}  // namespace fsrv
