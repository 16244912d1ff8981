// The ICQ gateway end to end: kernels over TCP on the kernel control point,
// the agents logged in to the tests' OSCAR server, held message files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/keyvalue.h"
#include "icq/icq_gateway.h"
#include "icq/icq_agent.h"
#include "store/alias_lease.h"
#include "tests/icq/connect_proxy.h"
#include "tests/icq/oscar_server.h"
#include "tests/kernel/link_fixture.h"
#include "tests/support/temp_dir.h"

namespace fsrv::test {
namespace {

// The number DefaultSection logs in with; SetUp registers it on the test server with the same
// password.
constexpr uint32_t kUin = 1001;

// A test starts the server with StartIcq or StartOnline, connects a kernel with Connect, and talks
// to the gateway through Command and Announcement. The results are then checked from three sides:
// the replies, what the OSCAR server saw, and the files under dir_.
class IcqGatewayTest : public LinkTest {
 protected:
  // The accounts have to be there before StartIcq, because starting the manager makes the agents
  // log in.
  void SetUp() override {
    LinkTest::SetUp();
    server_.AddAccount(kUin, "secret");
    server_.AddAccount(1002, "other");
  }
  // The manager holds a raw pointer to the gateway, so it goes while gateway_ still exists. The
  // agents go next, while server_ is still there to be spoken to.
  void TearDown() override {
    clients_.clear();
    manager_.reset();
    list_.reset();
    LinkTest::TearDown();
  }

  // The server with the ICQ sections given (the Default agent logs in to
  // the test server unless `sections` replaces it).
  void StartIcq(const std::string& sections, TICQTimings timings = {}) {
    // The caller's sections come last, so a test can add alias sections as well as others such as
    // [CLUSTER] without touching the fixed head.
    std::ostringstream ini;
    ini << "[FILESERVER]\r\nRootDir=" << (dir_ / "store").string() << "\r\n[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort="
        << port_ << "\r\n" << sections;
    config_ = (dir_ / "FileServer.ini").string();
    // The temporary stream closes at the end of this statement, so the whole text is on disk
    // before the path is handed to the objects below.
    std::ofstream(config_) << ini.str();
    // Each object is built from the ones before it: the agents need the files, the gateway the
    // agents, the manager the gateway. The start comes last, when the chain is complete.
    files_ = std::make_unique<TFileManager>(config_);
    list_ = std::make_unique<TICQAgentList>(config_, *files_, timings);
    gateway_ = std::make_unique<TICQGateway>(*list_);
    manager_ = std::make_unique<TCpuManager>(config_, *files_, std::vector<TGateway*>{gateway_.get()});
    manager_->SetStarted(true);
  }
  // The text ends inside the Default section, so `extra` may begin with more keys for Default or
  // with a new section header.
  std::string DefaultSection(const std::string& extra = "") const {
    return "[ICQAlias:Default]\r\nICQServer=127.0.0.1\r\nICQPort=" + std::to_string(server_.LoginPort()) +
           "\r\nUIN=1001\r\nPassword=secret\r\n" + extra;
  }
  // Waits for both ends: the server counting the number as online does not yet mean that the agent
  // has seen its login finish. Tests may then send in either direction. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void StartOnline(const std::string& more = "") {
    StartIcq(DefaultSection() + more);
    ASSERT_TRUE(WaitUntil([&] { return server_.Online(kUin) && list_->Agent(0).LoggedIn(); }));
  }

  // Sends an ICQ command and returns its reply's keys.
  static TKeyValueList Command(TKernClient& k, uint8_t sub, const std::vector<std::string>& keys) {
    // A record is the byte 0x83, the sub-command, then the packed keys.
    kern::Bytes r{0x83, sub};
    const std::string packed = PackToText(keys);
    r.insert(r.end(), packed.begin(), packed.end());
    k.Send(r);
    // The reply is matched by its first two bytes alone, so a client should have one command of a
    // kind under way. An announcement also begins with 0x83 4, and one still unread would be taken
    // for the reply to sub-command 4; read it with Announcement first.
    auto got = k.WaitFor([&](const kern::Bytes& b) { return b.size() >= 2 && b[0] == 0x83 && b[1] == sub; }, 10s);
    // EXPECT and an empty list instead of ASSERT, which cannot be used in a function that returns
    // a value. Checks on the missing keys then fail in the caller.
    EXPECT_TRUE(got) << "no reply to " << int(sub);
    if (!got) return {};
    // The predicate let through nothing shorter than two bytes, so the length left after the
    // header is zero or more.
    return TKeyValueList(UnpackTexts(got->data() + 2, int64_t(got->size()) - 2));
  }
  // The next announcement of a new message.
  static TKeyValueList Announcement(TKernClient& k) {
    // Unasked for, but with the same two leading bytes as a reply to sub-command 4.
    auto got = k.WaitFor([](const kern::Bytes& b) { return b.size() >= 2 && b[0] == 0x83 && b[1] == 4; }, 10s);
    EXPECT_TRUE(got) << "no announcement";
    if (!got) return {};
    return TKeyValueList(UnpackTexts(got->data() + 2, int64_t(got->size()) - 2));
  }
  // Where an agent keeps messages not yet accepted, one file per UIDL: for Default it is
  // TEMP_FOR_ICQ/Default_ICQServ, beside the store and not in it.
  fs::path Held(const std::string& alias = "Default") const { return dir_ / "TEMP_FOR_ICQ" / (alias + "_ICQServ"); }
  // std::stoul throws on an empty string, so check that the reply has an FSID before calling this.
  std::string StoreFileOf(const std::string& fsid) const {
    std::string name;
    files_->FindMessageFile(uint32_t(std::stoul(fsid)), false, name);
    return name;
  }

