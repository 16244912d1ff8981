// The OSCAR client against the tests' own OSCAR server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "icq/oscar/oscar_client.h"
#include "icq/oscar/oscar_codec.h"
#include "tests/icq/connect_proxy.h"
#include "tests/icq/oscar_server.h"
#include "tests/support/net.h"

namespace fsrv::test {
namespace {

using namespace std::chrono_literals;
using oscar::TOscarClient;
using Bytes = std::vector<uint8_t>;

// What the client reported, in order.
struct Recorder {
  // Client callbacks append while the test thread polls from WaitUntil, so every method takes this
  // lock before touching events.
  std::mutex lock;
  std::vector<std::string> events;
  // The recorder belongs to the fixture and outlives single clients. A test that runs several
  // clients in turn clears it, or an event from an earlier one would satisfy the next wait.
  void Clear() {
    std::lock_guard<std::mutex> g(lock);
    events.clear();
  }
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  }
  bool Has(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  // rfind with position 0 can match only at the start, which makes it a starts-with test.
  // Count("failed:") therefore counts failures whatever text follows the colon.
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(lock);
    return size_t(std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }
  // Searches from the newest event back and returns a copy, so the result stays valid after the
  // lock is released. With no match it is empty, and a later find() for some text in it gives
  // npos.
  std::string Last(const std::string& prefix) {
    std::lock_guard<std::mutex> g(lock);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->rfind(prefix, 0) == 0) return *it;
    return "";
  }
};

// Formats to the minute, the finest unit an offline message carries here, so 14:05:59 becomes
// "14:05". Using UTC keeps the expected strings independent of the machine's time zone.
std::string UtcText(std::chrono::system_clock::time_point at) {
  const time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
  return when;
}

class ClientTest : public ::testing::Test {
 protected:
  // Number and password match what Make and Online put into the client, so a login succeeds unless
  // a test passes another password.
  void SetUp() override { server_.AddAccount(1001, "secret"); }

  // Builds a client that records each callback as a "kind:details" string, but does not log it in.
  // The callbacks capture the fixture, so a client must not outlive it; the tests hold theirs in
  // locals, which go first.
  std::unique_ptr<TOscarClient> Make(const std::string& password, oscar::TOscarClientSettings s = {}) {
    // The port is filled in together with the server name. A caller that sets s.port but leaves
    // s.server empty gets its port overwritten.
    if (s.server.empty()) {
      s.server = "127.0.0.1";
      s.port = server_.LoginPort();
    }
    s.uin = "1001";
    s.password = password;
    oscar::TOscarClientEvents e;
    e.onLogin = [this] { rec_.Add("login"); };
    e.onLogoff = [this] { rec_.Add("logoff"); };
    e.onConnectionFailed = [this](const std::string& err) { rec_.Add("failed:" + err); };
    e.onError = [this](const std::string& err) { rec_.Add("error:" + err); };
    e.onMessage = [this](const std::string& from, const std::string& text) { rec_.Add("msg:" + from + ":" + text); };
    e.onOfflineMessage = [this](const std::string& from, const std::string& text,
                                std::chrono::system_clock::time_point sent) {
      rec_.Add("offline:" + from + ":" + text + "@" + UtcText(sent));
    };
    e.onAuthRequest = [this](const std::string& from, const std::string& reason) { rec_.Add("auth:" + from + ":" + reason); };
    return std::make_unique<TOscarClient>(s, e);
  }
  // Logs in and waits for both ends, since the client's event and the server's own view may come
  // in either order. EXPECT is used because ASSERT cannot return from a non-void function, so
  // after a timeout the caller still gets the client and the test goes on.
  std::unique_ptr<TOscarClient> Online(oscar::TOscarClientSettings s = {}) {
    auto c = Make("secret", s);
    c->Login();
    EXPECT_TRUE(WaitUntil([&] { return rec_.Has("login") && server_.Online(1001); }));
    return c;
  }

