// kernclient as an integrator tries the gateways with it: mail sent through
// a real SMTP server, held mail on a real POP3 server listed, read, accepted
// and rejected, an HTTP request from curl announced and answered, an ICQ
// message built; every reply printed as its KEY=VALUE lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/mail/running_server.h"
#include "tests/mail/test_mails.h"
#include "tests/support/dovecot.h"
#include "tests/support/mail_servers.h"
#include "tests/tools/tool_run.h"

namespace fsrv {
namespace {

using namespace std::chrono_literals;
using test::RunTool;
using test::TToolRun;
using test::Utf8;

// The value of the first "  KEY=" line of the tool's output after `from`.
std::string Item(const std::string& output, const std::string& key, size_t from = 0) {
  // A hit needs the newline and two spaces, so a KEY that is merely the tail of a longer name is
  // not taken, nor is one on the very first line of the output.
  const size_t at = output.find("\n  " + key + "=", from);
  // A missing key gives an empty string, and so does from == npos. Callers can therefore pass the
  // result of a find() straight in: if that marker is absent, the comparison with the expected
  // value fails instead of reading some other block.
  if (at == std::string::npos) return {};
  // The 4 is the newline, two spaces and the equals sign. For "List" found at position 100 the
  // value begins at 108. If no newline follows, the count is huge and substr takes the rest of the
  // output.
  const size_t begin = at + 4 + key.size();
  return output.substr(begin, output.find('\n', begin) - begin);
}

// Each test gets a fresh fixture: an SMTP server, a POP3 server with the one user popbox, and a
// server whose configuration points at both. Kern speaks to its kernel port and Admin to its
// control and data ports, so what one tool caused can be checked with the other.
class KernClientTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both mail servers start before the configuration is written, because their port numbers go
    // into it. A failed ASSERT in SetUp makes gtest skip the test body, so no test runs against a
    // half-built set.
    smtp_ = std::make_unique<test::SmtpServer>(dir_.Path() / "smtp");
    dovecot_ = std::make_unique<test::Dovecot>(dir_.Path(), std::vector<test::Dovecot::User>{{"popbox", "secret"}});
    ASSERT_TRUE(dovecot_->Running()) << dovecot_->LogText();
    // The port is chosen here, not read back from the server, since it has to stand in the
    // [HTTPServerAlias:web] section and later in the URL given to curl.
    web_ = test::FreePort();
    server_ = std::make_unique<test::RunningServer>(
        dir_, "[MailAlias:office]\r\nIsDynamicConnection=0\r\nMailServerName=127.0.0.1\r\nMailServerPort=" +
                  std::to_string(smtp_->Port()) +
                  "\r\nUserTitle=Server <fs@example.org>\r\nTLS=none\r\nTimeOut=10\r\n"
                  "[BoxAlias:pop]\r\nBoxType=POP3\r\nTLS=none\r\nBoxServerName=127.0.0.1\r\nBoxServerPort=" +
                  std::to_string(dovecot_->Pop3Port()) +
                  "\r\nUserName=popbox\r\nPassword=secret\r\nCheckTimeOut=0\r\n"
                  "[HTTPServerAlias:web]\r\nPort=" + std::to_string(web_) + "\r\nRequest.1=Msg=%Msg%\r\n"
                  "[ICQAlias:Default]\r\nUIN=0\r\n");
    ASSERT_TRUE(server_->Running()) << server_->Output();
    // Running() comes true a moment before the points open, so the three ports the tools connect
    // to are tried until each accepts. Without this the first Kern or Admin could be refused a
    // connection.
    ASSERT_TRUE(test::WaitAccepting(server_->KernPort()) && test::WaitAccepting(server_->ControlPort()) &&
                test::WaitAccepting(server_->DataPort()));
  }
  // The part of the command line common to every kernclient call: the -w wait in milliseconds, the
  // host and the kernel port. The command has to come after these.
  std::vector<std::string> Head(int waitMs) const {
    return {"-w", std::to_string(waitMs), "127.0.0.1", std::to_string(server_->KernPort())};
  }
  TToolRun Kern(std::vector<std::string> args, int waitMs = 700) {
    std::vector<std::string> all = Head(waitMs);
    all.insert(all.end(), args.begin(), args.end());
    return RunTool("kernclient", all);
  }
  // The connection options go in front of the sub-command; args is taken by value, so the
  // insertion stays local. Admin({"info", "5"}) ends in the words info 5.
  TToolRun Admin(std::vector<std::string> args) {
    args.insert(args.begin(), {"--quiet", "--control-port", std::to_string(server_->ControlPort()), "--data-port",
                               std::to_string(server_->DataPort())});
    return RunTool("fsadmin", args);
  }