  // Declared before the agents and so destroyed after them.
  OscarTestServer server_;
  std::unique_ptr<TICQAgentList> list_;
  std::unique_ptr<TICQGateway> gateway_;
};

// Covers the alias list, the settings reported for each alias, and the replies to bad commands.
// "Sales Desk" is quoted in the list for its space, and the section with the lower-case prefix is
// not counted.
TEST_F(IcqGatewayTest, AliasesAndTheirSettings) {
  StartIcq(DefaultSection() +
           "[ICQAlias:Sales Desk]\r\nProxyType=SOCKS5\r\nProxyHost=p.example\r\nUIN=0\r\nPassword=hidden1\r\n"
           "[ICQAlias:Proxied]\r\nProxyType=https\r\nProxyHost=proxy.local\r\nProxyUserID=bob\r\nProxyPass=hidden2\r\n"
           "UIN=77\r\nPassword=hidden3\r\n[icqalias:lower]\r\nUIN=5\r\n");
  auto& k = Connect();
  auto r = Command(k, 0, {"UserData=u1"});
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"UserData=u1", "Count=3", "List=Default,\"Sales Desk\",Proxied", "Error=0"}));

  struct Case {
    std::string alias;
    std::vector<std::string> reply;
  };
  const std::string port = std::to_string(server_.LoginPort());
  // The expected values show the defaults. Without ICQServer the reply has login.icq.com; the port
  // is 5190 with no proxy and 443 behind the HTTPS one, whose own port becomes 3128. SOCKS5 is
  // reported as NONE and its host left out. "sales desk" finds the alias whatever the case, and
  // the reply has the section's spelling.
  const Case cases[] = {
      {"", {"ProxyType=NONE", "ICQServer=127.0.0.1", "ICQPort=" + port, "UIN=1001", "Error=0"}},  // Default serves
      {"sales desk", {"Alias=Sales Desk", "ProxyType=NONE", "ICQServer=login.icq.com", "ICQPort=5190", "UIN=0", "Error=0"}},
      {"Proxied",
       {"Alias=Proxied", "ProxyType=HTTPS", "ICQServer=login.icq.com", "ICQPort=443", "UIN=77",
        "ProxyHost=proxy.local", "ProxyPort=3128", "ProxyUserID=bob", "Error=0"}},
      {"lower", {"Alias=lower", "Error=10"}},  // section prefixes are case-sensitive
  };
  for (const auto& c : cases) {
    auto info = Command(k, 1, {"Alias=" + c.alias, "UserData=x"});
    // The table leaves out what the cases share. UserData comes back first, and an empty alias is
    // answered with the name that served it, so Alias=Default goes in second place.
    auto want = c.reply;
    want.insert(want.begin(), "UserData=x");
    if (c.alias.empty()) want.insert(want.begin() + 1, "Alias=Default");
    EXPECT_EQ(info.Lines(), want) << c.alias;
    // The account and proxy passwords in the sections above all contain "hidden", so one search
    // covers them, and a password must not appear in a reply.
    for (const auto& l : info.Lines()) EXPECT_EQ(l.find("hidden"), std::string::npos);
  }
  EXPECT_TRUE(WaitLogged(
      "Ошибка при выполнении команды ICQ \"get_alias_info\" (Alias=lower, Error=10):Алиас с указанным именем не существует"));

  // A code without a name: the alias is looked up, then the code is logged.
  auto unknown = Command(k, 7, {"Alias=Default"});
  // The alias exists, so the reply reports no error even though nothing was carried out; the log
  // line is the only sign.
  EXPECT_EQ(unknown.Value("Error"), "0");
  EXPECT_TRUE(WaitLogged("Неизвестная команда подсистемы ICQ: $07"));
  // A record without a sub-command does not decode.
  k.Send(kern::Bytes{0x83});
  // With no sub-command to echo, the reply carries 0 in its place. The earlier reply to command 0
  // has already been read, so it cannot be mistaken for this one.
  auto bare = k.WaitFor([](const kern::Bytes& b) { return b.size() >= 2 && b[0] == 0x83 && b[1] == 0; }, 10s);
  ASSERT_TRUE(bare);
  EXPECT_EQ(TKeyValueList(UnpackTexts(bare->data() + 2, int64_t(bare->size()) - 2)).Value("Error"), "9");
}

