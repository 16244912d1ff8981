// TVoiceProcessor: the voice worker's handling of kernel voice commands and
// driver events against the resource table: play, stop, record, stop
// recording, delete, release of a departed kernel's channels, and the
// deferral and resumption of commands that wait for a busy resource.
//
// Threading: every member runs on the voice worker thread, or on the
// transport thread while the worker is idle (TVoiceLink), one at a time. The
// processor borrows the table, the driver port, the store and the sender;
// all of them outlive it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/task.h"
#include "kernel/kern_records.h"
#include "kernel/resource_table.h"
#include "store/file_manager.h"

namespace fsrv {

// The driver operations the voice commands use; each returns the driver's
// error code (0 accepted). Implemented over the driver pool.
class TVoiceDriver {
 public:
  virtual ~TVoiceDriver() = default;
  virtual int32_t CatchPlayChannel(int segId, int32_t resId) = 0;
  virtual int32_t StartPlayMessageList(int segId, int32_t resId, const std::string& fileList, int32_t mode) = 0;
  virtual int32_t FreePlayChannel(int segId, int32_t resId) = 0;
  virtual int32_t CatchRecordChannel(int segId, int32_t resId) = 0;
  virtual int32_t StartRecordFile(int segId, int32_t resId, const std::string& fileName) = 0;
  virtual int32_t FreeRecordChannel(int segId, int32_t resId) = 0;
};

// The voice worker's own task: the cmReleaseKernel record of a kernel that
// has disconnected (its client number in the task). Unlike a kernel's own
// cmReleaseKernel, it also drops the commands the kernel left waiting.
constexpr uint8_t tkKernelDeparted = 5;

class TVoiceProcessor {
 public:
  // Sends one record to one client; never called with a negative client.
  using Sender = std::function<void(int32_t client, const kern::Bytes& record)>;
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // A refused release is asked again after kRetryInterval; after
  // kMaxRefusals refusals in a row the side is given up as free.
  static constexpr std::chrono::milliseconds kRetryInterval{1000};
  static constexpr int kMaxRefusals = 3;
  // Commands a resource keeps waiting; beyond that a kernel's command is
  // answered busy, so that a peer cannot grow the queue without bound.
  static constexpr size_t kMaxDeferred = 64;

  TVoiceProcessor(TResourceTable& table, TVoiceDriver& driver, TFileManager& files, Sender send,
                  Now now = Clock::now);

  // Where the plays, recordings and command latencies are counted; null for
  // none. Set before the first task; the stats outlive the processor.
  void SetStats(TVoiceStats* stats) { stats_ = stats; }

  // A task of kind tkKernelRecord, tkKernelDeparted or tkDriverEvent.
  void Handle(const TTask& task);
  void Command(const TTask& task);
  void Event(int32_t segId, int32_t event, int32_t resId, int32_t status, int32_t error);
  // Asks again the refused releases that are due; the voice worker calls it
  // between tasks.
  void RetryReleases();
  // The link goes down with the worker stopped: plays and recordings still
  // running will see no end event, so they are counted as stopped here.
  void CountUnended();

 private:
  void Send(int32_t client, const kern::Bytes& record);
  // Queues the command to wait for `r`; false (and the kernel answered busy)
  // when the resource already has kMaxDeferred waiting.
  bool Defer(TResourceRecord& r, const TTask& task, const kern::TVoiceCommand& c);
  void Resume(TResourceRecord& r);

  // What differs between the play and the record side for the steps they
  // share (side_ops.cpp).
  struct TSideOps {
    TChannelSide TResourceRecord::*side;
    int32_t (TVoiceDriver::*free)(int segId, int32_t resId);
    void (TVoiceProcessor::*answer)(TResourceRecord& r, uint8_t operation, int32_t status);
    uint8_t resultOp;  // the operation of a start's or an end's result
    TCounter TVoiceStats::*ok;
    TCounter TVoiceStats::*failed;
    TCounter TVoiceStats::*stopped;
    void (*forget)(TResourceRecord& r);  // what the side kept of its command
    const char* catchWord;               // in the capture's error line
    const char* word;                    // in the release's lines
  };
  static const TSideOps kPlaySide;
  static const TSideOps kRecordSide;

  // A capture's confirmation: `begin` on success; a refusal is answered and
  // the side given back for nobody.
  void Captured(TResourceRecord& r, const TSideOps& ops, int32_t status, void (TVoiceProcessor::*begin)(TResourceRecord&));
  // What follows the one end of a running side: counted, answered, then the
  // side is given back when the driver asks for it. True when it is kept.
  bool Ended(TResourceRecord& r, const TSideOps& ops, int32_t error);
  void Released(TResourceRecord& r, const TSideOps& ops, int32_t error);
  // `answer`: a refusal is sent to the owner (not on a timed retry).
  void Release(TResourceRecord& r, const TSideOps& ops, bool answer = true);
  void Reset(TResourceRecord& r, const TSideOps& ops);

  // Play side (play_ops.cpp).
  void StartPlay(const TTask& task, const kern::TVoiceCommand& c);
  void StopPlay(const TTask& task, const kern::TVoiceCommand& c);
  void BeginPlay(TResourceRecord& r);
  void PlayEnded(TResourceRecord& r, int32_t error);
  void SendPlay(TResourceRecord& r, uint8_t operation, int32_t status);

  // Record side and deletion (record_ops.cpp).
  void StartRecord(const TTask& task, const kern::TVoiceCommand& c);
  void StopRecord(const TTask& task, const kern::TVoiceCommand& c);
  void DeleteMessages(const TTask& task, const kern::TVoiceCommand& c);
  void BeginRecord(TResourceRecord& r);
  void RecordEnded(TResourceRecord& r, int32_t error);
  void SendRecord(TResourceRecord& r, uint8_t operation, int32_t status);

  // A refusal of a release: schedules a retry or gives the side up; true
  // when the side was given up (and reset).
  bool Refused(TResourceRecord& r, TRefusedRelease& refused, int32_t code, const char* side);

  void AnswerResources(const TTask& task, const kern::TVoiceCommand& c);
  void ReleaseClient(int32_t client, bool departed);

  TResourceTable& table_;
  TVoiceDriver& driver_;
  TFileManager& files_;
  Sender send_;
  Now now_;
  bool refusalPending_ = false;  // some side may have a refused release to ask again
  TVoiceStats* stats_ = nullptr;

  // While a resumed command runs: where its own re-deferral goes, so that it
  // keeps its place ahead of later arrivals.
  struct ResumeHold {
    TResourceRecord* record;
    const TTask* task;
    std::vector<TaskPtr> held;
  };
  ResumeHold* hold_ = nullptr;
};

}  // namespace fsrv
