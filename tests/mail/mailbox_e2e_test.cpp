// The running server with POP3 and IMAP4 mailboxes on a real Dovecot, driven
// by kernels over real TCP: list the boxes, check, read, accept into the
// store, reject; the server down; the automatic check announcing new mail.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/keyvalue.h"
#include "mail/uMailUtil.h"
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

const std::string kCheck("\x80\x03", 2), kInfo("\x80\x04", 2), kAccept("\x80\x05", 2), kReject("\x80\x06", 2);

class MailBoxGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    dovecot_ = std::make_unique<Dovecot>(
        dir_.Path(), std::vector<Dovecot::User>{{"popbox", "secret"}, {"imapbox", "secret"}, {"autobox", "secret"}});
    ASSERT_TRUE(dovecot_->Running()) << dovecot_->LogText();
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

  std::map<std::string, std::string> Command(TKernClient& kern, const std::string& prefix,
                                             std::initializer_list<std::string> items) {
    return ReplyItems(Ask(kern, Record(prefix, items), uint8_t(prefix[0]), uint8_t(prefix[1])));
  }
  std::map<std::string, std::string> Command(const std::string& prefix, std::initializer_list<std::string> items) {
    return Command(*kern_, prefix, items);
  }

  test::TempDir dir_;
  std::unique_ptr<Dovecot> dovecot_;
  std::unique_ptr<test::RunningServer> server_;
  std::unique_ptr<TKernClient> kern_;
};

TEST_F(MailBoxGateway, BoxesAreListedWithTheirSettings) {
  EXPECT_EQ(Text(Ask(*kern_, Record(std::string("\x80\x00", 2), {"UserData=7"}), 0x80, 0)),
            std::string("\x80\x00", 2) +
                Items({"Count=4", "List=pop,imap,auto,office", "alias=", "Error=0", "UserData=7"}));
  const std::string pop = std::to_string(dovecot_->Pop3Port()), imap = std::to_string(dovecot_->ImapPort());
  struct Case {
    std::string alias, expected;
  };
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
    EXPECT_EQ(reply.find("secret"), std::string::npos);
  }
  // A name that is no mailbox is asked of the mail aliases.
  EXPECT_EQ(Command(std::string("\x80\x01", 2), {"Alias=office"})["IsDynamicConnection"], "1");
}

TEST_F(MailBoxGateway, KernelsCheckReadAcceptAndRejectMail) {
  const std::string config = test::ReadFile(dir_.Slash() + "FileServer.ini");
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
    EXPECT_EQ(dovecot_->Count(user), 0u);
    const std::vector<std::string> uidls = ParseCommaText(check["List"]);
    ASSERT_EQ(uidls.size(), 2u);

    std::string voice, plain;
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
    const auto stored = [&](const std::string& item, const std::string& name) {
      const std::string v = accepted[item];
      EXPECT_EQ(v.substr(v.find('[')), "[" + name + "]") << item;
      std::string path;
      EXPECT_TRUE(store->FindMessageFile(uint32_t(std::stoul(v)), false, path)) << item;
      return test::ReadFile(path);
    };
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
    const After after[] = {{kAccept, voice, "13"}, {kReject, voice, "13"}, {kReject, plain, "0"},
                           {kReject, plain, "13"}, {kInfo, plain, "13"}};
    for (const auto& c : after) {
      auto r = Command(c.prefix, {a, "UIDL=" + c.uidl});
      EXPECT_EQ(r["Error"], c.error) << int(uint8_t(c.prefix[1])) << " " << c.uidl;
      EXPECT_EQ(r["UIDL"], c.uidl);
    }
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
  EXPECT_EQ(Text(Ask(*kern_, Record(kAccept, {"Alias=nobox", "UIDL=x"}), 0x80, 5)),
            kAccept + Items({"UIDL=", "FSID=0", "ATTACH_COUNT=0", "alias=nobox", "Error=10", "UserData="}));
  EXPECT_EQ(Command(kCheck, {"Alias=office"})["Error"], "10");
  EXPECT_NE(server_->Log().find("Ошибка при сохранении сообщения (Alias=nobox, Error=10):Алиас с указанным именем "
                                "не существует"),
            std::string::npos);
}

TEST_F(MailBoxGateway, ServerDownAnswers11AndListsHeldMail) {
  dovecot_->Deliver("popbox", test::PlainMail("held", "1"));
  auto check = Command(kCheck, {"Alias=pop"});
  ASSERT_EQ(check["Error"], "0") << server_->Log();
  ASSERT_EQ(check["Count"], "1");
  const std::string held = check["List"];
  dovecot_->Stop();
  check = Command(kCheck, {"Alias=pop"});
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

  const auto announced = [](TKernClient& k, const std::string& subject) {
    auto got = k.WaitFor(
        [&](const Bytes& b) {
          return b.size() > 2 && b[0] == 0x80 && b[1] == 4 && ReplyItems(b)["Subject"] == subject;
        },
        30s);
    return got ? ReplyItems(*got) : std::map<std::string, std::string>{};
  };
  std::string uidls[2];
  for (int n = 0; n < 2; ++n) {
    const std::string subject = "announced " + std::to_string(n);
    dovecot_->Deliver("autobox", test::PlainMail(subject, "text"));
    auto first = announced(*kern_, subject);
    auto other = announced(*second, subject);
    ASSERT_FALSE(first.empty()) << server_->Log();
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
  const auto list = ParseCommaText(check["List"]);
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), (std::set<std::string>{uidls[0], uidls[1]}));
}

}  // namespace
}  // namespace fsrv
