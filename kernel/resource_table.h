// The channel resource table: one record per resource the driver libraries
// report, with its play and record state and its queue of deferred commands.
//
// Threading: built and freed under the connection manager's connection lock
// while the voice worker is not running; between those moments only the voice
// worker touches it. Nothing here locks.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/task.h"
#include "kernel/voice_stats.h"

namespace fsrv {

// First-in first-out copies of tasks waiting for their resource.
class TCMDTaskQueue {
 public:
  TCMDTaskQueue() = default;
  TCMDTaskQueue(TCMDTaskQueue&&) noexcept = default;
  TCMDTaskQueue& operator=(TCMDTaskQueue&&) noexcept = default;
  void Push(const TTask& task);
  TaskPtr Pop();  // null when empty
  // Puts tasks back at the head, keeping their order.
  void PushFront(std::vector<TaskPtr> tasks);
  // Drops every waiting task of `client`; returns how many.
  size_t RemoveClient(int32_t client);
  size_t Size() const { return tasks_.size(); }
  bool Empty() const { return tasks_.empty(); }

 private:
  std::deque<TaskPtr> tasks_;
};

// A release the driver refused (a code other than 8): it is asked again
// later, and after a few refusals in a row the side is given up as free.
struct TRefusedRelease {
  int refusals = 0;  // refusals in a row; 0 when none is pending
  std::chrono::steady_clock::time_point retryAt{};
};

// The channel's state for readers on other threads, without a lock: the
// voice worker stores it after each task that may have changed the channel.
struct TChannelGauge {
  std::atomic<uint32_t> bits{0};  // bit 0 play busy, bit 1 record busy, the rest waiting commands
  TChannelGauge() = default;
  TChannelGauge(const TChannelGauge& o) : bits(o.bits.load(std::memory_order_relaxed)) {}
  TChannelGauge& operator=(const TChannelGauge& o) {
    bits.store(o.bits.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
};

struct TResourceRecord {
  int16_t SegID = 0;
  int32_t ResID = 0;
  uint8_t Type = 0;
  // Play side.
  uint8_t PlayMode = 0;
  std::vector<uint32_t> PlayList;
  int32_t PlayOwner = -1;  // client; -1 free; -2 released with nobody to tell
  bool PlayDone = false;
  bool PlayReleasing = false;
  bool PlayCaught = false;   // the driver confirmed the capture (event 7)
  bool PlayRunning = false;  // the list play started and its end is not reported yet
  TRefusedRelease PlayRefused;
  // Record side.
  std::optional<uint32_t> RecordMsgID;
  int32_t RecordOwner = -1;
  bool RecordReleasing = false;  // a release was asked; event 6 pending
  bool RecordCaught = false;     // the driver confirmed the capture (event 5)
  bool RecordRunning = false;    // recording started and its end is not reported yet
  TRefusedRelease RecordRefused;
  TCMDTaskQueue Queue;
  TChannelGauge Gauge;
};

class TResourceTable {
 public:
  using LogFn = std::function<void(const std::string&)>;

  // `texts[s]` is slot s's resource text (CR LF separated "ResID=Type"
  // lines). Lines that are not two decimal integers are skipped and logged.
  TResourceTable(const std::vector<std::string>& texts, const LogFn& log);
  TResourceTable(const TResourceTable&) = delete;
  TResourceTable& operator=(const TResourceTable&) = delete;

  // The record whose reported ResID text equals `number` in decimal.
  TResourceRecord* Find(int64_t number);
  std::vector<TResourceRecord>& Records() { return records_; }
  const std::vector<TResourceRecord>& Records() const { return records_; }

  // Commands still deferred in all queues (diagnostics, tests).
  size_t Deferred() const;

  // Stores the record's state in its gauge (voice worker only).
  static void Publish(TResourceRecord& r);
  void PublishAll();
  // Every channel's last published state; any thread while the table lives.
  std::vector<TChannelState> States() const;

 private:
  std::vector<TResourceRecord> records_;  // report order; never resized after build
  std::vector<std::pair<std::string, size_t>> lookup_;  // sorted by key text
};

}  // namespace fsrv
