// The console's parts that need no server: its configuration, the WAV made
// on the fly and the byte ranges over it, the store's listing and the gate of
// log-in attempts.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/error.h"
#include "console/console_config.h"
#include "console/login_gate.h"
#include "console/request_origin.h"
#include "console/message_list.h"
#include "console/message_wave.h"
#include "store/voice_lib.h"
#include "tests/support/temp_dir.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using namespace std::chrono_literals;

const char kHash[] = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo";

TEST(ConsoleConfig, OffUnlessAPortIsGiven) {
  for (const char* text : {"", "[WEB_CONSOLE]\r\nIP=127.0.0.1\r\n", "[WEB_CONSOLE]\r\nPort=0\r\n"})
    EXPECT_FALSE(ConsoleConfigFromText(text).has_value()) << text;
}

TEST(ConsoleConfig, ReadsTheSectionWithItsDefaults) {
  const auto c =
      ConsoleConfigFromText(std::string("[WEB_CONSOLE]\r\nPort=25080\r\nIP=127.0.0.1\r\nAllow=127.0.0.0/8\r\n"
                                        "User.admin=") +
                            kHash + "\r\nUser.ops=" + kHash + "\r\n");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->port, 25080);
  EXPECT_EQ(c->sessionIdle, 900);
  EXPECT_EQ(c->maxUpload, 100ull * 1024 * 1024);
  EXPECT_FALSE(c->Tls());
  EXPECT_TRUE(c->allow.Admits("127.0.0.5"));
  EXPECT_FALSE(c->allow.Admits("10.0.0.1"));
  ASSERT_EQ(c->users.size(), 2u);
  EXPECT_EQ(c->users.at("admin"), kHash);
}