TEST_F(IcqGatewayTest, LoginLogsAndSetsTheWorkPhrase) {
  StartOnline();
  const std::string port = std::to_string(server_.LoginPort());
  EXPECT_TRUE(WaitLogged("ICQ LOGIN ATTEMPT: Server=127.0.0.1:" + port + ", UIN=1001"));
  EXPECT_TRUE(WaitLogged("ICQ login successful: UIN=1001"));
  ASSERT_TRUE(WaitUntil([&] { return !server_.ExtendedStatus(kUin).empty(); }));
  const auto packet = server_.ExtendedStatus(kUin)[0];
  const std::string note = "In work process...";
  // The packet should end in the 18 characters of the phrase, two zero bytes and 13 more: four
  // bytes, then the nine of "icqmood21". The literals holding zero bytes need explicit lengths, or
  // std::string would stop at the first zero.
  const std::string tail(packet.end() - long(note.size() + 2 + 13), packet.end());
  EXPECT_EQ(tail, note + std::string("\0\0", 2) + std::string("\0\x0E\0\x09icqmood21", 13));

  manager_->SetStarted(false);
  EXPECT_TRUE(WaitLogged("ICQ LOGOFF ATTEMPT: Server=127.0.0.1:" + port + ", UIN=1001"));
  EXPECT_TRUE(WaitLogged("ICQ logOFF successful: UIN=1001"));
  EXPECT_TRUE(WaitUntil([&] { return server_.Logoffs() == 1; }));
  // Still one login: the logoff asked for by the stop is not taken for a lost connection that
  // calls for a new one.
  EXPECT_EQ(server_.Logins(kUin), 1);
}

// Follows three messages through the ways out of the holding folder: accepted into the store,
// rejected, and accepted with DoNotSave.
TEST_F(IcqGatewayTest, ReceivedMessagesAreHeldAnnouncedAcceptedAndRejected) {
  StartOnline();
  auto& k = Connect();
  // Two bytes a character, high byte first: 04 14 is the Cyrillic letter U+0414, which becomes the
  // single byte C4 of Windows-1251. Tab, CR and LF become the visible texts \0x09, \0x0D and
  // \0x0A, so the message stays on one line of the held file.
  ASSERT_TRUE(server_.SendChannel1(kUin, "2001", 0x0002, {0x04, 0x14, 0x00, '\t', 0x00, 'a', 0x00, '\r', 0x00, '\n'}));
  auto a = Announcement(k);
  EXPECT_EQ(a.Value("Alias"), "Default");
  EXPECT_EQ(a.Value("Msg"), "\xC4\\0x09a\\0x0D\\0x0A");
  EXPECT_EQ(a.Value("From"), "2001");
  // Fourteen digits of date and time, a point and three digits of milliseconds make 18.
  EXPECT_EQ(a.Value("Time").size(), 18u);
  const std::string uidl = a.Value("UIDL");
  const std::string held = ReadFile((Held() / uidl).string());
  // The sender is called UIN in the file and From in the announcement; the message text and the
  // time are the same in both.
  EXPECT_EQ(held, "UIN=2001\r\nMsg=\xC4\\0x09a\\0x0D\\0x0A\r\nTime=" + a.Value("Time") + "\r\n");

  ASSERT_TRUE(server_.SendChannel4(kUin, 2002, 1, "second"));
  const std::string uidl2 = Announcement(k).Value("UIDL");

  auto list = Command(k, 3, {"Alias=default"});
  EXPECT_EQ(list.Value("Count"), "2");
  EXPECT_NE(list.Value("List").find(uidl), std::string::npos);
  EXPECT_NE(list.Value("List").find(uidl2), std::string::npos);

  auto info = Command(k, 4, {"UIDL=" + uidl});
  EXPECT_EQ(info.Value("From"), "2001");
  EXPECT_EQ(info.Value("Msg"), "\xC4\\0x09a\\0x0D\\0x0A");

  auto accepted = Command(k, 5, {"UIDL=" + uidl, "UserData=7"});
  EXPECT_EQ(accepted.Value("Error"), "0");
  EXPECT_EQ(accepted.Value("UserData"), "7");
  ASSERT_FALSE(accepted.Value("FSID").empty());
  const std::string stored = StoreFileOf(accepted.Value("FSID"));
  EXPECT_EQ(fs::path(stored).extension(), ".icq");
  // The stored message is the held file byte for byte, with nothing added on accepting.
  EXPECT_EQ(ReadFile(stored), held);
  EXPECT_FALSE(fs::exists(Held() / uidl));
  // Accepting used up the held file, so the UIDL now names nothing and a repeat cannot store the
  // message twice.
  EXPECT_EQ(Command(k, 5, {"UIDL=" + uidl}).Value("Error"), "13");  // the second accept
  EXPECT_EQ(Command(k, 4, {"UIDL=" + uidl}).Value("Error"), "13");
  EXPECT_TRUE(WaitLogged("Ошибка при сохранении сообщения (AliasName=Default, UIDL=" + uidl +
                         ", Error=13):Нет сообщения с таким идентификатором"));

  EXPECT_EQ(Command(k, 6, {"UIDL=" + uidl2}).Value("Error"), "0");
  EXPECT_FALSE(fs::exists(Held() / uidl2));
  EXPECT_EQ(Command(k, 6, {"UIDL=" + uidl2}).Value("Error"), "13");

  ASSERT_TRUE(server_.SendChannel4(kUin, 2003, 1, "third"));
  const std::string uidl3 = Announcement(k).Value("UIDL");
  auto kept = Command(k, 5, {"UIDL=" + uidl3, "DoNotSave=1"});
  // No FSID in the reply, as nothing went into the store, yet the held file is gone just as after
  // a normal accept.
  EXPECT_EQ(kept.Lines(), (std::vector<std::string>{"UIDL=" + uidl3, "Error=0"}));
  EXPECT_FALSE(fs::exists(Held() / uidl3));
  EXPECT_EQ(Command(k, 3, {}).Value("Count"), "0");
}

