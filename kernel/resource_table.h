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
#include "kernel/kern_format.h"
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

// One side of a channel, play or record: who holds it and how far it got.
// Every change of state is one of the members below; the voice processor adds
// what differs between the sides (the driver's calls, the answers, the logs).
//
//   Free     --Take-->        Catching   the driver took the capture
//   Catching --Confirm-->     Caught     the driver confirmed it (an event;
//                                        a refused one releases instead)
//   Caught   --Start-->       Running    the play or recording started
//   Running  --End-->         Caught     its end was reported (a play then
//                                        MarkEnded: the owner's stop releases
//                                        it at once instead of waiting)
//   any      --AskRelease-->  Releasing set, until the driver's confirmation
//                                        Reset()s the side; a running side may
//                                        still report its end meanwhile
//   any      --Reset-->       Free
//
// The owner is the kernel told of results; kNobody once the side was given
// back for a kernel that left or released it (it stays held until the driver
// confirms).
struct TChannelSide {
  enum class TState : uint8_t { Free, Catching, Caught, Running, Ended };

  TState State = TState::Free;
  bool Releasing = false;  // a release was asked; the driver's confirmation is pending
  int32_t Owner = kern::kNobody;  // the kernel told of results
  TRefusedRelease Refused;

  bool Held() const { return State != TState::Free || Releasing; }
  bool Running() const { return State == TState::Running; }

  void Take(int32_t owner) {
    State = TState::Catching;
    Owner = owner;
  }
  // Results go to nobody from now on; the side stays held until released.
  void Abandon() { Owner = kern::kNobody; }
  // Whether a capture's confirmation is the one awaited: not doubled, not
  // during a release, not for a free side.
  bool AwaitsCapture() const { return !Releasing && State == TState::Catching; }
  void Confirm() { State = TState::Caught; }
  void Start() { State = TState::Running; }
  // True for the one end of a running side; a doubled or stale end is false.
  bool End() {
    if (State != TState::Running) return false;
    State = TState::Caught;
    return true;
  }
  void MarkEnded() { State = TState::Ended; }
  void AskRelease() { Releasing = true; }
  // The driver took the release request; its confirmation follows.
  void ReleaseTaken() {
    if (State == TState::Ended) State = TState::Caught;
    Refused = {};
  }
  void Reset() { *this = TChannelSide{}; }
};

struct TResourceRecord {
  int16_t SegID = 0;
  int32_t ResID = 0;
  uint8_t Type = 0;
  TChannelSide Play;
  uint8_t PlayMode = 0;
  std::vector<uint32_t> PlayList;
  TChannelSide Record;
  std::optional<uint32_t> RecordMsgID;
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