  // Declared first and so destroyed last: the servers below work in this directory and must be
  // gone before it is. In the same way server_ goes before the mail servers it is configured with.
  test::TempDir dir_;
  std::unique_ptr<test::SmtpServer> smtp_;
  std::unique_ptr<test::Dovecot> dovecot_;
  std::unique_ptr<test::RunningServer> server_;
  int web_ = 0;
};

// The steps build on each other: the identifiers come from the listing, the first mail is accepted
// and looked up in the server, the second is rejected and then asked for again.
TEST_F(KernClientTool, MailSentAndHeldMailListedReadAcceptedRejected) {
  const TToolRun aliases = Kern({"mail", "aliases", "UserData=7"});
  EXPECT_EQ(aliases.Exit, 0) << aliases.Output;
  // Request and reply are matched as one string, so the test also fixes that UserData is printed
  // under the request and that the reply's header follows it directly.
  EXPECT_NE(aliases.Output.find("-> MAIL 0 get_aliases\n  UserData=7\n<- MAIL 0 get_aliases\n"), std::string::npos)
      << aliases.Output;
  // The order is not that of the configuration, where office stands before pop. The web and ICQ
  // aliases must not show up among the mail ones.
  EXPECT_EQ(Item(aliases.Output, "List"), "pop,office") << aliases.Output;
  EXPECT_EQ(aliases.Output.find("80 00"), std::string::npos) << "hex only on request\n" << aliases.Output;

  const TToolRun sent = Kern({"mail", "send", "Alias=office", "To=bob@example.org", "Subject=Hi", "Body=Hello"});
  EXPECT_EQ(sent.Exit, 0) << sent.Output;
  // The search starts at the reply's header, so an Error item printed earlier cannot pass for the
  // answer.
  EXPECT_EQ(Item(sent.Output, "Error", sent.Output.find("<- MAIL 2 send")), "0") << sent.Output;
  // Error=0 is what the gateway replies; the message arriving in bob's mailbox shows that it
  // really went out.
  ASSERT_TRUE(smtp_->WaitMessages("bob", 1));

  // No section defines the alias nowhere, so the reply carries a non-zero Error, and the tool
  // turns that into exit code 1.
  const TToolRun refused = Kern({"mail", "send", "Alias=nowhere", "To=bob@example.org"});
  EXPECT_EQ(refused.Exit, 1) << refused.Output;
  EXPECT_EQ(Item(refused.Output, "Error"), "10") << refused.Output;

  dovecot_->Deliver("popbox", test::PlainMail("first", "one"));
  dovecot_->Deliver("popbox", test::PlainMail("second", "two"));
  // The longer wait leaves time for the POP3 mailbox to be checked before the tool gives up on a
  // reply.
  const TToolRun list = Kern({"mail", "list", "Alias=pop"}, 2000);
  EXPECT_EQ(list.Exit, 0) << list.Output;
  EXPECT_NE(list.Output.find("<- MAIL 3 check_new_msg\n"), std::string::npos) << list.Output;
  // Fatal on purpose: the split below relies on exactly two identifiers.
  ASSERT_EQ(Item(list.Output, "Count"), "2") << list.Output;
  const std::string uidls = Item(list.Output, "List");
  // With "a,b" first becomes "a" and second "b". Without a comma both would be the whole string,
  // because npos + 1 is 0.
  const std::string first = uidls.substr(0, uidls.find(',')), second = uidls.substr(uidls.find(',') + 1);

  // Which is which is for the server to say.
  const TToolRun info = Kern({"mail", "info", "Alias=pop", "UIDL=" + first});
  EXPECT_EQ(info.Exit, 0) << info.Output;
  const std::string subject = Item(info.Output, "Subject");
  EXPECT_TRUE(subject == "first" || subject == "second") << info.Output;

  const TToolRun accepted = Kern({"mail", "accept", "Alias=pop", "UIDL=" + first});
  EXPECT_EQ(accepted.Exit, 0) << accepted.Output;
  // The identifier the accepted mail got in the server. It is then looked up with fsadmin over the
  // other ports, which shows that the mail was stored and not just reported.
  const std::string fsid = Item(accepted.Output, "FSID");
  ASSERT_FALSE(fsid.empty()) << accepted.Output;
  const TToolRun kind = Admin({"info", fsid});
  EXPECT_NE(kind.Output.find(", mail\n"), std::string::npos) << kind.Output;

  const TToolRun rejected = Kern({"mail", "reject", "Alias=pop", "UIDL=" + second});
  EXPECT_EQ(rejected.Exit, 0) << rejected.Output;
  EXPECT_EQ(Item(rejected.Output, "UIDL"), second) << rejected.Output;
  // A second verdict on the same mail shows that the rejection took effect: it can no longer be
  // accepted, and the reply says so with Error 13 and exit code 1.
  const TToolRun again = Kern({"mail", "accept", "Alias=pop", "UIDL=" + second});
  EXPECT_EQ(again.Exit, 1) << again.Output;
  EXPECT_EQ(Item(again.Output, "Error"), "13") << again.Output;
}