  OscarTestServer server_;
  Recorder rec_;
};

TEST_F(ClientTest, LoginWithTheRightPasswordOnlyAndTheRefusalIsReported) {
  auto bad = Make("wrong");
  bad->Login();
  ASSERT_TRUE(WaitUntil([&] { return rec_.Count("failed:") == 1; }));
  // Read straight after the wait, so the error event must already be recorded when the failure
  // appears. A refused password gives both events, while a dropped connection gives a failure
  // alone.
  EXPECT_EQ(rec_.Count("error:"), 1u);
  EXPECT_NE(rec_.Last("failed:").find("(код 5)"), std::string::npos) << rec_.Last("failed:");
  EXPECT_FALSE(bad->LoggedIn());
  EXPECT_FALSE(server_.Online(1001));

  auto good = Online();
  EXPECT_TRUE(good->LoggedIn());
  // The refused attempt is not counted as a login on the server.
  EXPECT_EQ(server_.Logins(1001), 1);
}

TEST_F(ClientTest, MessagesInEveryFormTheServerDelivers) {
  auto c = Online();
  const Bytes ucs2 = {0x04, 0x1F, 0x04, 0x40, 0x04, 0x38, 0x00, 0x21};  // "При!"
  struct Case {
    std::function<bool()> send;
    std::string want;
  };
  // Expected texts are Windows-1251 whatever form was sent: big-endian 0x041F becomes 0xCF, the
  // UTF-8 pair D0 94 becomes 0xC4, and RTF is reduced to its plain text. Each case has its own
  // sender, so an earlier message cannot satisfy a later wait.
  const Case cases[] = {
      {[&] { return server_.SendChannel1(1001, "2001", 0x0002, ucs2); }, "msg:2001:\xCF\xF0\xE8!"},
      {[&] { return server_.SendChannel1(1001, "2002", 0x0000, Bytes{'h', 'i'}); }, "msg:2002:hi"},
      {[&] { return server_.SendChannel1(1001, "2003", 0x0003, Bytes{0xE4, 0xE0}); }, "msg:2003:\xE4\xE0"},
      {[&] { return server_.SendChannel2(1001, "2004", 1, "\xD0\x94\xD0\xB0", true); }, "msg:2004:\xC4\xE0"},
      {[&] { return server_.SendChannel2(1001, "2005", 1, "{\\rtf1 rich\\par}", false); }, "msg:2005:rich"},
      {[&] { return server_.SendChannel4(1001, 2006, 1, "plain4"); }, "msg:2006:plain4"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(k.send());
    EXPECT_TRUE(WaitUntil([&] { return rec_.Has(k.want); })) << k.want;
  }

  // The reverse direction: Windows-1251 goes out as big-endian two-byte units, 0xCF as 04 1F. The
  // line feed stays a single 00 0A and is not widened to CR LF.
  EXPECT_TRUE(c->SendText("3001", "\xCF\xF0\xE8\xE2\xE5\xF2\n!"));
  ASSERT_TRUE(WaitUntil([&] { return !server_.SentBy(1001).empty(); }));
  const auto sent = server_.SentBy(1001)[0];
  EXPECT_EQ(sent.to, "3001");
  EXPECT_EQ(sent.charset, 0x0002);
  EXPECT_EQ(sent.text, (Bytes{0x04, 0x1F, 0x04, 0x40, 0x04, 0x38, 0x04, 0x32, 0x04, 0x35, 0x04, 0x42, 0, '\n', 0, '!'}));
}

TEST_F(ClientTest, OfflineMessagesArriveWithTheirTimeAndAreDeleted) {
  // The fields are sender, year, month, day, hour, minute and text. They are taken as UTC, so this
  // one must come out as "2024-03-09 14:05".
  server_.QueueOffline(1001, {2001, 2024, 3, 9, 14, 5, "kept"});
  server_.QueueOffline(1001, {2002, 2023, 12, 31, 23, 59, "older"});
  auto c = Online();
  c->RequestOfflineMessages();
  EXPECT_TRUE(WaitUntil([&] { return rec_.Has("offline:2001:kept@2024-03-09 14:05"); }));
  EXPECT_TRUE(WaitUntil([&] { return rec_.Has("offline:2002:older@2023-12-31 23:59"); }));
  // Deletion is polled separately because receiving the messages does not show that the server's
  // store has been emptied yet.
  EXPECT_TRUE(WaitUntil([&] { return server_.OfflineLeft(1001) == 0; }));
}

TEST_F(ClientTest, AnOfflineMessageWithAnImpossibleDateTakesTheTimeItArrived) {
  // Covers a year out of reach, a day its month lacks, month 13, hour 24 and all fields zero. The
  // text is repeated beside each message to build the prefix that finds its event.
  const std::pair<OscarTestServer::OfflineMessage, const char*> cases[] = {
      {{2001, 65535, 12, 31, 23, 59, "far future"}, "far future"},
      {{2002, 2024, 2, 30, 10, 0, "no such day"}, "no such day"},
      {{2003, 2024, 13, 1, 10, 0, "no such month"}, "no such month"},
      {{2004, 2024, 3, 9, 24, 0, "no such hour"}, "no such hour"},
      {{2005, 0, 0, 0, 0, 0, "all zero"}, "all zero"},
  };
  for (const auto& c : cases) server_.QueueOffline(1001, c.first);
  // Taken before the login, so the arrival time of each message lies between this and the reading
  // after the wait.
  const auto before = std::chrono::system_clock::now();
  auto c = Online();
  c->RequestOfflineMessages();
  ASSERT_TRUE(WaitUntil([&] { return rec_.Count("offline:") == std::size(cases); }));
  const auto after = std::chrono::system_clock::now();
  for (const auto& k : cases) {
    const std::string prefix = "offline:" + std::to_string(k.first.from) + ":" + k.second + "@";
    const std::string got = rec_.Last(prefix);
    ASSERT_FALSE(got.empty()) << prefix;
    const std::string when = got.substr(prefix.size());
    // The minute may turn during the test: with readings at 10:00:59 and 10:01:01, both 10:00 and
    // 10:01 are right.
    EXPECT_TRUE(when == UtcText(before) || when == UtcText(after)) << got;
  }
}

TEST_F(ClientTest, AuthorisationRequestsInBothFormsAndTheAnswer) {
  auto c = Online();
  ASSERT_TRUE(server_.SendAuthRequest(1001, "2001", "let me in"));
  EXPECT_TRUE(WaitUntil([&] { return rec_.Has("auth:2001:let me in"); }));
  // The second form packs fields separated by 0xFE, and the reason is the last of six. The literal
  // is split because a hex escape takes in all following hex digits: "\xFEfirst" would swallow the
  // f.
  ASSERT_TRUE(server_.SendChannel4(1001, 2002, 0x06, "nick\xFE" "first\xFE" "last\xFE" "a@b\xFE" "1\xFE" "please"));
  EXPECT_TRUE(WaitUntil([&] { return rec_.Has("auth:2002:please"); }));
  c->Authorize("2001", true);
  ASSERT_TRUE(WaitUntil([&] { return !server_.AuthReplies(1001).empty(); }));
  EXPECT_EQ(server_.AuthReplies(1001)[0], std::make_pair(std::string("2001"), true));
}

TEST_F(ClientTest, ExtendedStatusPacketByteForByte) {
  auto c = Online();
  c->SetExtendedStatus("\xD0\xE0\xE1\xEE\xF2\xE0", "icqmood21");  // "Работа": 12 bytes of UTF-8
  ASSERT_TRUE(WaitUntil([&] { return !server_.ExtendedStatus(1001).empty(); }));
  // The 33 bytes add up as 20 for the note item (4 header, 2 length, 12 text, 2 closing zeros) and
  // 13 for the mood item (4 header, 9 text).
  const Bytes want = {
      0x00, 0x01, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1E,  // SNAC 1/0x1E, flags 0, request 0x1E
      0x00, 0x1D, 0x00, 0x21,                                      // TLV 0x1D, 33 bytes
      0x00, 0x02, 0x04, 0x10, 0x00, 0x0C,                          // note item: 12 + 4, note length 12
      0xD0, 0xA0, 0xD0, 0xB0, 0xD0, 0xB1, 0xD0, 0xBE, 0xD1, 0x82, 0xD0, 0xB0, 0x00, 0x00,
      0x00, 0x0E, 0x00, 0x09, 'i', 'c', 'q', 'm', 'o', 'o', 'd', '2', '1'};
  EXPECT_EQ(server_.ExtendedStatus(1001)[0], want);
}

TEST_F(ClientTest, KeepAlivesFlowWhileOnline) {
  oscar::TOscarClientSettings s;
  s.keepAlive = 20ms;
  auto c = Online(s);
  // Waiting for three shows that the timer repeats and does not fire just once.
  EXPECT_TRUE(WaitUntil([&] { return server_.KeepAlives() >= 3; }));
}

TEST_F(ClientTest, DroppedConnectionIsReportedAndALoginFollows) {
  auto c = Online();
  server_.Drop(1001);
  ASSERT_TRUE(WaitUntil([&] { return rec_.Count("failed:") == 1; }));
  EXPECT_FALSE(c->LoggedIn());
  EXPECT_EQ(rec_.Count("error:"), 0u);
  c->Login();  // at once: a lost session is no failed attempt
  // The recorder still holds the first "login" event, so the server's count of 2 is what proves a
  // new session.
  EXPECT_TRUE(WaitUntil([&] { return server_.Logins(1001) == 2 && c->LoggedIn(); }));
}

TEST_F(ClientTest, LogoffTellsTheServerAndReportsOnce) {
  auto c = Online();
  c->Logoff();
  EXPECT_TRUE(WaitUntil([&] { return rec_.Has("logoff") && server_.Logoffs() == 1; }));
  EXPECT_FALSE(c->SendText("2001", "x"));  // no session: refused, nothing thrown
  // A logoff the user asked for must not look like a lost connection.
  EXPECT_EQ(rec_.Count("failed:"), 0u);
}

TEST_F(ClientTest, ALoginServerThatStaysDownIsRetriedWithGrowingPauses) {
  oscar::TOscarClientSettings s;
  s.server = "127.0.0.1";
  s.port = FreePort();  // nobody listens
  s.retryBase = 150ms;
  auto c = Make("secret", s);
  const auto start = std::chrono::steady_clock::now();
  // Each Login waits for the previous failure to be reported, so the pauses add up: 0 + 150 + 300
  // = 450 ms. Only a lower bound is checked, as a slow machine may take longer.
  for (size_t failures = 1; failures <= 3; ++failures) {
    c->Login();
    ASSERT_TRUE(WaitUntil([&] { return rec_.Count("failed:") == failures; }));
  }
  // No pause before the first attempt, then 150 and 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  EXPECT_NE(rec_.Last("failed:").find("Нет связи с сервером 127.0.0.1:"), std::string::npos);
}

TEST_F(ClientTest, ProxyWithAndWithoutCredentials) {
  struct Case {
    std::string required;  // what the proxy wants
    std::string user, pass;
    bool auth;
    // Expected outcome, which also picks the closing checks: two CONNECT requests after a login,
    // or a 407 in the failure text.
    bool loggedIn;
  };
  const Case cases[] = {
      {"", "", "", false, true},
      {"Basic dXNlcjpwJHNz", "user", "p$ss", true, true},
      {"Basic dXNlcjpwJHNz", "user", "wrong", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.user + "/" + k.pass);
    ConnectProxy proxy(k.required);
    rec_.Clear();
    oscar::TOscarClientSettings s;
    s.server = "localhost";  // the proxy resolves it
    s.port = server_.LoginPort();
    s.proxyHost = "127.0.0.1";
    s.proxyPort = proxy.Port();
    s.proxyAuth = k.auth;
    s.proxyUser = k.user;
    s.proxyPass = k.pass;
    auto c = Make("secret", s);
    c->Login();
    // Waits for either outcome, so a wrong one shows up at once with its reason instead of as a
    // timeout.
    ASSERT_TRUE(WaitUntil([&] { return rec_.Has("login") || rec_.Count("failed:") > 0; }));
    EXPECT_EQ(c->LoggedIn(), k.loggedIn) << rec_.Last("failed:");
    const auto heads = proxy.Heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads[0].rfind("CONNECT localhost:" + std::to_string(server_.LoginPort()) + " HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(heads[0].find("Proxy-Authorization") != std::string::npos, k.auth);
    if (k.loggedIn) {
      // The BOS connection went through the proxy as well.
      ASSERT_EQ(heads.size(), 2u);
      // The trailing space ends the port, otherwise port 1234 would also match 12345.
      EXPECT_EQ(heads[1].rfind("CONNECT 127.0.0.1:" + std::to_string(server_.BosPort()) + " ", 0), 0u);
    } else {
      EXPECT_NE(rec_.Last("failed:").find("407"), std::string::npos);
    }
    c.reset();
  }
}

TEST_F(ClientTest, ABosAddressThatIsNoHostAndPortNeverReachesTheProxy) {
  const std::string bos = std::to_string(server_.BosPort());
  const std::string smuggled = "127.0.0.1:" + bos + " HTTP/1.0\r\n\r\nGET http://evil.example/ HTTP/1.0\r\nX: y";
  // The first two would end the CONNECT line early and add lines of their own. Ports 0 and 65536
  // lie just outside the valid 1 to 65535, and the last host contains a space.
  const std::string bad[] = {smuggled, "127.0.0.1:" + bos + "\r\nX: y", "127.0.0.1:0", "127.0.0.1:65536",
                             "127.0.0.1:-1", "evil host:" + bos};
  for (const auto& address : bad) {
    SCOPED_TRACE(address);
    // The server hands this address to the client during login, so it must be set before Login.
    server_.SetBosAddress(address);
    ConnectProxy proxy("Basic dXNlcjpwJHNz");
    rec_.Clear();
    oscar::TOscarClientSettings s;
    s.server = "127.0.0.1";
    s.port = server_.LoginPort();
    s.proxyHost = "127.0.0.1";
    s.proxyPort = proxy.Port();
    s.proxyAuth = true;
    s.proxyUser = "user";
    s.proxyPass = "p$ss";
    auto c = Make("secret", s);
    c->Login();
    ASSERT_TRUE(WaitUntil([&] { return rec_.Count("failed:") == 1; }));
    const std::string failed = rec_.Last("failed:");
    EXPECT_NE(failed.find("Неверный адрес сервера ICQ"), std::string::npos) << failed;
    // The failure text must stay on one line even when the rejected address contains line breaks.
    EXPECT_EQ(failed.find_first_of("\r\n"), std::string::npos);
    // With the client gone before the requests are counted, no late connection can be added to
    // them.
    c.reset();
    // Only the login connection went through the proxy.
    const auto heads = proxy.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].find("evil"), std::string::npos);
    EXPECT_FALSE(server_.Online(1001));
  }
  // A host name with its port is taken.
  server_.SetBosAddress("localhost:" + bos);
  ConnectProxy proxy;
  rec_.Clear();
  oscar::TOscarClientSettings s;
  // s.server stays empty, so Make fills in the test server's login address.
  s.proxyHost = "127.0.0.1";
  s.proxyPort = proxy.Port();
  auto c = Online(s);
  const auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].rfind("CONNECT localhost:" + bos + " HTTP/1.0\r\n", 0), 0u);
}