TEST_F(IcqGatewayTest, AUidlThatIsNoPlainHeldNameIsRefusedUntouched) {
  StartOnline();
  auto& k = Connect();
  // Files a crafted UIDL could reach.
  WriteFile((dir_ / "TEMP_FOR_ICQ" / "victim").string(), "keep");
  // A real folder and a real file inside it, so that "sub" and "sub/inner" are refused for their
  // form and not because they are missing.
  fs::create_directories(Held() / "sub");
  WriteFile((Held() / "sub" / "inner").string(), "keep");
  const std::string bad[] = {"", ".", "..", "../victim", "sub/inner", "sub", "/etc/hostname", "..\\victim"};
  for (const auto& uidl : bad) {
    // Info, accept and reject each take a UIDL from the kernel and must refuse it alike, with the
    // same error as for an unknown message.
    for (uint8_t sub : {4, 5, 6}) EXPECT_EQ(Command(k, sub, {"UIDL=" + uidl}).Value("Error"), "13") << uidl << " " << int(sub);
  }
  EXPECT_EQ(ReadFile((dir_ / "TEMP_FOR_ICQ" / "victim").string()), "keep");
  EXPECT_EQ(ReadFile((Held() / "sub" / "inner").string()), "keep");
  // The folder listing names files only.
  EXPECT_EQ(Command(k, 3, {}).Value("Count"), "0");
}

