/*
 * Counts the bytes waiting for a worker and switches the client's reading off at the bound and on
 * again at half of it: with a bound of 1000, off at 1000 and on at 500.
 */
#include "transport/read_throttle.h"

#include <algorithm>

#include "transport/tpkt_server.h"

namespace fsrv {

void TReadThrottle::Queued(size_t length) {
  std::lock_guard g(lock_);
  backlog_.Queued += length;
  backlog_.HighWater = std::max(backlog_.HighWater, backlog_.Queued);
  if (!detached_ && !backlog_.Paused && backlog_.Queued >= bound_) {
    backlog_.Paused = true;
    point_.SetReading(client_, false);
  }
}

void TReadThrottle::Drained(size_t length) {
  std::lock_guard g(lock_);
  // The count is unsigned, so the subtraction is capped to keep it from wrapping below zero.
  backlog_.Queued -= std::min(length, backlog_.Queued);
  if (!detached_ && backlog_.Paused && backlog_.Queued <= bound_ / 2) {
    backlog_.Paused = false;
    point_.SetReading(client_, true);
  }
}

void TReadThrottle::Detach() {
  std::lock_guard g(lock_);
  detached_ = true;
}

TReadThrottle::TBacklog TReadThrottle::Backlog() const {
  std::lock_guard g(lock_);
  return backlog_;
}

}  // namespace fsrv