TEST(ConsoleConfig, RefusesWhatCannotRunAsWritten) {
  struct Case {
    const char* lines;
    const char* named;  // in the error
  } cases[] = {
      {"IP=0.0.0.0", "loopback"},  // plain HTTP off loopback
      {"", "loopback"},            // every address, plain
      {"IP=192.0.2.1", "loopback"},
      {"IP=127.0.0.1\r\nAllow=10.0.0.0/33", "Allow"},
      {"IP=not-an-address", "IP"},
      {"IP=127.0.0.1\r\nCertFile=c.pem", "KeyFile"},
      {"IP=127.0.0.1\r\nUser.admin=secret", "User.admin"},  // a password, not its hash
      {"IP=127.0.0.1\r\nSessionIdle=0", "SessionIdle"},
      {"IP=127.0.0.1\r\nMaxUpload=-1", "MaxUpload"},
  };
  for (const auto& c : cases) {
    try {
      ConsoleConfigFromText(std::string("[WEB_CONSOLE]\r\nPort=1\r\n") + c.lines + "\r\n");
      ADD_FAILURE() << c.lines;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  // With TLS any address will do.
  EXPECT_TRUE(ConsoleConfigFromText("[WEB_CONSOLE]\r\nPort=1\r\nIP=0.0.0.0\r\nCertFile=c\r\nKeyFile=k\r\n"));
}

// The WAV made on the fly is byte for byte the file the store's writer makes,
// for an odd count (pad byte) and an even one.
TEST(MessageWave, IsTheStoreWritersFile) {
  TempDir dir;
  for (uint32_t count : {0u, 1u, 8000u, 8001u}) {
    std::vector<uint8_t> alaw(count);
    for (uint32_t i = 0; i < count; ++i) alaw[i] = uint8_t(i * 7);
    const std::string path = dir.Slash() + "w.wav";
    uint32_t written = count;
    ASSERT_EQ(WriteWaveFile(path, ALawFormat(), alaw.data(), written), 0);
    const std::string expected = ReadFile(path);
    const std::string made = AlawWaveHead(count) + std::string(alaw.begin(), alaw.end()) + std::string(count & 1, '\0');
    // All but the fact chunk's sample count, which the writer computes in
    // floating point and can leave one short; here it is exact.
    constexpr size_t kFact = 12 + 8 + 18 + 8;
    ASSERT_EQ(made.size(), expected.size()) << count;
    EXPECT_TRUE(made.substr(0, kFact) == expected.substr(0, kFact)) << count;
    EXPECT_TRUE(made.substr(kFact + 4) == expected.substr(kFact + 4)) << count;
    const auto* fact = reinterpret_cast<const uint8_t*>(made.data() + kFact);
    EXPECT_EQ(uint32_t(fact[0] | fact[1] << 8 | fact[2] << 16 | fact[3] << 24), count);
    EXPECT_EQ(AlawWaveSize(count), expected.size()) << count;
  }
}

TEST(MessageWave, RangeHeaders) {
  using K = TByteRange::Kind;
  struct Case {
    const char* header;
    K kind;
    uint64_t first, last;
  } cases[] = {
      {"", K::Whole, 0, 0},
      {"bytes=0-9", K::Part, 0, 9},
      {"bytes=10-", K::Part, 10, 99},
      {"bytes=90-200", K::Part, 90, 99},  // clipped to the end
      {"bytes=-5", K::Part, 95, 99},
      {"bytes=-500", K::Part, 0, 99},
      {"bytes=100-", K::Unsatisfiable, 0, 0},
      {"bytes=-0", K::Unsatisfiable, 0, 0},
      {"bytes=5-2", K::Whole, 0, 0},      // invalid: ignored
      {"bytes=0-1,5-6", K::Whole, 0, 0},  // several: the whole is sent
      {"items=0-1", K::Whole, 0, 0},
      {"bytes=x-1", K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    const TByteRange r = ParseRange(c.header, 100);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == K::Part) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(MessageList, NewestFirstWithinTheRange) {
  TempDir dir;
  const std::string root = dir.Slash();
  auto put = [&](uint32_t id, const std::string& ext, const std::string& bytes) {
    char digits[11];
    std::snprintf(digits, sizeof digits, "%010u", id);
    const std::string d = digits;
    const fs::path p = root + d.substr(0, 1) + "/" + d.substr(1, 3) + "/" + d.substr(4, 3);
    fs::create_directories(p);
    WriteFile((p / (d.substr(7, 3) + ext)).string(), bytes);
  };
  put(5, ".fsf", std::string(16000, '\x55'));
  put(999, ".fsf", "x");
  put(1000, ".mail", "----------Message Description\r\n");
  put(2000001, ".http", "---IN DATA---\r\n");
  put(3000000001u, ".fsf", "y");
  WriteFile(root + "0/000/000/.005.fsf.part", "temporary");  // an upload under way is no message
  auto ids = [&](uint32_t from, uint32_t to, size_t limit) {
    std::vector<uint32_t> out;
    for (const auto& e : ListMessages(root, from, to, limit)) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(1, UINT32_MAX, 100), (std::vector<uint32_t>{3000000001u, 2000001, 1000, 999, 5}));
  EXPECT_EQ(ids(1, UINT32_MAX, 2), (std::vector<uint32_t>{3000000001u, 2000001}));
  EXPECT_EQ(ids(6, 2000001, 100), (std::vector<uint32_t>{2000001, 1000, 999}));
  EXPECT_EQ(ids(1000, 1000, 100), (std::vector<uint32_t>{1000}));
  EXPECT_TRUE(ids(6, 998, 100).empty());
  const auto all = ListMessages(root, 1, 5, 10);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].size, 16000u);
  EXPECT_EQ(all[0].kind, MessageKind::Voice);
  EXPECT_EQ(ListMessages(root, 1000, 1000, 1)[0].kind, MessageKind::Mail);
  EXPECT_EQ(ListMessages(root, 2000001, 2000001, 1)[0].kind, MessageKind::Http);
}

// Fails one check of `user` from `peer` at `now`; the wait it returns (or -1
// when the attempt was not even admitted).
TLoginGate::Clock::duration FailOnce(TLoginGate& g, const std::string& peer, const std::string& user,
                                     TLoginGate::Clock::time_point now) {
  const auto v = g.Begin(peer, user, now);
  if (!v.admitted) return -1ms;
  return g.Done(peer, user, v, false, now);
}

TEST(LoginGate, OneCheckAtATimeThenAGrowingWait) {
  TLoginGate g;
  auto now = TLoginGate::Clock::now();
  const auto first = g.Begin("10.0.0.1", "admin", now);
  ASSERT_TRUE(first.admitted);
  // While it runs, neither the address (under any name) nor the name (from
  // any stranger) gets another.
  EXPECT_FALSE(g.Begin("10.0.0.1", "other", now).admitted);
  EXPECT_FALSE(g.Begin("10.0.0.2", "admin", now).admitted);
  auto wait = g.Done("10.0.0.1", "admin", first, false, now);
  EXPECT_EQ(wait, 250ms);
  for (const auto want : {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms}) {
    EXPECT_FALSE(g.Begin("10.0.0.1", "admin", now + wait - 1ms).admitted) << want.count();
    const auto refused = g.Begin("10.0.0.3", "admin", now + wait - 1ms);
    EXPECT_FALSE(refused.admitted) << "the name waits for every stranger";
    EXPECT_EQ(refused.retryAfter, 1ms);
    now += wait;
    wait = FailOnce(g, "10.0.0.1", "admin", now);
    EXPECT_EQ(wait, want);
  }
  // A quiet quarter of an hour forgets it.
  now += 16min;
  EXPECT_EQ(FailOnce(g, "10.0.0.1", "admin", now), 250ms);
}

TEST(LoginGate, AKnownAddressSkipsTheNamesWaitAndSuccessClearsItsOwn) {
  TLoginGate g;
  auto now = TLoginGate::Clock::now();
  const auto ok = g.Begin("10.0.0.7", "admin", now);
  ASSERT_TRUE(ok.admitted);
  EXPECT_FALSE(ok.known);
  EXPECT_EQ(g.Done("10.0.0.7", "admin", ok, true, now), 0ms);
  for (int i = 0; i < 6; ++i) {
    now += 9s;
    EXPECT_GT(FailOnce(g, "192.0.2." + std::to_string(i), "admin", now), 0ms);
  }
  EXPECT_FALSE(g.Begin("192.0.2.99", "admin", now).admitted);
  const auto known = g.Begin("10.0.0.7", "admin", now);
  EXPECT_TRUE(known.admitted);
  EXPECT_TRUE(known.known);
  g.Done("10.0.0.7", "admin", known, true, now);
  // The stranger's wait on the name is still there.
  EXPECT_FALSE(g.Begin("192.0.2.99", "admin", now).admitted);
}

TEST(LoginGate, AFullTableForgetsNoAddressThatStillWaits) {
  TLoginGate g(64);
  auto now = TLoginGate::Clock::now();
  for (int i = 0; i < 4; ++i, now += 9s) FailOnce(g, "127.0.0.1", "admin", now);
  // Thousands of other addresses fail, each under a name of its own.
  int admitted = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string peer = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
    if (FailOnce(g, peer, "name" + std::to_string(i), now) >= 0ms) ++admitted;
  }
  EXPECT_LE(admitted, 64);
  EXPECT_FALSE(g.Begin("10.250.0.1", "late", now).admitted) << "a new address waits while the table is full";
  // Past the longest wait a name can have (names share hashed buckets, and one
  // of the thousands may share the bucket of "admin"), short of the quiet time.
  now += 9s;
  EXPECT_EQ(FailOnce(g, "127.0.0.1", "admin", now), 4000ms) << "127.0.0.1 is still remembered";
  // Entries that have gone quiet make room again.
  now += 16min;
  EXPECT_TRUE(g.Begin("10.200.0.1", "someone", now).admitted);
}

TEST(LoginGate, AnIpv6PeerIsCountedByItsSlash64) {
  struct Case {
    const char* peer;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"?", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(TLoginGate::AddressKey(c.peer), c.key) << c.peer;
  TLoginGate g;
  const auto now = TLoginGate::Clock::now();
  FailOnce(g, "2001:db8:1:2::1", "admin", now);
  EXPECT_GT(g.Wait("2001:db8:1:2::ffff", now), 0ms);
  EXPECT_EQ(g.Wait("2001:db8:1:3::1", now), 0ms);
}

TEST(RequestOrigin, OnlyTheConsolesOwnNamesAndPages) {
  const std::set<std::string> names{"console.example.org"};
  struct Case {
    const char* host;
    const char* local;
    bool admitted;
  } hosts[] = {
      {"127.0.0.1", "127.0.0.1", true},          {"127.0.0.1:25080", "127.0.0.1", true},
      {"localhost:25080", "127.0.0.1", true},    {"Console.Example.ORG", "192.0.2.7", true},
      {"[::1]:25080", "::1", true},              {"[0:0::1]", "::1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},   {"evil.example", "127.0.0.1", false},
      {"evil.example:25080", "127.0.0.1", false}, {"127.0.0.2", "127.0.0.1", false},
      {"192.0.2.7.evil.example", "192.0.2.7", false}, {"[::1", "::1", false},
      {":25080", "127.0.0.1", false},            {"[::1]x", "::1", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(HostAdmitted(c.host, c.local, names), c.admitted) << c.host;
  struct OriginCase {
    const char* origin;
    const char* host;
    bool tls;
    bool admitted;
  } origins[] = {
      {"", "127.0.0.1:25080", false, true},
      {"http://127.0.0.1:25080", "127.0.0.1:25080", false, true},
      {"HTTP://LOCALHOST:25080", "localhost:25080", false, true},
      {"https://127.0.0.1:25080", "127.0.0.1:25080", false, false},
      {"http://127.0.0.1:25080", "127.0.0.1:25080", true, false},
      {"http://127.0.0.1:8080", "127.0.0.1:25080", false, false},
      {"http://evil.example", "127.0.0.1:25080", false, false},
      {"null", "127.0.0.1:25080", false, false},
  };
  for (const auto& c : origins) EXPECT_EQ(OriginAdmitted(c.origin, c.host, c.tls), c.admitted) << c.origin;
}

}  // namespace
}  // namespace fsrv