TEST_F(IcqGatewayTest, SendingThroughAnAgent) {
  // With UIN=0 the Idle agent stays logged out, which the first failure case below needs.
  StartOnline("[ICQAlias:Idle]\r\nUIN=0\r\n");
  auto& k = Connect();
  auto r = Command(k, 2, {"Alias=Default", "To=3001", "Msg=line1\\0x0D\\0x0Aline2", "UserData=s"});
  EXPECT_EQ(r.Value("Error"), "0");
  ASSERT_FALSE(r.Value("FSID").empty());
  // The file keeps the escaped text as the kernel sent it; only the message on the wire has the
  // real CR and LF.
  EXPECT_EQ(ReadFile(StoreFileOf(r.Value("FSID"))),
            "Alias=Default\r\nTo=3001\r\nMsg=line1\\0x0D\\0x0Aline2\r\nUserData=s\r\n");
  ASSERT_TRUE(WaitUntil([&] { return server_.SentBy(kUin).size() == 1; }));
  const auto sent = server_.SentBy(kUin)[0];
  EXPECT_EQ(sent.to, "3001");
  // The text goes out in two bytes a character, so the line break arrives as 0 CR 0 LF.
  EXPECT_EQ(sent.charset, 2);
  EXPECT_EQ(sent.text, (std::vector<uint8_t>{0, 'l', 0, 'i', 0, 'n', 0, 'e', 0, '1', 0, '\r', 0, '\n', 0, 'l', 0, 'i',
                                             0, 'n', 0, 'e', 0, '2'}));
  // No alias given, so Default sends it. With nothing stored and no UserData to return, the error
  // code is the whole reply.
  EXPECT_EQ(Command(k, 2, {"To=3002", "Msg=x", "DoNotSave=1"}).Lines(), (std::vector<std::string>{"Error=0"}));

  struct Case {
    std::vector<std::string> keys;
    std::string log;
  };
  const Case failures[] = {
      {{"Alias=Idle", "To=3001", "Msg=x"},
       "Ошибка при отсылке ICQ сообшения (Alias=Idle, Error=8):Отсутствует подключение к ICQ серверу"},
      {{"To=abc", "Msg=x"}, "Ошибка при отсылке ICQ сообшения (Alias=Default, Error=8):Задан неверный UIN: abc"},
      {{"To=0", "Msg=x"}, "Ошибка при отсылке ICQ сообшения (Alias=Default, Error=8):Задан неверный UIN: 0"},
  };
  // Taken before the failures, so that a message stored by one of them would show as a moved
  // identifier.
  const uint32_t next = files_->NextId();
  for (const auto& f : failures) {
    auto reply = Command(k, 2, f.keys);
    EXPECT_EQ(reply.Value("Error"), "8");
    EXPECT_TRUE(reply.Value("FSID").empty());
    EXPECT_TRUE(WaitLogged(f.log)) << f.log;
  }
  EXPECT_EQ(files_->NextId(), next);  // nothing stored
  // The two are the successful sends above; the failed ones put nothing on the wire.
  EXPECT_TRUE(WaitUntil([&] { return server_.SentBy(kUin).size() == 2; }));
}

