// Admission at accept over the real transport library: refused peers are
// disconnected and never reach the point's handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/ini.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tpkt_client.h"
#include "transport/admission.h"
#include "transport/tpkt_server.h"

namespace fsrv::test {
namespace {

// What a point's callbacks reported. They arrive outside the test's own thread, hence the atomic
// counters and the lock around the list. The callbacks keep references to it, so each test
// declares it before the server and it outlives them.
struct Seen {
  std::atomic<int> connects{0}, receives{0}, disconnects{0};
  std::mutex lock;
  std::vector<std::pair<std::string, bool>> refused;  // address, too many
};

void Watch(TTPKTServer& s, Seen& seen) {
  s.SetOnConnect([&](TTPKTServer&, int32_t, const std::string&, int32_t) { ++seen.connects; });
  s.SetOnReceive([&](TTPKTServer&, int32_t, const uint8_t*, int32_t) { ++seen.receives; });
  s.SetOnDisconnect([&](TTPKTServer&, int32_t, const std::string&, int32_t) { ++seen.disconnects; });
}

TTPKTServer::Admission Admit(const std::string& allow, int32_t max, Seen& seen) {
  TTPKTServer::Admission a;
  std::string bad;
  // On a malformed list, bad holds the offending item, which the failure message then shows.
  EXPECT_TRUE(TAllowList::Parse(allow, a.allow, bad)) << bad;
  a.maxConnections = max;
  a.onRefused = [&seen](const std::string& address, int32_t, bool tooMany) {
    std::lock_guard g(seen.lock);
    seen.refused.emplace_back(address, tooMany);
  };
  return a;
}

// A loopback point with `allow` and `max`, watched by `seen`.
void Start(TTPKTServer& s, Seen& seen, const std::string& allow, int32_t max) {
  // Everything is set before the point opens, so even the first peer meets the allow list and the
  // counting handlers.
  s.SetParams("127.0.0.1");
  s.SetPort(FreePort());
  Watch(s, seen);
  s.SetAdmission(Admit(allow, max, seen));
  s.SetActive(true);
}

TEST(Admission, PeerOutsideTheAllowListNeverReachesTheHandlers) {
  Seen seen;
  TTPKTServer s;
  Start(s, seen, "10.0.0.0/8, ::1", 0);
  Client c(s.Port());
  c.SendRecord({1, 2, 3});
  EXPECT_TRUE(c.WaitClosed());
  // The client may see its connection closed before the refusal is reported, so the report is
  // waited for.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard g(seen.lock);
    return seen.refused.size() == 1;
  }));
  EXPECT_EQ(seen.refused[0], std::make_pair(std::string("127.0.0.1"), false));
  // Deactivation ends the callbacks; a count of zero taken after it cannot be spoilt by a late
  // one.
  s.SetActive(false);
  EXPECT_EQ(seen.connects.load() + seen.receives.load() + seen.disconnects.load(), 0);
}

TEST(Admission, ConnectionsBeyondTheLimitAreRefusedUntilOneLeaves) {
  Seen seen;
  TTPKTServer s;
  Start(s, seen, "127.0.0.0/8", 2);
  auto first = std::make_unique<Client>(s.Port());
  Client second(s.Port());
  // Both must be counted before the third connects, or the third might take one of the two places.
  ASSERT_TRUE(WaitUntil([&] { return seen.connects == 2; }));
  Client third(s.Port());
  EXPECT_TRUE(third.WaitClosed());
  {
    std::lock_guard g(seen.lock);
    ASSERT_EQ(seen.refused.size(), 1u);
    EXPECT_TRUE(seen.refused[0].second);
  }
  first.reset();
  // The place is free once the server has noticed the departure, not when the client closes its
  // end.
  ASSERT_TRUE(WaitUntil([&] { return seen.disconnects == 1; }));
  Client fourth(s.Port());
  ASSERT_TRUE(WaitUntil([&] { return seen.connects == 3; }));
  fourth.SendRecord({9});
  EXPECT_TRUE(WaitUntil([&] { return seen.receives == 1; }));
  s.SetActive(false);
  // The first left by itself, the second and fourth were cut off by the deactivation: 3 in all,
  // equal to the connects.
  EXPECT_EQ(seen.disconnects.load(), 3);  // the refused one is never reported
}

TEST(Admission, SettingsFromTheConfigurationAndOneLogLinePerAddress) {
  TempDir dir;
  WriteFile(dir.Slash() + "a.ini", "[P]\r\nAllow=10.0.0.0/8\r\nMaxConnections=5\r\n[BAD]\r\nAllow=10.0.0.0/8, host\r\n");
  platform::TIniFile ini(dir.Slash() + "a.ini");
  std::mutex lock;
  std::vector<std::string> lines;
  // The last argument receives the log lines, the one before it is the limit used when the section
  // sets none. Section P sets 5, so 256 must not appear.
  auto a = ReadAdmission(ini, "P", "ControlPoint", 256, [&](const std::string& l) {
    std::lock_guard g(lock);
    lines.push_back(l);
  });
  EXPECT_EQ(a.maxConnections, 5);
  EXPECT_FALSE(a.allow.Admits("127.0.0.1"));
  // A section that is not there means the default limit and no restriction by address.
  EXPECT_EQ(ReadAdmission(ini, "NONE", "X", 256, {}).maxConnections, 256);
  EXPECT_TRUE(ReadAdmission(ini, "NONE", "X", 256, {}).allow.AdmitsEveryone());
  try {
    ReadAdmission(ini, "BAD", "X", 256, {});
    ADD_FAILURE() << "a bad Allow item was accepted";
  } catch (const ETPKTServerError& e) {
    // The message quotes the item that could not be read, not the valid one before it in the same
    // list.
    EXPECT_NE(std::string(e.what()).find("\"host\""), std::string::npos) << e.what();
  }

  TTPKTServer s;
  s.SetParams("127.0.0.1");
  s.SetPort(FreePort());
  s.SetAdmission(std::move(a));
  s.SetActive(true);
  // Three refusals from one address must leave a single line in the log, so a peer that keeps
  // trying cannot fill it.
  for (int i = 0; i < 3; ++i) {
    Client c(s.Port());
    EXPECT_TRUE(c.WaitClosed());
  }
  s.SetActive(false);
  ASSERT_EQ(lines.size(), 1u);
  // Matched up to the colon, as the client's port after it differs from run to run.
  EXPECT_EQ(lines[0].rfind("ControlPointClientRefused: 127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" (not in Allow)"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace fsrv::test
