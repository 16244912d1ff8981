/*
 * Turns the monotonic clock's seconds and nanoseconds into whole milliseconds, cut to 32 bits.
 */
#include "platform/tick.h"

#include <ctime>

namespace fsrv::platform {
uint32_t GetTickCount() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}
}  // namespace fsrv::platform