// A listening kernel sees the request; another answers it with a text typed
// in UTF-8, which the caller gets in the server's code page.
TEST_F(KernClientTool, HeldHttpRequestAnnouncedAndAnswered) {
  // One row per verdict: the sub-command, the HTTP status curl must receive for it, and the header
  // under which the kernel's announcement of the verdict is printed.
  struct Case {
    const char* command;
    const char* status;
    const char* announcement;
  } cases[] = {{"accept", "200", "<- HTTP 5 accept / accepted\n"}, {"reject", "403", "<- HTTP 6 reject / rejected\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The lambda is called on the spot, just to append the command to the common arguments. Its 30
    // s wait outlasts the steps expected to follow, so the listener is still there when the
    // request comes.
    test::ChildProcess listen(std::string(FS_BIN_DIR) + "/kernclient", [&] {
      auto a = Head(30000);
      a.push_back("listen");
      return a;
    }());
    // curl may start only after this line, or the request could be announced before anybody
    // listens.
    ASSERT_TRUE(listen.WaitFor("listening\n", 10s)) << listen.Output();
    // The caller's UTF-8 reaches the kernel as sent and is shown as it is.
    test::ChildProcess curl("/usr/bin/curl", {"-s", "-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(web_) +
                                                                                "/?Msg=%D0%B2%D0%BE%D0%BF%D1%80%D0%BE%D1%81"});
    // curl now hangs on its open request. The UIDL printed here is the handle by which another
    // connection can answer it.
    ASSERT_TRUE(listen.WaitFor("  UIDL=", 20s)) << listen.Output();
    listen.WaitFor("\n", 1s);
    const std::string heard = listen.Output();
    EXPECT_NE(heard.find("<- HTTP 4 get_msg_info / new request\n"), std::string::npos) << heard;
    EXPECT_EQ(Item(heard, "Msg"), Utf8(u8"вопрос")) << heard;
    const std::string uidl = Item(heard, "UIDL");

    // The answer comes from a second kernclient with a connection of its own; the request is named
    // by its UIDL alone.
    const TToolRun answer = Kern({"http", c.command, "UIDL=" + uidl, Utf8(u8"Msg=Ответ")}, 1500);
    EXPECT_EQ(answer.Exit, 0) << answer.Output;
    // The answer's text is also an argument of the command, so Msg is read from the announcement
    // onwards and not from an echo of the request.
    const size_t note = answer.Output.find(c.announcement);
    ASSERT_NE(note, std::string::npos) << answer.Output;
    EXPECT_EQ(Item(answer.Output, "Msg", note), Utf8(u8"Ответ")) << answer.Output;

    // curl ends by itself once the held request is answered; -1 would mean it was still waiting
    // after 20 s.
    ASSERT_NE(curl.Wait(20s), -1);
    // The -w format makes curl add a newline and the status after the body. The body has one byte
    // per letter here, five for this word, where the tool was given ten in UTF-8.
    EXPECT_EQ(curl.Output(), std::string("Ответ") + "\n" + c.status);  // the literal is Windows-1251
    // An accepted request is also kept in the server: the announcement names its FSID, and fsadmin
    // must know that as an HTTP exchange.
    if (std::string(c.command) == "accept") {
      const std::string fsid = Item(answer.Output, "FSID", note);
      ASSERT_FALSE(fsid.empty()) << answer.Output;
      EXPECT_NE(Admin({"info", fsid}).Output.find(", HTTP exchange\n"), std::string::npos);
    }
  }
}

TEST_F(KernClientTool, IcqMessageBuiltInTheServersCodePage) {
  const TToolRun sent = Kern({"--hex", "icq", "send", "Alias=Default", "To=3001", Utf8(u8"Msg=Привет")});
  // Never logged in (UIN 0): the gateway refuses, the tool says so.
  EXPECT_EQ(sent.Exit, 1) << sent.Output;
  // With --hex the bytes sent are printed as well. The items travel as text closed by a zero byte:
  // 41 6C 69 61 73 3D is "Alias=", and Default follows up to the 00.
  EXPECT_NE(sent.Output.find("-> 83 02 41 6C 69 61 73 3D 44 65 66 61 75 6C 74 00 "), std::string::npos) << sent.Output;
  // The message was typed in UTF-8 but leaves in Windows-1251, one byte per letter: П is CF, р is
  // F0. Sending the typed bytes unchanged would double the length and fail here.
  EXPECT_NE(sent.Output.find("4D 73 67 3D CF F0 E8 E2 E5 F2 00 | ICQ 2 send\n"), std::string::npos) << sent.Output;
  // The readable form is turned back into UTF-8 for the terminal, so the user sees what was typed
  // and not the bytes on the wire.
  EXPECT_NE(sent.Output.find("\n  Msg=" + Utf8(u8"Привет") + "\n"), std::string::npos) << sent.Output;
  // The search begins at the request's own block, so the Error found is one printed after the
  // message went out.
  EXPECT_EQ(Item(sent.Output, "Error", sent.Output.find("| ICQ 2 send\n  Alias")), "8") << sent.Output;
}

// Plays and recordings on the simulated driver at real speed: the tool waits
// for their end however long it takes, and Ctrl+C stops what it started.
class KernClientVoice : public ::testing::Test {
 protected:
  // The driver, its settings and the resources 1 and 2 used by the commands must be in place
  // before the server starts, as its configuration names the driver to load. Speed=1 keeps real
  // time, on which the test's time limits depend.
  void SetUp() override {
    const std::filesystem::path bin = FS_BIN_DIR;
    std::filesystem::copy_file(bin / "SimDriver.so", dir_.Path() / "SimDriver.so");
    test::WriteFile(dir_.Slash() + "SimDriver.ini", "[Driver]\r\nSpeed=1\r\nEventDelay=0\r\n[Resources]\r\n1=1\r\n2=1\r\n");
    server_ = std::make_unique<test::RunningServer>(dir_, "[DLL]\r\n0=SimDriver.so\r\n");
    ASSERT_TRUE(server_->Running()) << server_->Output();
    ASSERT_TRUE(test::WaitAccepting(server_->KernPort()));
  }
  // Makes a voice message by writing its file directly, at the path the store gives for the
  // identifier. At 8000 bytes a second, 24000 bytes play for 3 s.
  void Put(uint32_t id, size_t bytes) {
    std::string path;
    server_->Store()->FindMessageFile(id, true, path);
    test::WriteFile(path, std::string(bytes, '\xD5'));
  }
  std::vector<std::string> Args(std::vector<std::string> command, std::vector<std::string> all = {}) const {
    all.insert(all.end(), {"127.0.0.1", std::to_string(server_->KernPort())});
    all.insert(all.end(), command.begin(), command.end());
    return all;
  }

  test::TempDir dir_;
  std::unique_ptr<test::RunningServer> server_;
};

TEST_F(KernClientVoice, PlayAndRecordWaitForTheirEndOrAreStoppedByCtrlC) {
  Put(5, 24000);   // 3 s, more than the default quiet time
  Put(6, 160000);  // 20 s
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::chrono::milliseconds interruptAfter;  // 0: not interrupted
    // Text the tool must print, which tells a natural end, a stop and a timeout apart. atLeast is
    // the shortest run that fits it: 2800 ms for the 3 s message leaves a little slack.
    std::string says;
    std::chrono::milliseconds atLeast;
    std::vector<std::string> options;
  } cases[] = {
      {"play longer than the default wait", {"play", "1", "0", "5"}, 0ms, "play ended with status 0\n", 2800ms, {}},
      {"play stopped", {"play", "1", "0", "6"}, 800ms, "play stopped before its end\n", 800ms, {}},
      {"recording stopped", {"record", "2"}, 1500ms, "recording ended with status 0, message ", 1500ms, {}},
      {"left after an explicit wait", {"record", "2"}, 0ms, "no result within 300 ms: leaving", 300ms, {"-w", "300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the process starts, so its start-up counts too; the lower limits hold all the
    // more, and the upper one has to leave room for it.
    const auto start = std::chrono::steady_clock::now();
    test::ChildProcess tool(std::string(FS_BIN_DIR) + "/kernclient", Args(c.command, c.options));
    // The interrupt must not come before the command is sent, or there would be nothing to stop
    // yet.
    ASSERT_TRUE(tool.WaitFor("-> cm", 10s)) << tool.Output();
    if (c.interruptAfter.count()) {
      std::this_thread::sleep_for(c.interruptAfter);
      tool.Signal(SIGINT);
    }
    const int status = tool.Wait(30s);
    const auto took = std::chrono::steady_clock::now() - start;
    // Ctrl+C must be handled by the tool: a process killed by SIGINT has not exited, and neither
    // has one still running after the wait, for which the status is -1.
    ASSERT_TRUE(WIFEXITED(status)) << tool.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << tool.Output();
    const std::string out = tool.Output();
    const size_t said = out.find(c.says);
    ASSERT_NE(said, std::string::npos) << out;
    EXPECT_GE(took, c.atLeast) << out;
    // Less than the 20 s of message 6, so a play that ignored the interrupt and ran to its end
    // cannot pass.
    EXPECT_LT(took, 15s) << out;
    if (c.interruptAfter.count()) {
      // The two are stopped by different commands: a play by cmReleaseKernel, a recording by
      // another cmRecordVoice for the same node.
      EXPECT_NE(out.find(c.command[0] == "play" ? "-> cmReleaseKernel\n" : "-> cmRecordVoice Node=2 Mode=7\n"),
                std::string::npos)
          << out;
    }
    // Empty options leave out the row with -w 300, where the tool leaves without a result and so
    // names no message.
    if (c.command[0] == "record" && c.options.empty()) {
      // The message named holds the sound recorded until the stop.
      const uint32_t id = uint32_t(std::stoul(out.substr(said + c.says.size())));
      std::string path;
      ASSERT_TRUE(server_->Store()->FindMessageFile(id, false, path)) << out;
      // 1.5 s of sound is about 12000 bytes; asking for 8000 allows for a late start of the
      // recording.
      EXPECT_GE(std::filesystem::file_size(path), 8000u) << out;
    }
  }
}

}  // namespace
}  // namespace fsrv
