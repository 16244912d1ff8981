// TReadThrottle: holds back one client of a point whose received bytes are
// queued for a worker faster than the worker handles them.
//
// The point's handler calls Queued() before it queues work, the worker calls
// Drained() once it has handled it. Past the bound the client is no longer
// read (TCP then holds the peer back); at half the bound reading resumes.
// Thread-safe; the reading switch is made under the throttle's lock, so the
// last call wins. The point must outlive the throttle.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace fsrv {

class TTPKTServer;

class TReadThrottle {
 public:
  struct TBacklog {
    size_t Queued = 0;
    size_t HighWater = 0;  // the most ever queued
    bool Paused = false;   // reading stopped

    // Joins another connection's: queued bytes add up, the high-water mark is
    // the largest one, paused when either is.
    void Add(const TBacklog& other) {
      Queued += other.Queued;
      HighWater = HighWater > other.HighWater ? HighWater : other.HighWater;
      Paused = Paused || other.Paused;
    }
  };

  TReadThrottle(TTPKTServer& point, int32_t client, size_t bound) : point_(point), client_(client), bound_(bound) {}
  TReadThrottle(const TReadThrottle&) = delete;
  TReadThrottle& operator=(const TReadThrottle&) = delete;

  void Queued(size_t length);
  void Drained(size_t length);
  // The connection has closed: its number may soon name another one, so
  // reading is no longer switched for it.
  void Detach();
  TBacklog Backlog() const;

 private:
  TTPKTServer& point_;
  const int32_t client_;
  const size_t bound_;
  mutable std::mutex lock_;
  TBacklog backlog_;
  bool detached_ = false;
};

}  // namespace fsrv
