// Which peers a listening point admits: an allow-list of addresses and CIDR
// ranges (IPv4 and IPv6), and a throttle for the refusal log lines.
// Pure values; a parsed list is read-only and may be shared between threads.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace fsrv {

class TAllowList {
 public:
  // "127.0.0.1, 10.0.0.0/8, ::1, fd00::/8": items separated by commas or
  // blanks. An empty text admits everyone. False with the bad item in `error`.
  static bool Parse(const std::string& text, TAllowList& out, std::string& error);

  bool AdmitsEveryone() const { return ranges_.empty(); }
  // `address` as the transport reports it; an IPv4-mapped IPv6 address
  // counts as the IPv4 address. Text that is no address is refused.
  bool Admits(const std::string& address) const;

 private:
  struct Range {
    bool v6 = false;
    uint8_t bytes[16] = {};
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

// Says whether a refusal of `address` is to be logged: once per address per
// `period`. Remembers at most `capacity` addresses, so a flood of sources
// cannot grow it. Not thread-safe.
class TRefusalThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TRefusalThrottle(Clock::duration period = std::chrono::minutes(1), size_t capacity = 4096)
      : period_(period), capacity_(capacity) {}
  bool ShouldLog(const std::string& address, Clock::time_point now);

 private:
  Clock::duration period_;
  size_t capacity_;
  std::unordered_map<std::string, Clock::time_point> last_;
};

}  // namespace fsrv
