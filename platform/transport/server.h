// The listening points behind the C interface of the transport library.
//
// Threading: one library thread runs every socket operation and every
// callback, so callbacks come one at a time and, per client, in order:
// connect, receives and sents, disconnect. Send may write to the socket
// directly on the caller's thread; its OnSent still comes on the library
// thread, in wire order. Start/Stop/Send may be called from any thread;
// Start and Stop not from a callback (they fail with EDEADLK there, since
// Stop waits for callbacks).
//
// Lifetime: the thread exists while at least one point is open; stopping the
// last point joins it, so nothing of the library runs afterwards.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fs_transport.h"

namespace fsrv::tpkt {

// Bytes a connection may have queued for sending before sends are refused.
constexpr size_t kMaxQueuedBytes = 8u << 20;

struct Callbacks {
  TPKTDataEvent onSent = nullptr;
  TPKTDataEvent onReceive = nullptr;
  TPKTPeerEvent onConnect = nullptr;
  TPKTPeerEvent onDisconnect = nullptr;
};

// All return -1 with errno set on failure.
int32_t StartPoint(const char* params, int32_t port, const Callbacks& cb);
// Closes the point and every client (each gets its OnDisconnect); returns
// after the last callback of the point has finished.
int32_t StopPoint(int32_t handle);
int32_t SendTo(int32_t handle, int32_t client, const void* data, int32_t length);
int32_t SendAll(int32_t handle, const void* data, int32_t length);
int32_t SendAllMany(int32_t handle, const void* const* data, const int32_t* lengths, int32_t count);
int32_t Disconnect(int32_t handle, int32_t client);
int32_t SetReading(int32_t handle, int32_t client, bool enabled);

}  // namespace fsrv::tpkt
