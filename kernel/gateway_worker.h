// TGatewayWorker: the worker thread that runs one gateway for the kernel
// link, and the announcer that gateway speaks through.
//
// Records are handled one at a time in arrival order; a reply goes back to
// the kernel the record came from. Work the gateway queues with Later runs
// between records.
//
// Lifetime: created and destroyed by the kernel connection manager, which
// starts the gateway after creating the worker and stops it before Stop.
// Threading: Post, Later and the sends from any thread; Stop on the
// manager's thread.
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
  size_t KernelCount() const override;
  void Later(std::function<void()> work) override;

 private:
  void Task(TTask& task, bool& stop);
  void Record(const TTask& task);
  void RunLater();
  void Guarded(const std::function<void()>& step);

  TGateway& gateway_;
  TTPKTServer& point_;
  const std::atomic<size_t>& kernels_;
  const std::function<Hook()> hook_;
  std::mutex laterLock_;
  std::deque<std::function<void()>> later_;
  // Last: its thread uses everything above.
  std::unique_ptr<TTaskHandler> worker_;
};

}  // namespace fsrv
