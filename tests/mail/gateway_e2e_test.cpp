// The running server with a mail alias, driven over real TCP: a kernel lists
// aliases, asks an alias's settings and sends mail with voice and fax
// attachments; the administrator sends mail too. The mail arrives at a real
// SMTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/mail/received_mail.h"
#include "tests/mail/running_server.h"
#include "tests/support/mail_servers.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Ask;
using test::Bytes;
using test::Items;
using test::Record;
using test::Text;

class MailGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    smtp_ = std::make_unique<test::SmtpServer>(dir_.Path() / "smtp");
    server_ = std::make_unique<test::RunningServer>(
        dir_, "[MailAlias:office]\r\nIsDynamicConnection=0\r\nMailServerName=127.0.0.1\r\n"
              "MailServerPort=" + std::to_string(smtp_->Port()) +
                  "\r\nUserTitle=Server <fs@example.org>\r\nMailAgentName=FS\r\nPassword=hidden\r\nTLS=none\r\n"
                  "TimeOut=10\r\n");
    ASSERT_TRUE(server_->Running()) << server_->Output();
  }
  // Writes a stored message through a store over the same folder.
  void Store(uint32_t id, const std::string& bytes) {
    std::string path;
    server_->Store()->FindMessageFile(id, true, path);
    test::WriteFile(path, bytes);
  }
  std::string Log() const { return server_->Log(); }

  test::TempDir dir_;
  std::unique_ptr<test::SmtpServer> smtp_;
  std::unique_ptr<test::RunningServer> server_;
};

TEST_F(MailGateway, KernelsAndTheAdministratorSendMail) {
  std::unique_ptr<TKernClient> client = server_->ConnectKernel();
  ASSERT_TRUE(client) << server_->Output() << Log();
  TKernClient& kern = *client;
  EXPECT_EQ(Text(Ask(kern, Record(std::string("\x80\x00", 2), {"UserData=7"}), 0x80, 0)),
            std::string("\x80\x00", 2) + Items({"Count=1", "List=office", "alias=", "Error=0", "UserData=7"}));
  const std::string info = Text(Ask(kern, Record(std::string("\x80\x01", 2), {"Alias=office"}), 0x80, 1));
  EXPECT_EQ(info, std::string("\x80\x01", 2) + Items({"IsDynamicConnection=0", "Port=" + std::to_string(smtp_->Port()),
                                                      "Host=127.0.0.1", "UserName=", "UserTitle=Server <fs@example.org>",
                                                      "MailAgentName=FS", "alias=office", "Error=0", "UserData="}));
  EXPECT_EQ(info.find("hidden"), std::string::npos);
  // Answered 0, and logged as no error.
  EXPECT_EQ(Log().find("(Alias=office, Error=10)"), std::string::npos) << Log();

  Store(1001, std::string(8000, '\xD5'));
  Store(1002, std::string("II*\0fax page", 12));
  const std::string sent = Text(Ask(kern, Record(std::string("\x80\x02", 2),
                                                 {"Alias=office", "To=bob@example.org", "Subject=Голосовое сообщение",
                                                  "Body=Во вложении", "Attachments=1001=wav,1002=tif", "UserData=k"}),
                                    0x80, 2));
  const int64_t size = 8000 + 58 + 12;
  EXPECT_EQ(sent, std::string("\x80\x02", 2) + Items({"AttachmentsSize=" + std::to_string(size), "alias=office",
                                                      "Error=0", "UserData=k"}));
  ASSERT_TRUE(smtp_->WaitMessages("bob", 1));
  const test::ReceivedMail mail(smtp_->Messages("bob")[0]);
  ASSERT_EQ(mail.Parts().size(), 3u);
  EXPECT_EQ(mail.Parts()[1].FileName, "1001.wav");  // its identifier, not the store's 001.fsf
  EXPECT_EQ(mail.Parts()[1].MimeType, "audio/x-wav");
  EXPECT_EQ(mail.Parts()[2].Bytes, std::string("II*\0fax page", 12));
  EXPECT_EQ(mail.Parts()[2].MimeType, "image/tiff");
  // The attachments were made in memory: no copy of a message is left in
  // the program folder, nor was one made there.
  EXPECT_FALSE(fs::exists(dir_.Path() / "Mail"));

  // A sub-command outside the table is logged and not answered.
  EXPECT_TRUE(kern.Send(Record(std::string("\x80\x07", 2), {})));
  EXPECT_TRUE(test::WaitUntil([&] { return Log().find("Неизвестная команда подсистемы MAIL: 7h") != std::string::npos; }));

  // The administrator's send-mail goes out the same way.
  TKernClient admin("127.0.0.1", server_->ControlPort());
  EXPECT_EQ(Text(Ask(admin, Record("\x04", {"Alias=office", "To=carol@example.org", "Attachments=1002=tif",
                                             "USER_DATA=a"}), 4)),
            std::string("\x04\x00", 2) + Items({"AttachmentsSize=12", "alias=office", "Error=0", "UserData=a"}));
  EXPECT_EQ(Text(Ask(admin, Record("\x04", {"Alias=nowhere"}), 4)),
            std::string("\x04\x0A", 2) + Items({"AttachmentsSize=0", "alias=nowhere", "Error=10", "UserData="}));
  ASSERT_TRUE(smtp_->WaitMessages("carol", 1));
  // Both mails went over the one kept connection.
  EXPECT_EQ(smtp_->Connections(), 1u);
  EXPECT_EQ(Log().find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace fsrv
