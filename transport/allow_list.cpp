/*
 * Decides whether a peer address falls into a configured set of ranges, and whether its refusal
 * should be logged again. Parse stores each item as bytes, an address family and a prefix length.
 * Admits brings the peer's address into the same form through ParseAddress, then compares the
 * leading bits. TRefusalThrottle is independent of the list and keeps its own table of times.
 */
#include "transport/allow_list.h"

#include <arpa/inet.h>

#include <cstring>

namespace fsrv {

namespace {

// Parses an address into 16 bytes; IPv4 (and IPv4-mapped IPv6) gives v6 = false
// with the four bytes first.
bool ParseAddress(const std::string& text, bool& v6, uint8_t bytes[16]) {
  std::memset(bytes, 0, 16);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    v6 = false;
    std::memcpy(bytes, &a4, 4);
    return true;
  }
  std::string t = text;
  // A scope ("fe80::1%eth0") does not change which range the address is in.
  if (auto pct = t.find('%'); pct != std::string::npos) t.resize(pct);
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  in6_addr a6{};
  if (inet_pton(AF_INET6, t.c_str(), &a6) != 1) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, kMapped, 12) == 0) {
    v6 = false;
    std::memcpy(bytes, a6.s6_addr + 12, 4);
    return true;
  }
  v6 = true;
  std::memcpy(bytes, a6.s6_addr, 16);
  return true;
}

bool PrefixMatches(const uint8_t* a, const uint8_t* b, int prefix) {
  const int whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  // Stopping here for whole bytes also keeps a /128 from reading a[16], past the end of the array.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool TAllowList::Parse(const std::string& text, TAllowList& out, std::string& error) {
  // On failure, out keeps the ranges read before the bad item, possibly none, and an empty list
  // admits everyone. The caller must therefore not use out after false.
  out.ranges_.clear();
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find_first_of(", \t", p);
    if (e == std::string::npos) e = text.size();
    const std::string item = text.substr(p, e - p);
    p = e + 1;
    // A comma followed by a blank yields an empty item between them, which is skipped.
    if (item.empty()) continue;
    Range r;
    std::string addr = item;
    int prefix = -1;
    if (auto slash = item.find('/'); slash != std::string::npos) {
      addr = item.substr(0, slash);
      const std::string bits = item.substr(slash + 1);
      // At most three digits are let through, so stoi below can neither fail nor overflow.
      if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) {
        error = item;
        return false;
      }
      prefix = std::stoi(bits);
    }
    if (!ParseAddress(addr, r.v6, r.bytes)) {
      error = item;
      return false;
    }
    const int width = r.v6 ? 128 : 32;
    // An IPv4-mapped range written in IPv6 form counts its prefix over 128 bits.
    if (!r.v6 && addr.find(':') != std::string::npos && prefix >= 0) prefix -= 96;
    // The search for a slash tells a missing prefix, which means the full width, from one that the
    // subtraction made negative.
    if (prefix < 0 && item.find('/') == std::string::npos) prefix = width;
    if (prefix < 0 || prefix > width) {
      error = item;
      return false;
    }
    r.prefix = prefix;
    out.ranges_.push_back(r);
  }
  return true;
}

bool TAllowList::Admits(const std::string& address) const {
  if (ranges_.empty()) return true;
  bool v6 = false;
  uint8_t bytes[16];
  if (!ParseAddress(address, v6, bytes)) return false;
  for (const auto& r : ranges_)
    if (r.v6 == v6 && PrefixMatches(r.bytes, bytes, r.prefix)) return true;
  return false;
}

bool TRefusalThrottle::ShouldLog(const std::string& address, Clock::time_point now) {
  auto it = last_.find(address);
  if (it != last_.end()) {
    // A suppressed refusal leaves the stored time alone, so an address that keeps trying is still
    // logged once per period.
    if (now - it->second < period_) return false;
    it->second = now;
    return true;
  }
  // Expired entries are swept out just when the table is full, so the usual call stays a single
  // lookup.
  if (last_.size() >= capacity_) {
    for (auto i = last_.begin(); i != last_.end();)
      i = now - i->second >= period_ ? last_.erase(i) : std::next(i);
    // Still full: every remembered address was refused within the period.
    if (last_.size() >= capacity_) return false;
  }
  last_.emplace(address, now);
  return true;
}

}  // namespace fsrv
