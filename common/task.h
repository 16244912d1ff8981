// The unit of work queued to a worker (TTaskHandler). A task is owned by
// whoever holds its TaskPtr; once posted it belongs to the worker, which
// destroys it after handling.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace fsrv {

class TTPKTServer;

// Kinds used by the kernel link; other owners (administrator data clients)
// define kinds of their own above these.
enum TaskKind : uint8_t {
  tkStop = 0,          // ends the worker
  tkKernelRecord = 1,  // a record received from a kernel
  tkDriverEvent = 2,   // five int32: SegID, Event, ResID, Status, Error
  tkStart = 3,         // machinery start task; ICQ log in all
  tkFinish = 4,        // machinery finish task; ICQ log off all
};

struct TTask {
  uint8_t Kind = tkStop;
  TTPKTServer* Point = nullptr;  // the control point the task came from, if any
  int32_t Client = -1;           // transport client number; -1 nobody
  std::vector<uint8_t> Data;     // the bytes; length is Data.size()
  // Released with the task, handled or discarded: counts it out of the
  // backlog of the connection it came from.
  std::shared_ptr<void> Hold;
  // When a kernel record arrived (set by the kernel link; for the latency metric).
  std::chrono::steady_clock::time_point Received{};

  int32_t Length() const { return static_cast<int32_t>(Data.size()); }
};

using TaskPtr = std::unique_ptr<TTask>;

inline TaskPtr MakeTask(uint8_t kind, TTPKTServer* point, int32_t client, const void* data,
                        size_t length) {
  auto t = std::make_unique<TTask>();
  t->Kind = kind;
  t->Point = point;
  t->Client = client;
  if (length) t->Data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  return t;
}

}  // namespace fsrv
