// The exported C functions; everything else of the library is hidden.
#include <cerrno>

#include "fs_transport.h"
#include "platform/transport/server.h"

using namespace fsrv::tpkt;

namespace {

// An exception must not cross into a C caller, so it becomes -1 with errno set, the same form in
// which the wrapped functions report their own failures.
template <class F>
int32_t Guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    errno = EIO;
    return -1;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t StartTPKTServer(const char* Params, int32_t Port,
                                                               TPKTDataEvent OnSent, TPKTDataEvent OnReceive,
                                                               TPKTPeerEvent OnConnect,
                                                               TPKTPeerEvent OnDisconnect) {
  return Guarded([&] { return StartPoint(Params, Port, Callbacks{OnSent, OnReceive, OnConnect, OnDisconnect}); });
}

// Blocks until each client's OnDisconnect has returned, so a call from inside a callback is
// refused with EDEADLK.
__attribute__((visibility("default"))) int32_t StopTPKTServer(int32_t Handle) {
  return Guarded([&] { return StopPoint(Handle); });
}

// The data is copied before the call returns; 0 means sent or queued, not received by the client.
__attribute__((visibility("default"))) int32_t SendToClient(int32_t Handle, int32_t Client, const void* Data,
                                                            int32_t Length) {
  return Guarded([&] { return SendTo(Handle, Client, Data, Length); });
}

__attribute__((visibility("default"))) int32_t SendToAll(int32_t Handle, const void* Data, int32_t Length) {
  return Guarded([&] { return SendAll(Handle, Data, Length); });
}

// All records are checked and framed before the first client is served, so one bad length fails
// the call with nothing sent.
__attribute__((visibility("default"))) int32_t SendManyToAll(int32_t Handle, const void* const* Data,
                                                             const int32_t* Lengths, int32_t Count) {
  return Guarded([&] { return SendAllMany(Handle, Data, Lengths, Count); });
}

// Only requests the close: OnDisconnect may still follow after this returns 0.
__attribute__((visibility("default"))) int32_t DisconnectClient(int32_t Handle, int32_t Client) {
  return Guarded([&] { return Disconnect(Handle, Client); });
}

__attribute__((visibility("default"))) int32_t SetClientReading(int32_t Handle, int32_t Client, int32_t Enabled) {
  return Guarded([&] { return SetReading(Handle, Client, Enabled != 0); });
}

}  // extern "C"