TEST_F(IcqGatewayTest, OfflineMessagesAndAuthorisationRequests) {
  // Queued before the start, because the agent fetches offline messages as part of coming online.
  server_.QueueOffline(kUin, {2001, 2024, 3, 9, 14, 5, "while away"});
  StartOnline();
  ASSERT_TRUE(WaitUntil([&] { return server_.OfflineLeft(kUin) == 0; }));
  // A begin iterator equal to the end one means an empty folder, so this waits for the first held
  // file.
  ASSERT_TRUE(WaitUntil([&] { return fs::directory_iterator(Held()) != fs::directory_iterator(); }));
  const auto file = fs::directory_iterator(Held())->path();
  auto held = TKeyValueList::FromText(ReadFile(file.string()));
  EXPECT_EQ(held.Value("UIN"), "2001");
  EXPECT_EQ(held.Value("Msg"), "while away");
  // The time it carries (UTC), in local time.
  std::tm utc{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 are March 2024. The seconds stay 0,
  // as the offline message carries none.
  utc.tm_year = 124, utc.tm_mon = 2, utc.tm_mday = 9, utc.tm_hour = 14, utc.tm_min = 5;
  // timegm reads the fields as UTC and localtime_r turns them into the machine's zone, so the test
  // holds in whichever zone it runs.
  const time_t t = ::timegm(&utc);
  std::tm local{};
  ::localtime_r(&t, &local);
  char want[32];
  std::strftime(want, sizeof want, "%Y%m%d%H%M%S.000", &local);
  EXPECT_EQ(held.Value("Time"), want);

  ASSERT_TRUE(server_.SendAuthRequest(kUin, "2005", "hello"));
  EXPECT_TRUE(WaitLogged("ICQ Authorize request: UIN=2005, Reason=hello"));
  ASSERT_TRUE(WaitUntil([&] { return !server_.AuthReplies(kUin).empty(); }));
  // The agent answers the request on its own: no kernel is connected in this test.
  EXPECT_EQ(server_.AuthReplies(kUin)[0], std::make_pair(std::string("2005"), true));
}

TEST_F(IcqGatewayTest, AHostileServerCannotForgeAHeldMessageOrItsTime) {
  // Month, day, hour and minute are far out of range, so no real time can be made of them.
  server_.QueueOffline(kUin, {2001, 65535, 255, 255, 255, 255, "from the far future"});
  const auto before = std::chrono::system_clock::now();
  StartOnline();
  auto& k = Connect();
  // The offline message is held with the time it arrived.
  ASSERT_TRUE(WaitUntil([&] { return server_.OfflineLeft(kUin) == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return fs::directory_iterator(Held()) != fs::directory_iterator(); }));
  const auto after = std::chrono::system_clock::now();
  auto held = TKeyValueList::FromText(ReadFile(fs::directory_iterator(Held())->path().string()));
  EXPECT_EQ(held.Value("Msg"), "from the far future");
  auto localText = [](std::chrono::system_clock::time_point at) {
    const time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return std::string(buf);
  };
  // The milliseconds are cut off. What is left is fixed-width digits from year down to second, so
  // comparing the texts compares the times.
  const std::string when = held.Value("Time").substr(0, 14);
  EXPECT_TRUE(when >= localText(before) && when <= localText(after)) << held.Value("Time");

  // A sender name with a line break stays on its own line.
  const std::string real = "real text";
  ASSERT_TRUE(
      server_.SendChannel1(kUin, "1\r\nMsg=forged text", 0x0000, std::vector<uint8_t>(real.begin(), real.end())));
  auto a = Announcement(k);
  if (a.Value("From") == "2001") a = Announcement(k);  // the offline one, when the kernel was there first
  // CR and LF each became a space, hence the two. Kept as they were, they would have put a second
  // Msg line into the held file, ahead of the real one.
  EXPECT_EQ(a.Value("From"), "1  Msg=forged text");
  EXPECT_EQ(a.Value("Msg"), real);
  const std::string file = ReadFile((Held() / a.Value("UIDL")).string());
  EXPECT_EQ(file, "UIN=1  Msg=forged text\r\nMsg=real text\r\nTime=" + a.Value("Time") + "\r\n");
  auto info = Command(k, 4, {"UIDL=" + a.Value("UIDL")});
  EXPECT_EQ(info.Value("Msg"), real);
  EXPECT_EQ(info.Value("From"), "1  Msg=forged text");
}

TEST_F(IcqGatewayTest, MessageWithNoKernelIsHeldAndListedLater) {
  StartOnline();
  ASSERT_TRUE(server_.SendChannel4(kUin, 2001, 1, "nobody listens"));
  ASSERT_TRUE(WaitUntil([&] { return fs::directory_iterator(Held()) != fs::directory_iterator(); }));
  auto& k = Connect();
  auto r = Command(k, 3, {});
  EXPECT_EQ(r.Value("Count"), "1");
  // With a single message held, List is that message's UIDL and can be passed on as it is.
  EXPECT_EQ(Command(k, 4, {"UIDL=" + r.Value("List")}).Value("Msg"), "nobody listens");
}

TEST_F(IcqGatewayTest, AFolderThatIsGoneLosesTheMessageAfterALogLine) {
  StartOnline();
  auto& k = Connect();
  // Removed only after the login, so the agent started with a folder and finds it missing when the
  // message comes.
  fs::remove_all(Held());
  ASSERT_TRUE(server_.SendChannel4(kUin, 2001, 1, "lost"));
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& l : Lines())
      if (l.rfind("Ошибка при получении ICQ сообшения (Alias=Default):", 0) == 0) return true;
    return false;
  }));
  EXPECT_EQ(Command(k, 3, {}).Value("Error"), "11");
  // No waiting is needed: the log line and a full round trip for the list have already gone by, so
  // this only looks at what has arrived.
  EXPECT_FALSE(k.WaitFor([](const kern::Bytes& b) { return b.size() >= 2 && b[0] == 0x83 && b[1] == 4; }, 0ms));
}

TEST_F(IcqGatewayTest, ADroppedConnectionLeadsToANewLogin) {
  StartOnline();
  server_.Drop(kUin);
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& l : Lines())
      if (l.rfind("ICQ ConnectionFailed: UIN=1001, Error=", 0) == 0) return true;
    return false;
  }));
  // The count of two shows a fresh login and not the old session still being reported as up.
  EXPECT_TRUE(WaitUntil([&] { return server_.Logins(kUin) == 2 && list_->Agent(0).LoggedIn(); }));
}

TEST_F(IcqGatewayTest, ALoginServerThatStaysDownIsNoBusyLoop) {
  TICQTimings timings;
  timings.retryBase = std::chrono::milliseconds(150);
  // Nothing listens on this port, so the connection attempts fail at once and only the agent's own
  // pauses slow the retries.
  const int dead = FreePort();
  const auto start = std::chrono::steady_clock::now();
  StartIcq("[ICQAlias:Default]\r\nICQServer=127.0.0.1\r\nICQPort=" + std::to_string(dead) + "\r\nUIN=1001\r\n", timings);
  // Matches just the start of the line, because the error text after it depends on the system.
  auto failures = [&] {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.rfind("ICQ ConnectionFailed: UIN=1001, Error=", 0) == 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return failures() >= 3; }));
  // Each failure queued the next login at once; the pauses grow (0, 150, 300 ms).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_TRUE(Logged("ICQ LOGIN ATTEMPT: Server=127.0.0.1:" + std::to_string(dead) + ", UIN=1001"));
  manager_->SetStarted(false);
}

