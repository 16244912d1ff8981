// TLoginGate: who may have a password checked now.
//
// Attempts are counted per peer address (an IPv6 address by its /64) and per
// user name (by a keyed hash of the name into a fixed number of buckets, so
// that the buckets neither grow with the names tried nor tell which names
// exist). Each address and each name has one check at a time; after a
// failure the next is admitted only once a wait has passed that doubles with
// each failure (0.25 s up to 8 s). Failures are forgotten after a quiet
// quarter of an hour.
//
// The address table is bounded and never cleared to make room: a full table
// drops only quiet entries, and while none is quiet a new failing address
// waits as one that failed often. An address that has logged in is known
// (a bounded set of the latest ones): its attempts skip the name's wait, so
// guesses at an operator's name from elsewhere do not lock the operator out.
//
// Threading: not thread-safe; the console calls it on its I/O thread.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace fsrv {

class TLoginGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kNameBuckets = 1024;

  explicit TLoginGate(size_t maxAddresses = 4096, size_t maxKnown = 256);

  struct TVerdict {
    bool admitted = false;
    bool known = false;             // the address has logged in before
    bool heldName = false;          // the check holds the name's turn
    Clock::duration retryAfter{};   // when refused: how long until the next may come
  };
  // Asks for a check of `user`'s password from `peer`. Admitted: the check is
  // the caller's, and Done must follow.
  TVerdict Begin(const std::string& peer, const std::string& user, Clock::time_point now);
  // The result of the check `v` admitted; returns the wait before this
  // address's next attempt.
  Clock::duration Done(const std::string& peer, const std::string& user, const TVerdict& v, bool good,
                       Clock::time_point now);
  // How long `peer` still has to wait (zero: it may try), without counting.
  Clock::duration Wait(const std::string& peer, Clock::time_point now) const;

  // The key an address is counted under.
  static std::string AddressKey(const std::string& peer);

 private:
  struct TEntry {
    unsigned failures = 0;
    bool busy = false;
    Clock::time_point next{};  // no attempt before
    Clock::time_point last{};  // the latest attempt
  };
  size_t Bucket(const std::string& user) const;
  bool Known(const std::string& key) const;
  void MakeKnown(const std::string& key);
  TEntry* AddressEntry(const std::string& key, Clock::time_point now);
  static void Fail(TEntry& e, Clock::time_point now);
  static void Forget(TEntry& e, Clock::time_point now);

  const size_t maxAddresses_, maxKnown_;
  std::array<unsigned char, 16> hashKey_{};
  std::unordered_map<std::string, TEntry> addresses_;
  std::array<TEntry, kNameBuckets> names_{};
  std::list<std::string> known_;  // latest first
};

}  // namespace fsrv
