// TVoiceStats: what the voice side has done since the start, for the metrics.
// Owned by the connection manager (it outlives every voice link); written on
// the voice worker, read from any thread without a lock.
#pragma once
#include "common/counters.h"

namespace fsrv {

struct TVoiceStats {
  TCounter playsStarted, playsOk, playsFailed, playsStopped;
  TCounter recordsStarted, recordsOk, recordsFailed, recordsStopped;
  // A kernel's voice command: received on the transport thread -> handled
  // (answered or handed to the driver) on the voice worker.
  TLatencyHistogram commandLatency;
};

// One channel as the status shows it.
struct TChannelState {
  int16_t segId = 0;
  int32_t resId = 0;
  bool playBusy = false;
  bool recordBusy = false;
  uint32_t waiting = 0;  // commands queued for the channel
};

}  // namespace fsrv
