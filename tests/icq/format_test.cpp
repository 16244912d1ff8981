// The ICQ gateway's pure pieces: commands decoded, replies and notices
// built, the held file's text, and the alias sections read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "icq/icq_config.h"
#include "icq/icq_format.h"
#include "platform/ini.h"
#include "tests/support/temp_dir.h"

namespace fsrv {
namespace {

// Zero bytes survive only if the string already holds them. A plain literal converted to
// std::string stops at its first zero, so such records go through Lit first.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
// A literal with its zero bytes, without the closing one.
template <size_t N>
std::string Lit(const char (&s)[N]) {
  return std::string(s, N - 1);
}

TEST(IcqFormat, CommandsDecodeAndRepliesEndWithTheirResult) {
  EXPECT_FALSE(ParseIcqCommand(nullptr, 0));
  // A record needs both its code and its sub-command byte, so one byte is refused like none.
  const uint8_t one[] = {0x83};
  EXPECT_FALSE(ParseIcqCommand(one, 1));
  // The last pair has no closing zero and must still be read.
  const auto record = Bytes(Lit("\x83\x05UIDL=1\0UserData=u"));
  const auto command = ParseIcqCommand(record.data(), record.size());
  ASSERT_TRUE(command);
  EXPECT_EQ(command->Sub, 5);
  EXPECT_EQ(command->Keys.Lines(), (std::vector<std::string>{"UIDL=1", "UserData=u"}));

  // A sub-command without a name is shown as '$' and two lowercase hex digits.
  const std::pair<uint8_t, const char*> names[] = {{0, "get_aliases"}, {4, "get_msg_info"}, {6, "reject"},
                                                    {7, "$07"},         {0xAB, "$ab"}};
  for (const auto& [sub, name] : names) EXPECT_EQ(IcqCommandName(sub), name) << int(sub);

  TKeyValueList keys({"UIDL=x", "Error=99", "Msg=a\0b"});
  // The constructor above took this entry as a C string and cut it to "Msg=a", so the full text
  // with its zero byte is put in afterwards. In the reply the new Error keeps the old one's place
  // between UIDL and Msg.
  keys.Lines()[2] = Lit("Msg=a\0b");
  // An Error the handler left is replaced; a zero byte cannot end a text early.
  EXPECT_EQ(BuildIcqReply(3, keys, grNoMessage), Bytes(Lit("\x83\x03UIDL=x\0Error=13\0Msg=ab\0")));
  // The literal is split because 'E' is a hex digit and would otherwise be read as part of the
  // \x00 escape.
  EXPECT_EQ(BuildIcqReply(0, {}, grBadCommand), Bytes(Lit("\x83\x00" "Error=9\0")));
}

TEST(IcqFormat, AReceivedMessageStaysOneLinePerKey) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const TICQReceived m = MakeReceived("1\r\nMsg=forged", "a\tb\r\n", at);
  // Sender and text are treated differently: each line break character in the sender becomes a
  // space, while control characters in the text become visible codes such as \0x09. Neither can
  // then start a forged line in the held file below.
  EXPECT_EQ(m.From, "1  Msg=forged");
  EXPECT_EQ(m.Msg, "a\\0x09b\\0x0D\\0x0A");
  ASSERT_EQ(m.Time.size(), 18u);
  // Only the length and the milliseconds are checked; the 14 characters before them are not.
  EXPECT_EQ(m.Time.substr(14), ".123");
  EXPECT_EQ(HeldMessageText(m), "UIN=1  Msg=forged\r\nMsg=a\\0x09b\\0x0D\\0x0A\r\nTime=" + m.Time + "\r\n");
  // The zero bytes are added as single characters, since one inside a joined literal would end it
  // early.
  EXPECT_EQ(BuildNewMessageNotice("Desk", m, "U1"),
            Bytes(std::string("\x83\x04") + "Alias=Desk" + '\0' + "Msg=" + m.Msg + '\0' + "From=" + m.From + '\0' +
                  "UIDL=U1" + '\0' + "Time=" + m.Time + '\0'));
}

TEST(IcqConfig, AliasSectionsWithTheirDefaults) {
  test::TempDir dir;
  const std::string path = (dir.Path() / "FileServer.ini").string();
  // The unnamed stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(path) << "[FILESERVER]\r\nRootDir=x\r\n"
                         "[ICQAlias:Plain]\r\nUIN=1001\r\nPassword=p\r\nProxyHost=ignored\r\n"
                         "[icqalias:lower]\r\nUIN=5\r\n"
                         "[ICQAlias:Web]\r\nProxyType=https\r\nProxyHost=proxy\r\nProxyUserID=bob\r\nProxyPass=s\r\n"
                         "[ICQAlias:Socks]\r\nProxyType=SOCKS5\r\nICQServer=icq.local\r\nICQWorkPhrase=busy\r\n";
  const auto aliases = ReadIcqAliases(platform::TIniFile(path));
  struct Row {
    const char* alias;
    const char* proxyType;
    int32_t port;
    const char* proxyHost;
    int32_t proxyPort;
    const char* server;
    const char* phrase;
  };
  // Rows follow file order. "lower" is missing because the section prefix is matched by case; Web
  // has no UIN either and is still listed. The type https is stored in capitals and moves the
  // default port from 5190 to 443. SOCKS5 counts as no proxy, and without a proxy the ProxyHost of
  // Plain is dropped.
  const Row want[] = {
      {"Plain", "NONE", 5190, "", 3128, "login.icq.com", "In work process..."},
      {"Web", "HTTPS", 443, "proxy", 3128, "login.icq.com", "In work process..."},
      {"Socks", "NONE", 5190, "", 3128, "icq.local", "busy"},
  };
  ASSERT_EQ(aliases.size(), std::size(want));
  for (size_t i = 0; i < aliases.size(); ++i) {
    const auto& a = aliases[i];
    const Row& w = want[i];
    EXPECT_EQ(a.alias, w.alias);
    EXPECT_EQ(a.proxyType, w.proxyType) << w.alias;
    // The std::string makes this compare text; two bare char pointers would compare addresses.
    EXPECT_EQ(a.HasProxy(), std::string(w.proxyType) != "NONE") << w.alias;
    EXPECT_EQ(a.port, w.port) << w.alias;
    EXPECT_EQ(a.proxyHost, w.proxyHost) << w.alias;
    EXPECT_EQ(a.proxyPort, w.proxyPort) << w.alias;
    EXPECT_EQ(a.server, w.server) << w.alias;
    EXPECT_EQ(a.workPhrase, w.phrase) << w.alias;
  }
  EXPECT_EQ(aliases[0].uin, 1001);
  EXPECT_EQ(aliases[1].proxyUser, "bob");
}

}  // namespace
}  // namespace fsrv