TEST_F(IcqGatewayTest, AnAgentLogsInThroughItsProxy) {
  ConnectProxy proxy("Basic Ym9iOnMzY3JldA==");
  StartIcq("[ICQAlias:Default]\r\nICQServer=localhost\r\nICQPort=" + std::to_string(server_.LoginPort()) +
           "\r\nUIN=1002\r\nPassword=other\r\nProxyType=HTTP\r\nProxyHost=127.0.0.1\r\nProxyPort=" +
           std::to_string(proxy.Port()) + "\r\nProxyUserID=bob\r\nProxyPass=s3cret\r\n");
  ASSERT_TRUE(WaitUntil([&] { return server_.Online(1002); }));
  // Logging in takes two connections, and both must have gone through the proxy.
  EXPECT_EQ(proxy.Heads().size(), 2u);
  for (const auto& l : Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos);
}

// Servers sharing the store log a number in one at a time: the holder of its
// lease. Refused, the agent waits for the lease; losing it, it logs off;
// stopping, it lets the lease go.
TEST_F(IcqGatewayTest, OnlyTheHolderOfTheNumbersLeaseLogsIn) {
  const std::string root = (dir_ / "store").string() + "/";
  // Takes the number's lease under another server name before the gateway starts, so the agent's
  // first try is refused.
  auto elsewhere = std::make_unique<TAliasLease>(root, "icq", "1001", false, "elsewhere");
  ASSERT_TRUE(elsewhere->Check());
  StartIcq(DefaultSection() + "[CLUSTER]\r\nServerName=here\r\nLeaseCheck=1\r\n");
  ASSERT_TRUE(WaitLogged("Алиас icq <1001> обслуживается другим сервером: elsewhere"));
  std::this_thread::sleep_for(1500ms);  // a lease pass refused as well
  // Refused means not even an attempt: the agent must not reach the login server before it holds
  // the lease.
  EXPECT_EQ(server_.LoginAttempts(), 0);
  EXPECT_FALSE(list_->Agent(0).LeaseHeld());
  EXPECT_EQ(list_->Agent(0).LeaseHolder(), "elsewhere");

  // Destroying the holder frees the lease, and the agent picks it up on a later pass without a
  // restart.
  elsewhere.reset();
  ASSERT_TRUE(WaitUntil([&] { return server_.Online(kUin); }, 5s));
  EXPECT_TRUE(list_->Agent(0).LeaseHeld());
  EXPECT_EQ(list_->Agent(0).LeaseHolder(), "here");

  // A lock file replaced behind its back ends the lease: the session goes,
  // and the next pass takes the new file and logs in again.
  fs::remove(dir_ / "store" / "leases" / "icq-1001.lock");
  EXPECT_TRUE(WaitLogged("Аренда алиаса icq <1001> потеряна сервером here: файл аренды удалён или заменён"));
  EXPECT_TRUE(WaitUntil([&] { return server_.Logoffs() == 1; }, 5s));
  // A second login after exactly one logoff: the old session ended before the number came back
  // online.
  EXPECT_TRUE(WaitUntil([&] { return server_.Logins(kUin) == 2 && server_.Online(kUin); }, 5s));

  // The link's stop logs off and frees the number for another server.
  manager_.reset();
  // Uses the same root, kind and number as the agent's lease, so Check can succeed only once the
  // stopped server has let go.
  TAliasLease next(root, "icq", "1001", false, "next");
  EXPECT_TRUE(WaitUntil([&] { return next.Check(); }, 5s));
}

