/*
 * Admits or refuses password checks by keeping a wait and a busy mark per peer address and per
 * bucket of user names. Begin refuses without marking anything, or marks the entries busy; Done
 * clears those marks, then either drops the address entry and remembers the address as known, or
 * lengthens both waits. Done finds the entries again from its arguments, so it needs the same
 * peer, user and verdict as Begin. An admitted check without Done stays busy for good, because
 * forgetting skips busy entries.
 */
#include "console/login_gate.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "common/error.h"

namespace fsrv {

namespace {

constexpr auto kFirstDelay = std::chrono::milliseconds(250);
constexpr auto kMaxDelay = std::chrono::milliseconds(8000);
constexpr auto kQuiet = std::chrono::minutes(15);
// A check in progress for the same address or name: try again shortly.
constexpr auto kBusyRetry = std::chrono::milliseconds(250);

}  // namespace

TLoginGate::TLoginGate(size_t maxAddresses, size_t maxKnown) : maxAddresses_(maxAddresses), maxKnown_(maxKnown) {
  if (sodium_init() < 0) throw Exception("Web console: the crypto library does not start");
  static_assert(sizeof hashKey_ == crypto_shorthash_KEYBYTES);
  // The key is random for each gate, so a name falls into different buckets from one run to the
  // next.
  crypto_shorthash_keygen(hashKey_.data());
}

std::string TLoginGate::AddressKey(const std::string& peer) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, peer.c_str(), &v6) != 1) return peer;
  // An IPv4 peer seen through an IPv6 socket gets the same key as over plain IPv4; otherwise it
  // would be cut to a /64 shared by all mapped addresses.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  // One holder of a /64 has every address in it.
  std::memset(&v6.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

size_t TLoginGate::Bucket(const std::string& user) const {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(user.data()), user.size(), hashKey_.data());
  uint64_t v = 0;
  std::memcpy(&v, out, sizeof v);
  return static_cast<size_t>(v % kNameBuckets);
}

bool TLoginGate::Known(const std::string& key) const {
  return std::find(known_.begin(), known_.end(), key) != known_.end();
}

void TLoginGate::MakeKnown(const std::string& key) {
  // Removing first keeps the list free of duplicates and moves a returning address to the front,
  // so the one dropped is the longest without a login.
  known_.remove(key);
  known_.push_front(key);
  if (known_.size() > maxKnown_) known_.pop_back();
}

void TLoginGate::Fail(TEntry& e, Clock::time_point now) {
  e.failures = std::min(e.failures + 1, 16u);
  // Failure 1 waits 250 ms, failure 2 500 ms, failure 6 250 * 32 = 8000 ms, the cap. Stopping the
  // count at 16 keeps the shift at 15 or less.
  e.next = now + std::min<Clock::duration>(kFirstDelay * (1u << (e.failures - 1)), kMaxDelay);
  e.last = now;
}

void TLoginGate::Forget(TEntry& e, Clock::time_point now) {
  if (!e.busy && e.failures > 0 && now - e.last > kQuiet) e = TEntry{};
}

TLoginGate::TEntry* TLoginGate::AddressEntry(const std::string& key, Clock::time_point now) {
  if (const auto it = addresses_.find(key); it != addresses_.end()) return &it->second;
  if (addresses_.size() >= maxAddresses_)
    std::erase_if(addresses_, [&](const auto& a) { return !a.second.busy && now - a.second.last > kQuiet; });
  if (addresses_.size() >= maxAddresses_) return nullptr;
  return &addresses_[key];
}

TLoginGate::Clock::duration TLoginGate::Wait(const std::string& peer, Clock::time_point now) const {
  const auto it = addresses_.find(AddressKey(peer));
  if (it == addresses_.end()) return {};
  const TEntry& a = it->second;
  // The same rule as Forget, applied without changing the entry, since this method is const.
  if (!a.busy && a.failures > 0 && now - a.last > kQuiet) return {};
  if (a.busy) return kBusyRetry;
  return a.next > now ? a.next - now : Clock::duration{};
}

TLoginGate::TVerdict TLoginGate::Begin(const std::string& peer, const std::string& user, Clock::time_point now) {
  TVerdict v;
  const std::string key = AddressKey(peer);
  v.known = Known(key);
  if (const auto wait = Wait(peer, now); wait > Clock::duration{}) {
    v.retryAfter = wait;
    return v;
  }
  // The name is checked before AddressEntry runs, so an attempt refused for its name takes no
  // place in the address table.
  TEntry& name = names_[Bucket(user)];
  Forget(name, now);
  if (!v.known) {
    if (name.busy || name.next > now) {
      v.retryAfter = name.busy ? Clock::duration(kBusyRetry) : name.next - now;
      return v;
    }
  }
  TEntry* a = AddressEntry(key, now);
  if (!a) {
    // Every address remembered is still waiting: a new one waits as they do.
    v.retryAfter = kMaxDelay;
    return v;
  }
  Forget(*a, now);
  a->busy = true;
  a->last = now;
  // A known address neither waits for the name's turn nor takes it; heldName tells Done whether
  // the mark is this check's to clear.
  v.heldName = !v.known;
  if (v.heldName) name.busy = true;
  v.admitted = true;
  return v;
}

TLoginGate::Clock::duration TLoginGate::Done(const std::string& peer, const std::string& user, const TVerdict& v,
                                             bool good, Clock::time_point now) {
  const std::string key = AddressKey(peer);
  TEntry& name = names_[Bucket(user)];
  if (v.heldName) name.busy = false;
  const auto it = addresses_.find(key);
  if (it != addresses_.end()) it->second.busy = false;
  if (good) {
    if (it != addresses_.end()) addresses_.erase(it);
    MakeKnown(key);
    return {};
  }
  // The name's wait grows after a known address fails too.
  Fail(name, now);
  if (it == addresses_.end()) return kMaxDelay;
  Fail(it->second, now);
  return it->second.next - now;
}

}  // namespace fsrv
