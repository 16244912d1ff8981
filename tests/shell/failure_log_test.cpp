// Every command a kernel gets a non-zero answer to leaves a log line that
// names its cause. The whole server runs from the build's binaries; a kernel
// provokes each failure over real TCP and the log is searched for the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/mail/running_server.h"

namespace fsrv::test {
namespace {

using namespace std::chrono_literals;

// What the test kernel does with the HTTP request its command made the
// server hold.
enum class Held { None, Accept, Reject };

// One row of the table: a command, what to do with an HTTP request it causes to be held, and the
// log text expected afterwards. The test sends the command over one kernel connection shared by
// the whole table, answers the held request if the row asks for it, then polls the server's log
// until each text has appeared. Rows run in order against one server and one growing log, so a row
// proves something only if its text differs from that of the rows before it.
struct Case {
  const char* what;
  Bytes command;
  Held held;
  std::vector<std::string> lines;  // each somewhere in the log
};

TEST(FailureLog, EachNonZeroAnswerLeavesALineNamingItsCause) {
  TempDir dir;
  SilentPort silent;
  // The server under test is also the site its HTTP clients call: the agent alias listens on this
  // port and the client aliases point at it. One process thus produces both the failing request
  // and the answer that makes it fail.
  const int agent = FreePort();
  const std::string site = "http://127.0.0.1:" + std::to_string(agent);
  const std::string client = "\r\nDefaultTimeout=5000\r\n";
  // Each client alias leads to one failure: c404 asks for a path that is not in Paths, ctls speaks
  // TLS to the plain port, and cslow gives up after 500 ms on a port that never answers. cheld
  // reaches the served path, where a request is held for at most 1500 ms. That is shorter than its
  // own timeout of 5000 ms, so an unanswered request ends with the server's 408 and not with a
  // timeout in the client.
  RunningServer server(dir, "[MailAlias:mail]\r\nMailServerName=127.0.0.1\r\nMailServerPort=" +
                                std::to_string(FreePort()) + "\r\nTLS=none\r\n"
                                "[HTTPServerAlias:agent]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(agent) +
                                "\r\nPaths=/served\r\nProcessTimeOut=1500\r\n"
                                "[HTTPClientAlias:c404]\r\nDefaultURL=" + site + "/missing" + client +
                                "[HTTPClientAlias:ctls]\r\nDefaultURL=https://127.0.0.1:" + std::to_string(agent) +
                                "/served" + client +
                                "[HTTPClientAlias:cslow]\r\nDefaultURL=http://127.0.0.1:" +
                                std::to_string(silent.Port()) + "/\r\nDefaultTimeout=500\r\n"
                                "[HTTPClientAlias:cheld]\r\nDefaultURL=" + site + "/served" + client +
                                "[ICQAlias:icq]\r\nUIN=0\r\n");
  ASSERT_TRUE(server.Running()) << server.Output();
  auto kernel = server.ConnectKernel();
  ASSERT_TRUE(kernel);
  // Start of the log line shared by the three rows whose request is held; each adds its own
  // status.
  const std::string held = "Held request to HTTP server on port " + std::to_string(agent) + " from host 127.0.0.1";

  // Where a log line contains a value the test does not fix, such as what follows "(KERN ", the
  // row lists the pieces around it. Each piece is searched for separately, so their order and
  // distance in the log are not checked.
  const Case cases[] = {
      {"mail: an attachment that is not in the store",
       Record("\x80\x02", {"Alias=mail", "To=a@example.org", "Attachments=999999=wav"}), Held::None,
       {"Ошибка при выполнении команды MAIL \"send\" (Alias=mail, To=a@example.org, Charset=windows-1251, "
        "Error=3): attachment FSID=999999 is not in the message store"}},
      {"mail: a send without a recipient", Record("\x80\x02", {"Alias=mail", "To="}), Held::None,
       {"Ошибка при выполнении команды MAIL \"send\" (Alias=mail, To=, Charset=windows-1251, Error=8): "
        "Не указан адрес получателя"}},
      {"mail: an unknown charset", Record("\x80\x02", {"Alias=mail", "To=a@example.org", "Charset=x-no-such"}),
       Held::None,
       {"Неизвестная кодировка: 'x-no-such'",
        "Ошибка при выполнении команды MAIL \"send\" (Alias=mail, To=, Charset=x-no-such, Error=9): the "
        "command cannot be decoded"}},
      {"mail: an alias that does not exist", Record("\x80\x05", {"Alias=nobody", "UIDL=u1"}), Held::None,
       {"Ошибка при выполнении команды MAIL \"accept\" (Alias=nobody, UIDL=u1, Error=10): no alias of that name"}},
      {"HTTP: accepting a request that is not held", Record("\x84\x05", {"Alias=agent", "UIDL=nope"}), Held::None,
       {"HTTP accept command (KERN ", "Alias=agent,UIDL=nope",
        "Ошибка при выполнении команды HTTP \"accept\" (KERN ", ", Alias=agent, UIDL=nope, Error=13): no held "
        "request with that UIDL"}},
      {"HTTP: rejecting a request that is not held", Record("\x84\x06", {"Alias=agent", "UIDL=gone"}), Held::None,
       {"HTTP reject command (KERN ", ", Alias=agent, UIDL=gone, Error=13): "}},
      {"HTTP: sending through an alias that does not exist", Record("\x84\x02", {"Alias=none"}), Held::None,
       {"Ошибка при выполнении команды HTTP \"send\" (KERN ", ", Alias=none, Error=10): no alias of that name"}},
      {"HTTP client: the site answers 404", Record("\x84\x02", {"Alias=c404"}), Held::None,
       {"Path /missing not served by HTTP server on port " + std::to_string(agent),
        "Request of HTTP client c404 to " + site + "/missing failed: status 404, Error=9 <MSG=exception while send "
        "MSG <HTTP/1.1 404"}},
      {"HTTP client: TLS to a plain port", Record("\x84\x02", {"Alias=ctls"}), Held::None,
       {"Request of HTTP client ctls to https://127.0.0.1:" + std::to_string(agent) + "/served failed: status 0, "
        "Error=9 <MSG=exception while send MSG <"}},
      {"HTTP client: the site never answers", Record("\x84\x02", {"Alias=cslow"}), Held::None,
       {"Request of HTTP client cslow to http://127.0.0.1:" + std::to_string(silent.Port()) +
        "/ failed: status 0, Error=9 <MSG=exception while send MSG <Operation timed out"}},
      {"HTTP: a held request accepted with an answer that is not XML", Record("\x84\x02", {"Alias=cheld"}),
       Held::Accept,
       {held + " (path /served) answered 200 after ",
        "Request of HTTP client cheld to " + site + "/served failed: status 200, Error=none <MSG=answer is not "
        "XML, no rule gave Error=0>"}},
      {"HTTP: a held request rejected", Record("\x84\x02", {"Alias=cheld"}), Held::Reject,
       {held + " (path /served) answered 403 after ",
        "Request of HTTP client cheld to " + site + "/served failed: status 403, Error=9"}},
      {"HTTP: a held request nobody answers", Record("\x84\x02", {"Alias=cheld"}), Held::None,
       {held + " (path /served) answered 408 after ",
        "Request of HTTP client cheld to " + site + "/served failed: status 408, Error=9"}},
      {"ICQ: accepting a message that is not held", Record("\x83\x05", {"Alias=icq", "UIDL=nope"}), Held::None,
       {"Ошибка при выполнении команды ICQ \"accept\" (Alias=icq, UIDL=nope, Error=13)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Discards messages from earlier rows. An old notification of a held request would otherwise
    // be matched below, and its UIDL no longer names a request that is waiting.
    kernel->Drain();
    ASSERT_TRUE(kernel->Send(c.command));
    if (c.held != Held::None) {
      // The command makes the server call its own HTTP port, and the held request comes back to
      // this kernel as a message with the code 0x84 0x04. The size is tested first because a
      // shorter message has no second byte to read.
      auto note = kernel->WaitFor([](const Bytes& b) { return b.size() >= 2 && b[0] == 0x84 && b[1] == 4; }, 10s);
      ASSERT_TRUE(note);
      const std::string uidl = ReplyItems(*note)["UIDL"];
      // The answer must name the UIDL just received and has to arrive within the 1500 ms the
      // request is held. Its text is deliberately not XML: an accept then gives status 200 and
      // still counts as a failure for the client, while a reject gives 403.
      ASSERT_TRUE(kernel->Send(Record(c.held == Held::Accept ? "\x84\x05" : "\x84\x06",
                                      {"Alias=agent", "UIDL=" + uidl, "Msg=plain words"})));
    }
    // Some lines appear only after a timeout has run out, for example 1500 ms for the request
    // nobody answers, so the log is polled instead of being read once.
    for (const auto& line : c.lines)
      EXPECT_TRUE(WaitUntil([&] { return server.Log().find(line) != std::string::npos; }, 15s))
          << line << "\n" << server.Log();
  }
}

}  // namespace
}  // namespace fsrv::test
