// The allow-list of a listening point, and the refusal log throttle.
#include "transport/allow_list.h"

#include <gtest/gtest.h>

namespace fsrv {
namespace {

TEST(AllowList, AdmitsByAddressAndRange) {
  struct Case {
    const char* list;
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      {"", "203.0.113.9", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8, ::1", "127.45.3.2", true},
      {"127.0.0.0/8, ::1", "::1", true},
      {"127.0.0.0/8 ::1", "::2", false},
      {"10.1.0.0/15", "10.0.255.1", true},
      {"10.1.0.0/15", "10.2.0.1", false},
      {"192.168.1.0/24", "::ffff:192.168.1.77", true},   // IPv4 peer on a dual-stack point
      {"::ffff:192.168.1.0/120", "192.168.1.5", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1%eth0", false},
      {"fe80::/10", "fe80::1%eth0", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "not-an-address", false},
  };
  for (const auto& c : cases) {
    TAllowList list;
    std::string bad;
    ASSERT_TRUE(TAllowList::Parse(c.list, list, bad)) << c.list << ": " << bad;
    EXPECT_EQ(list.Admits(c.peer), c.admitted) << c.list << " / " << c.peer;
  }
}

// One bad item fails the whole list, even after a good one, and comes back as it was written,
// prefix included.
TEST(AllowList, RefusesItemsThatAreNoAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1, localhost", "localhost"}, {"10.0.0.0/33", "10.0.0.0/33"}, {"::1/129", "::1/129"},
      {"10.0.0.0/", "10.0.0.0/"},           {"10.0.0.0/-1", "10.0.0.0/-1"}, {"1.2.3", "1.2.3"},
      {"10.0.0.0/8x", "10.0.0.0/8x"},
  };
  for (const auto& [text, item] : cases) {
    TAllowList list;
    std::string bad;
    EXPECT_FALSE(TAllowList::Parse(text, list, bad)) << text;
    EXPECT_EQ(bad, item);
  }
}

TEST(RefusalThrottle, OncePerAddressPerPeriodWithinCapacity) {
  using namespace std::chrono_literals;
  TRefusalThrottle t(60s, 2);
  const auto t0 = TRefusalThrottle::Clock::time_point{} + 1h;
  EXPECT_TRUE(t.ShouldLog("10.0.0.1", t0));
  EXPECT_FALSE(t.ShouldLog("10.0.0.1", t0 + 59s));
  EXPECT_TRUE(t.ShouldLog("10.0.0.2", t0 + 1s));
  // Full, and both were refused within the minute: a third stays unlogged
  // rather than growing the table.
  EXPECT_FALSE(t.ShouldLog("10.0.0.3", t0 + 2s));
  // A full period counts as over, and the suppressed call at 59 s did not restart it.
  EXPECT_TRUE(t.ShouldLog("10.0.0.1", t0 + 60s));
  EXPECT_TRUE(t.ShouldLog("10.0.0.3", t0 + 62s));  // 10.0.0.2's minute is over
}

}  // namespace
}  // namespace fsrv
