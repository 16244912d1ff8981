// Monotonic counters and a latency histogram for the metrics: written on hot
// paths with one relaxed atomic add, read at any time without a lock. A
// reader sees each number on its own; a snapshot of several is not atomic.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace fsrv {

class TCounter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Cumulative buckets in microseconds (upper bounds), plus +Inf.
class TLatencyHistogram {
 public:
  static constexpr std::array<uint64_t, 10> kBoundsUs = {100,    250,    500,     1000,    2500,
                                                          5000,   10000,  50000,   250000,  1000000};
  static constexpr size_t kBuckets = kBoundsUs.size() + 1;  // the last is +Inf

  void Observe(uint64_t us) {
    size_t i = 0;
    while (i < kBoundsUs.size() && us > kBoundsUs[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sumUs_.fetch_add(us, std::memory_order_relaxed);
  }

  struct TSnapshot {
    std::array<uint64_t, kBuckets> counts{};  // per bucket, not cumulative
    uint64_t sumUs = 0;
    uint64_t Count() const {
      uint64_t n = 0;
      for (uint64_t c : counts) n += c;
      return n;
    }
  };
  TSnapshot Get() const {
    TSnapshot s;
    for (size_t i = 0; i < kBuckets; ++i) s.counts[i] = counts_[i].load(std::memory_order_relaxed);
    s.sumUs = sumUs_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::array<std::atomic<uint64_t>, kBuckets> counts_{};
  std::atomic<uint64_t> sumUs_{0};
};

}  // namespace fsrv
