/*
 * Drives the mail commands by hand: a fixture writes an ini file, builds the alias list from it,
 * feeds raw command bytes to RunKernMailCommand or RunAdminSendMail and compares the captured
 * reply byte for byte. Request and reply are a short binary prefix followed by NUL-terminated
 * Name=value items, so Items() builds both sides. A test that needs aliases calls Configure again
 * before sending, since SetUp leaves none. The later tests skip the dispatcher, fill reply
 * messages directly and check how Build orders, escapes and, past the size limit, cuts them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "common/keyvalue.h"
#include "mail/mail_agent.h"
#include "mail/mail_commands.h"
#include "mail/mail_header.h"
#include "store/file_manager.h"
#include "tests/mail/mail_log.h"
#include "tests/support/temp_dir.h"

namespace fsrv {
namespace {

using test::TempDir;

// Ends each item with a NUL byte: Items({"a=1", "b"}) is six bytes long. The byte is added by
// count, because a "\0" literal would append nothing.
std::string Items(std::initializer_list<std::string> items) {
  std::string s;
  for (const auto& i : items) s += i + std::string(1, '\0');
  return s;
}

class MailCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(""); }

  void Configure(const std::string& sections) {
    // The agents were built on the file manager, so they go first. lists_.mail keeps a raw pointer
    // to the old list until the end of this method gives it the new one; no command may run in
    // between.
    agents_.reset();
    files_.reset();
    const std::string ini = dir_.Slash() + "FileServer.ini";
    test::WriteFile(ini, "[FILESERVER]\r\nRootDir=" + dir_.Slash() + "store\r\n" + sections);
    files_ = std::make_unique<TFileManager>(ini);
    agents_ = std::make_unique<TMailAgentList>(ini, *files_);
    lists_.mail = agents_.get();
  }

  // Runs a command on `payload` and returns the one reply it sent.
  std::string Run(bool admin, const std::string& payload) {
    std::string reply;
    int sent = 0;
    TReceivedCommand r;
    // r points into payload and its Send writes to locals of this method, so r is good only until
    // Run returns.
    r.Data = reinterpret_cast<const uint8_t*>(payload.data());
    r.Length = payload.size();
    r.Send = [&](const uint8_t* d, size_t n) {
      reply.assign(reinterpret_cast<const char*>(d), n);
      ++sent;
      return true;
    };
    if (admin) RunAdminSendMail(lists_, r);
    else RunKernMailCommand(lists_, r);
    EXPECT_EQ(sent, 1) << "every command is answered once";
    return reply;
  }
  std::string Kern(uint8_t sub, const std::string& items) {
    // The prefix is two bytes, 0x80 and the sub-command. Sub-command 0 is a NUL byte, so it is
    // added as a character and not through a C literal; the administrator's form has the single
    // byte 4.
    return Run(false, std::string("\x80", 1) + char(sub) + items);
  }
  std::string Admin(const std::string& items) { return Run(true, "\x04" + items); }

  TempDir dir_;
  test::MailLog log_;
  std::unique_ptr<TFileManager> files_;
  std::unique_ptr<TMailAgentList> agents_;
  TMailLists lists_;
};

// Four sections of which two count as aliases, office and "Main box". MailBoxAlias is another
// kind, and the lower-case mailalias is not recognised.
const char kOffice[] =
    "[MailAlias:office]\r\nIsDynamicConnection=0\r\nMailServerName=mail.example\r\nMailServerPort=2525\r\n"
    "UserName=robot\r\nPassword=s3cret\r\nUserTitle=Robot <robot@example.org>\r\nMailAgentName=FS\r\n"
    "[MailAlias:Main box]\r\nMailServerName=m2\r\n[MailBoxAlias:nope]\r\n[mailalias:lower]\r\n";

TEST_F(MailCommandTest, GetMailboxesListsAliasesInFileOrder) {
  Configure(kOffice);
  EXPECT_EQ(Kern(0, ""), std::string("\x80\x00", 2) +
                              Items({"Count=2", "List=office,\"Main box\"", "alias=", "Error=0", "UserData="}));
  // The last item may lack its terminator; the reply spells "alias" in lower case.
  EXPECT_EQ(Kern(0, std::string("Alias=\0UserData=7", 17)),
            std::string("\x80\x00", 2) +
                Items({"Count=2", "List=office,\"Main box\"", "alias=", "Error=0", "UserData=7"}));
  EXPECT_TRUE(log_.Has("MAIL \"get_mailboxes\" command: Alias=,UserData=7"));
}

// The first item called UserData in any letter case wins, so userdata=q beats a later UserData=x.
// If its value is empty, or there is none, USER_DATA is used: UserData= with USER_DATA=z gives z.
TEST_F(MailCommandTest, UserDataFallsBackToUSER_DATA) {
  struct Case {
    std::string items, userData;
  } cases[] = {{Items({"USER_DATA=abc"}), "abc"},
               {Items({"USER_DATA=abc", "UserData=x"}), "x"},
               {Items({"userdata=q", "UserData=x"}), "q"},
               {Items({"UserData=", "USER_DATA=z"}), "z"}};
  for (const auto& c : cases) {
    const std::string reply = Kern(0, c.items);
    EXPECT_NE(reply.find(Items({"UserData=" + c.userData})), std::string::npos) << c.items;
  }
}

TEST_F(MailCommandTest, MailboxInfoOfAnSmtpAliasNeverShowsThePassword) {
  Configure(kOffice);
  const std::string reply = Kern(1, Items({"Alias=OFFICE", "UserData=u"}));
  EXPECT_EQ(reply, std::string("\x80\x01", 2) + Items({"IsDynamicConnection=0", "Port=2525", "Host=mail.example",
                                                       "UserName=robot", "UserTitle=Robot <robot@example.org>",
                                                       "MailAgentName=FS", "alias=OFFICE", "Error=0",
                                                       "UserData=u"}));
  EXPECT_EQ(reply.find("s3cret"), std::string::npos);
  for (const auto& l : log_.Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(MailCommandTest, MailboxInfoOfAnUnknownNameAnswersTheServerFormWith10) {
  Configure(kOffice);
  EXPECT_EQ(Kern(1, Items({"Alias=nobody"})),
            std::string("\x80\x01", 2) + Items({"IsDynamicConnection=", "Port=", "Host=", "UserName=", "UserTitle=",
                                                "MailAgentName=", "alias=nobody", "Error=10", "UserData="}));
  EXPECT_TRUE(log_.Has("Ошибка при получении детальной информации о SMTP сервере (Alias=nobody, Error=10):"
                       "Алиас с указанным именем не существует"));
  // A lower-case section prefix does not make an alias.
  EXPECT_NE(Kern(1, Items({"Alias=lower"})).find(Items({"Error=10"})), std::string::npos);
}

TEST_F(MailCommandTest, SendThatDoesNotDecodeAnswers9AndSendsNothing) {
  Configure(kOffice);
  // A good entry is a number, an equals sign and a short name such as wav, with commas between
  // entries. The list breaks each part in turn: a number with a letter in it or too big for 32
  // bits, a missing part, a trailing comma, or a dot, slash, colon or backslash in the name.
  const std::string bad[] = {"12x=wav", "1234=wav,", "=wav", "wav", "1=../x", "1=a/b", "1=c:x", "1=a.b",
                             "99999999999=wav", "1=w\\v"};
  for (const auto& value : bad) {
    const std::string reply = Kern(2, Items({"Alias=office", "To=a@b", "Attachments=" + value}));
    EXPECT_EQ(reply, std::string("\x80\x02", 2) +
                         Items({"AttachmentsSize=0", "alias=office", "Error=9", "UserData="}))
        << value;
  }
  EXPECT_TRUE(log_.Contains("Error decoding command MAIL \"send\":"));
  // A charset name that could break out of its header is refused the same way.
  EXPECT_NE(Kern(2, Items({"Alias=office", "Charset=koi8-r\r\nBcc: x@y"})).find(Items({"Error=9"})),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "Mail"));
}

TEST_F(MailCommandTest, SendThroughAnUnknownAliasAnswers10) {
  Configure(kOffice);
  EXPECT_EQ(Kern(2, Items({"Alias=nobody", "UserData=1"})),
            std::string("\x80\x02", 2) + Items({"AttachmentsSize=0", "alias=nobody", "Error=10", "UserData=1"}));
  EXPECT_TRUE(log_.Has("Ошибка при отсылке сообшения на почтовый сервер (Alias=nobody, Error=10):"
                       "Алиас с указанным именем не существует"));
}

TEST_F(MailCommandTest, SendWithAMissingAttachmentAnswers3WithoutConnecting) {
  // The server named here does not exist: result 3 shows no connection was tried.
  Configure(kOffice);
  // 77=wav decodes, unlike the values above, but nothing is stored under 77, so the send stops
  // with 3.
  EXPECT_EQ(Kern(2, Items({"Alias=office", "To=a@b", "Attachments=77=wav"})),
            std::string("\x80\x02", 2) + Items({"AttachmentsSize=0", "alias=office", "Error=3", "UserData="}));
}

TEST_F(MailCommandTest, AdministratorSendReplies4AndTheResult) {
  Configure(kOffice);
  // Here the second reply byte is the result, 0x0A for 10 and 0x09 for 9, where the other replies
  // carry the sub-command. The same number is repeated in the Error item.
  EXPECT_EQ(Admin(Items({"Alias=nobody", "USER_DATA=9"})),
            std::string("\x04\x0A", 2) + Items({"AttachmentsSize=0", "alias=nobody", "Error=10", "UserData=9"}));
  EXPECT_TRUE(log_.Has("ADMIN \"cmSendMail\" command: Alias=nobody,USER_DATA=9"));
  EXPECT_EQ(Admin(Items({"Attachments=x"})),
            std::string("\x04\x09", 2) + Items({"AttachmentsSize=0", "alias=", "Error=9", "UserData="}));
}

TEST_F(MailCommandTest, NoMailGatewayAnswers10) {
  // A null list is allowed: a send then answers as for an unknown alias, while the list command
  // succeeds with no names.
  lists_.mail = nullptr;
  EXPECT_NE(Kern(2, Items({"Alias=office"})).find(Items({"Error=10"})), std::string::npos);
  EXPECT_EQ(Kern(0, ""), std::string("\x80\x00", 2) + Items({"Count=0", "List=", "alias=", "Error=0", "UserData="}));
}

TEST_F(MailCommandTest, RecordsOutsideTheTableAreNotAnswered) {
  struct Case {
    std::string record, line;
  } cases[] = {{std::string("\x80\x07", 2) + Items({"Alias=a"}), "Неизвестная команда подсистемы MAIL: 7h"},
               {std::string("\x80\x80", 2), "Неизвестная команда подсистемы MAIL: 80h"},
               {std::string("\x80", 1), ""},
               {"", ""}};
  for (const auto& c : cases) {
    // Run() cannot serve here because it expects one reply; these records must get none, and a
    // null return besides. Unknown sub-commands are logged in hex, with 0x80 read as an unsigned
    // byte. A record too short to hold a sub-command has no log line to look for.
    int sent = 0;
    TReceivedCommand r;
    r.Data = reinterpret_cast<const uint8_t*>(c.record.data());
    r.Length = c.record.size();
    r.Send = [&](const uint8_t*, size_t) { return ++sent, true; };
    EXPECT_EQ(RunKernMailCommand(lists_, r), nullptr);
    EXPECT_EQ(sent, 0);
    if (!c.line.empty()) {
      EXPECT_TRUE(log_.Has(c.line)) << c.line;
    }
  }
  // Nor is an unknown sub-command logged as a command.
  EXPECT_FALSE(log_.Contains("command: Alias=a"));
}

TEST(MailReplies, MailboxSideReplyPayloads) {
  TKernMailInfoMessage info;
  info.UIDL = "u1";
  info.From = "a@b";
  info.To = "c@d";
  info.ContentType = "multipart/mixed";
  info.Date = "14.12.2026 8:00:00";
  info.Body = "line1\r\nline2";
  // Control characters come out as a backslash, 0x and two hex digits, so the tab turns into \0x09
  // and the CR LF of Body into \0x0D\0x0A. Of the HTML part only the type is sent, with a fixed
  // sentence for its text.
  info.AddTextPart("text/plain", "t\tx");
  info.AddTextPart(" TEXT/HTML ", "<b>x</b>");
  info.AttachmentNames = {"a.wav", "b c.tif"};
  info.Alias = "box";
  EXPECT_EQ(info.Build(),
            std::string("\x80\x04", 2) +
                Items({"UIDL=u1", "From=a@b", "To=c@d", "Date=14.12.2026 8:00:00", "MailContentType=multipart/mixed",
                       "Body=line1\\0x0D\\0x0Aline2", "TextPartCount=2", "TextPartType1=text/plain",
                       "TextPartBody1=t\\0x09x", "TextPartType2= TEXT/HTML ",
                       "TextPartBody2=It is impossible to present in plain text", "AttachmentCount=2",
                       "AttachmentNames=a.wav|\"b c.tif\"", "alias=box", "Error=0", "UserData="}));
  // Parts count from 1, so with two of them 3 is out of range. The stored text keeps its real tab:
  // escaping happens in the built payload only.
  EXPECT_THROW(info.TextPart(3), Exception);
  EXPECT_EQ(info.TextPart(1).Text, "t\tx");

  TKernAcceptMailMessage accept;
  accept.UIDL = "u2";
  accept.FSID = 42;
  // Each pair is a name and its number, and comes out turned round: {"a.wav", 43} gives
  // ATTACH_FSID_1=43[a.wav].
  accept.StoredAttachments = {{"a.wav", 43}, {"b.tif", 44}};
  accept.Result = 0;
  EXPECT_EQ(accept.Build(), std::string("\x80\x05", 2) +
                                Items({"UIDL=u2", "FSID=42", "ATTACH_COUNT=2", "ATTACH_FSID_1=43[a.wav]",
                                       "ATTACH_FSID_2=44[b.tif]", "alias=", "Error=0", "UserData="}));

  TKernMailBoxInfoMessage box;
  box.BoxType = "imap";
  box.Port = "143";
  box.MailBoxName = "INBOX";
  box.CheckTimeOut = "60";
  EXPECT_EQ(box.Build(), std::string("\x80\x01", 2) + Items({"BoxType=imap", "Port=143", "Host=", "UserName=",
                                                             "MailBoxName=INBOX", "CheckTimeOut=60", "alias=",
                                                             "Error=0", "UserData="}));
  // Build works from the fields as they stand at each call, so the object can be changed and built
  // again. POP3 drops the MailBoxName item, which IMAP shows.
  box.BoxType = "POP3";
  EXPECT_EQ(box.Build().find("MailBoxName"), std::string::npos);

  TKernMailListMessage list;
  list.Names = {"u1", "u2"};
  list.Result = 11;
  EXPECT_EQ(list.Build(),
            std::string("\x80\x03", 2) + Items({"Count=2", "List=u1,u2", "alias=", "Error=11", "UserData="}));
}

// The items of a reply payload after its prefix.
std::vector<std::string> PayloadItems(const std::string& payload, size_t prefix = 2) {
  std::vector<std::string> items;
  for (size_t pos = prefix; pos < payload.size();) {
    const size_t end = payload.find('\0', pos);
    items.push_back(payload.substr(pos, end - pos));
    pos = end + 1;
  }
  return items;
}

// A reply over the transport's record limit is cut to fit and says so,
// rather than being refused by the transport and lost.
TEST(MailReplies, RepliesOverARecordAreCutToFit) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<TMailMessage>()> make;
    std::vector<std::string> expected;  // items (those not cut) in order; "*" matches any one
  };
  // Each six-byte line grows to 14 once its CR LF is escaped, so 100002 bytes of body would become
  // 233338. The limit has to be held against the escaped size.
  const std::string lines = [] {
    std::string s;
    while (s.size() < 100000) s += "line\r\n";
    return s;
  }();
  const Case cases[] = {
      {"body of escaped line ends",
       [&] {
         auto m = std::make_unique<TKernMailInfoMessage>();
         m->UIDL = "u";
         m->Subject = "s";
         m->Body = lines;
         return m;
       },
       {"UIDL=u", "From=", "To=", "Subject=s", "Date=", "MailContentType=", "*", "TextPartCount=0",
        "AttachmentCount=0", "AttachmentNames=", "Truncated=1", "alias=", "Error=0", "UserData="}},
      {"a text part and a long subject",
       [&] {
         auto m = std::make_unique<TKernMailInfoMessage>();
         m->Subject = std::string(70000, 's');
         m->AddTextPart("text/plain", std::string(50000, 't'));
         return m;
       },
       {"UIDL=", "From=", "To=", "*", "Date=", "MailContentType=", "TextPartCount=1", "TextPartType1=text/plain", "*",
        "AttachmentCount=0", "AttachmentNames=", "Truncated=1", "alias=", "Error=0", "UserData="}},
      {"thousands of text parts and names",
       [&] {
         auto m = std::make_unique<TKernMailInfoMessage>();
         // Entries here are dropped whole rather than shortened. How many remain is not fixed by
         // the test, so expected is left empty and the counts are checked against the items.
         for (int i = 0; i < 3000; ++i) m->AddTextPart("text/plain", "x");
         m->AttachmentNames.assign(3000, "name.wav");
         return m;
       },
       {}},
      {"a list of held mails",
       [&] {
         auto m = std::make_unique<TKernMailListMessage>();
         for (int i = 0; i < 5000; ++i) m->Names.push_back("141226153045123-" + std::to_string(1000 + i));
         return m;
       },
       {"*", "*", "Truncated=1", "alias=", "Error=0", "UserData="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew in each pass, so the log line of an earlier message cannot satisfy the check
    // below.
    test::MailLog log;
    const auto reply = c.make();
    const std::string& payload = reply->Build();
    EXPECT_LE(payload.size(), kMaxReplyPayload);
    const auto items = PayloadItems(payload);
    EXPECT_TRUE(log.Contains("не умещается в запись: ")) << c.what;
    if (c.expected.empty()) {
      // Counts follow what is listed.
      const TKeyValueList list(items);
      const int parts = std::stoi(list.Value("TextPartCount"));
      EXPECT_GT(parts, 500);
      EXPECT_EQ(list.Value("TextPartType" + std::to_string(parts)), "text/plain");
      // The item after the last counted one must be absent, so the count is neither too high nor
      // too low.
      EXPECT_EQ(list.IndexOfName("TextPartType" + std::to_string(parts + 1)), -1);
      const std::string names = list.Value("AttachmentNames");
      // Names are joined by bars, so there is one more name than bars; an empty value means none,
      // not one.
      EXPECT_EQ(std::to_string(names.empty() ? 0 : std::count(names.begin(), names.end(), '|') + 1),
                list.Value("AttachmentCount"));
      EXPECT_EQ(list.Value("Truncated"), "1");
      continue;
    }
    EXPECT_GT(payload.size(), kMaxReplyPayload - 2000);  // cut, not emptied
    ASSERT_EQ(items.size(), c.expected.size());
    for (size_t i = 0; i < items.size(); ++i)
      if (c.expected[i] != "*") {
        EXPECT_EQ(items[i], c.expected[i]) << i;
      }
  }
  // The list says how many it lists.
  TKernMailListMessage list;
  // Each name has 20 characters, 21 with its comma, so all 5000 would need 104999 bytes and some
  // have to be left out.
  for (int i = 0; i < 5000; ++i) list.Names.push_back("141226153045123-" + std::to_string(1000 + i));
  const auto items = PayloadItems(list.Build());
  const size_t listed = SplitCommaText(items[1].substr(5)).size();
  EXPECT_EQ(items[0], "Count=" + std::to_string(listed));
  EXPECT_LT(listed, 5000u);
  EXPECT_GT(listed, 3000u);
}

}  // namespace
}  // namespace fsrv