TEST_F(ClientTest, MalformedPacketsAreSkippedAndASignoffEndsTheSession) {
  auto c = Online();
  // A SNAC whose ICBM claims more than it holds is skipped; the session stays.
  ASSERT_TRUE(server_.SendRaw(1001, 2, Bytes{0, 4, 0, 7, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
  // Sent after the malformed packet on the same connection, so its arrival proves that the client
  // read past the bad one and kept the session.
  ASSERT_TRUE(server_.SendChannel4(1001, 2001, 1, "still here"));
  EXPECT_TRUE(WaitUntil([&] { return rec_.Has("msg:2001:still here"); }));
  // The server closing the session with a signoff frame is a failure too.
  ASSERT_TRUE(server_.SendRaw(1001, 4, Bytes{0, 9, 0, 2, 0, 1}));
  ASSERT_TRUE(WaitUntil([&] { return rec_.Count("failed:") == 1; }));
  // The signoff carries item 9, two bytes long, with value 1, and that value is the code in the
  // message.
  EXPECT_NE(rec_.Last("failed:").find("(код 1)"), std::string::npos) << rec_.Last("failed:");
}

// Logoff and destruction land at every point of a login: whatever the
// network thread was waiting for when they arrived, nothing may touch the
// dropped connection, and the next login must still come up cleanly.
TEST_F(ClientTest, LogoffAndDestructionAtAnyPointOfALogin) {
  for (int i = 0; i < 150; ++i) {
    auto c = Make("secret");
    c->Login();
    // Sweeps the interruption point through the first 1.5 ms: round 1 sleeps 37 microseconds,
    // round 40 sleeps 1480, and round 41 wraps to 17.
    std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 1500));
    if (i % 3 == 0) continue;  // destroyed mid-login
    c->Logoff();
    c->Login();
    // A different multiplier keeps this delay from moving in step with the first one.
    std::this_thread::sleep_for(std::chrono::microseconds((i * 53) % 1500));
    c->Logoff();
    if (i % 10 == 1) {
      // Drops events left by the interrupted logins, so the failure count below covers what is
      // reported from here on.
      rec_.Clear();
      c->Login();
      ASSERT_TRUE(WaitUntil([&] { return c->LoggedIn(); })) << "round " << i;
      EXPECT_EQ(rec_.Count("failed:"), 0u) << rec_.Last("failed:");
    }
  }
}

}  // namespace
}  // namespace fsrv::test