// The store's rule for a taken identifier, which ICQ's stored messages
// follow as every front end does: never over what took the name (a folder
// here, which the store hands out as free); the next identifier instead.
TEST_F(IcqGatewayTest, AStoredMessagePassesOverATakenIdentifier) {
  // In a fresh store the first identifier is 1, and this folder sits at the path its .icq file
  // would have, so the message has to become number 2.
  fs::create_directories(dir_ / "store/0/000/000/001.icq");
  StartOnline();
  auto& k = Connect();
  const auto r = Command(k, 2, {"Alias=Default", "To=3001", "Msg=hi"});
  EXPECT_EQ(r.Value("Error"), "0");
  EXPECT_EQ(r.Value("FSID"), "2");
  EXPECT_EQ(ReadFile((dir_ / "store/0/000/000/002.icq").string()), "Alias=Default\r\nTo=3001\r\nMsg=hi\r\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "store/0/000/000/001.icq"));
}

// An accept with the holding folder beside the store, where the held file
// itself becomes the message, and on another file system, where it is copied:
// the same replies, the held bytes stored with the store's mode either way.
class IcqAcceptTest : public IcqGatewayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IcqAcceptTest, TheHeldBytesAreStoredAndTheHeldFileGoes) {
  const bool elsewhere = GetParam();
  // mkdtemp writes the folder's final name over the six X's, so this must be a writable array and
  // not a pointer to a literal.
  char other[] = "/dev/shm/fs_icq_XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  // A scope guard: the deleter removes the folder however the test ends, the skip and failed
  // assertions below included. The array itself is not freed.
  const std::unique_ptr<char, void (*)(char*)> removeOther(other, [](char* p) { fs::remove_all(p); });
  struct stat shm{}, tmp{};
  // A plain | runs both calls, and a failure of either makes the result non-zero.
  ASSERT_EQ(::stat(other, &shm) | ::stat(dir_.c_str(), &tmp), 0);
  if (elsewhere && shm.st_dev == tmp.st_dev) GTEST_SKIP() << "/dev/shm is on the store's file system";
  // Must come before the start, so that the agent creates its holding folder through the link and
  // thus on the other file system.
  if (elsewhere) fs::create_directory_symlink(other, dir_ / "TEMP_FOR_ICQ");
  StartOnline();
  auto& k = Connect();
  struct stat storeMode{};
  // A message written by the store itself gives the file mode that accepted ones are compared
  // with. It also uses up an identifier, so the cases below read NextId afresh.
  ASSERT_EQ(::stat(files_->StoreNewMessage(".icq", "x").Path.c_str(), &storeMode), 0);

  struct Case {
    const char* name;
    bool doNotSave;
    bool nextTaken;  // the next identifier's name is taken (a folder, handed out as free)
  };
  const Case cases[] = {
      {"accepted", false, false},
      {"passes over a taken identifier", false, true},
      {"not saved", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_.SendChannel4(kUin, 2002, 1, c.name));
    const std::string uidl = Announcement(k).Value("UIDL");
    const std::string held = (Held() / uidl).string();
    const std::string bytes = ReadFile(held);
    ASSERT_NE(bytes.find(c.name), std::string::npos);
    struct stat before{};
    ASSERT_EQ(::stat(held.c_str(), &before), 0);
    const uint32_t next = files_->NextId();
    std::string taken;
    if (c.nextTaken) {
      // Finds the path the next identifier will get, then puts a folder there under the .icq name,
      // so the accept has to move on by one.
      files_->FindMessageFile(next, true, taken);
      taken = fs::path(taken).replace_extension(".icq").string();
      fs::create_directory(taken);
    }
    std::vector<std::string> keys{"UIDL=" + uidl, "UserData=u"};
    if (c.doNotSave) keys.push_back("DoNotSave=1");

    const auto reply = Command(k, 5, keys);
    EXPECT_FALSE(fs::exists(held));
    if (c.doNotSave) {
      EXPECT_EQ(reply.Lines(), (std::vector<std::string>{"UserData=u", "UIDL=" + uidl, "Error=0"}));
      // An unsaved message must not use up an identifier.
      EXPECT_EQ(files_->NextId(), next);
      continue;
    }
    // The bool counts as 0 or 1: with the next identifier taken, the message gets the one after
    // it.
    EXPECT_EQ(reply.Lines(), (std::vector<std::string>{"UserData=u", "UIDL=" + uidl,
                                                       "FSID=" + std::to_string(next + c.nextTaken), "Error=0"}));
    const std::string stored = StoreFileOf(reply.Value("FSID"));
    EXPECT_EQ(ReadFile(stored), bytes);
    struct stat after{};
    ASSERT_EQ(::stat(stored.c_str(), &after), 0);
    // The same device and inode mean that the held file itself was moved into the store; a copy on
    // the other file system has to be a different file.
    EXPECT_EQ(after.st_dev == before.st_dev && after.st_ino == before.st_ino, !elsewhere);
    // One link: the message has no second name left over from the move.
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(after.st_mode, storeMode.st_mode);
    if (c.nextTaken) {
      EXPECT_TRUE(fs::is_directory(taken));
    }
  }
  EXPECT_EQ(Command(k, 3, {}).Value("Count"), "0");
}

// The parameter is `elsewhere`: false keeps the holding folder beside the store, true puts it on
// /dev/shm.
INSTANTIATE_TEST_SUITE_P(HoldingFolder, IcqAcceptTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnAnotherFileSystem" : "BesideTheStore"; });

}  // namespace
}  // namespace fsrv::test
