// TGatewayWorker: the worker thread that runs one gateway for the kernel
// link, and the announcer that gateway speaks through.
//
// Records are handled one at a time in arrival order; a reply goes back to
// the kernel the record came from. Work the gateway queues with Later runs
// between records. A record the gateway calls quick is handled on the
// posting thread when nothing is queued or running before it (and no hook
// is set): the hop to the worker would cost more than the record.
//
// Lifetime: created and destroyed by the kernel connection manager, which
// starts the gateway after creating the worker and stops it before Stop.
// Threading: Post, Later and the sends from any thread; Stop on the
// manager's thread. Nothing is handled once Stop has returned.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/task_handler.h"
#include "gateway/gateway.h"

namespace fsrv {

class TTPKTServer;

class TGatewayWorker : public TKernelAnnouncer {
 public:
  using Hook = std::shared_ptr<const std::function<void()>>;

  // `point` and `kernels` (the count of connected kernels) outlive the worker.
  // `hook` (tests) is read before each record; it may be changed any time.
  TGatewayWorker(TGateway& gateway, TTPKTServer& point, const std::atomic<size_t>& kernels,
                 std::function<Hook()> hook);
  ~TGatewayWorker() override;
  TGatewayWorker(const TGatewayWorker&) = delete;
  TGatewayWorker& operator=(const TGatewayWorker&) = delete;

  TGateway& Gateway() { return gateway_; }
  // A record of a kernel for the gateway.
  void Post(TaskPtr task);
  // Handles what is queued, then ends the thread. Idempotent.
  void Stop();

  bool SendTo(int32_t client, const std::string& record) override;
  bool SendToAll(const std::string& record) override;
  std::vector<bool> SendEachToAll(const std::vector<std::string>& records) override;
  size_t KernelCount() const override;
  void Later(std::function<void()> work) override;

 private:
  void Task(TTask& task, bool& stop);
  // Handles `task` here when its turn has come; false when it must queue.
  bool Inline(const TTask& task);
  void Record(const TTask& task);
  void RunLater();
  void Guarded(const std::function<void()>& step);

  TGateway& gateway_;
  TTPKTServer& point_;
  const std::atomic<size_t>& kernels_;
  const std::function<Hook()> hook_;
  std::mutex laterLock_;
  std::deque<std::function<void()>> later_;
  // Held while a record or queued work is handled, on whichever thread.
  std::mutex turn_;
  // Records and work posted to the worker and not yet done with.
  std::atomic<size_t> queued_{0};
  bool stopping_ = false;  // under turn_
  // Last: its thread uses everything above.
  std::unique_ptr<TTaskHandler> worker_;
};

}  // namespace fsrv
