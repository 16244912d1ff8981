#pragma once
#include <cstdint>

namespace fsrv::platform {
// Milliseconds of CLOCK_MONOTONIC, wrapping at 2^32 like the Windows tick count.
uint32_t GetTickCount();
}  // namespace fsrv::platform
