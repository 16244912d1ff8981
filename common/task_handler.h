// TTaskHandler: a worker thread with its own FIFO task queue.
//
// Any thread may PostTask(); only the worker thread takes tasks, one at a
// time, in posting order, and calls the task handler for each. The handler
// ends the worker by setting its `stop` argument (by convention on a task of
// kind tkStop); tasks queued after that are destroyed unhandled.
// An optional idle callback runs after every pass of the loop (a pass ends
// after a task or after 100 ms without one) when the interval is not negative.
// A worker without an enabled idle callback sleeps until a task comes; one
// with it also wakes when its 100 ms are up. A waiting worker never spins.
//
// Lifetime: Stop() (or the destructor) posts a stop task and joins the thread,
// so everything queued before it is handled first. The handler must not call
// Stop() on its own worker.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/task.h"

namespace fsrv {

class TTaskHandler {
 public:
  using Handler = std::function<void(TTask& task, bool& stop)>;
  using Idle = std::function<void()>;

  // Creates the worker. When `suspended`, the thread starts only at Start().
  // When `startTask`, a task of kind tkStart is queued at once.
  TTaskHandler(bool startTask, int32_t interval, Handler handler, Idle idle = {},
               bool suspended = false);
  ~TTaskHandler();
  TTaskHandler(const TTaskHandler&) = delete;
  TTaskHandler& operator=(const TTaskHandler&) = delete;

  // For a suspended worker: set the handler, then start the thread.
  void SetHandler(Handler handler);
  void Start();

  void PostTask(TaskPtr task);
  void PostStartTask();
  void PostFinishTask();

  // Queues a finish task when asked, then a stop task, and waits for the
  // thread to end. Idempotent.
  void Stop(bool finishFirst = false);

  // Tasks posted and not yet taken by the worker (diagnostics).
  size_t Pending() const;
  // How often the worker came back from waiting, for a task or its idle
  // pass (diagnostics).
  uint64_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

 private:
  void Run();
  void PostKind(uint8_t kind);

  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::deque<TaskPtr> queue_;
  bool waiting_ = false;
  std::atomic<uint64_t> wakeups_{0};

  Handler handler_;
  Idle idle_;
  int32_t interval_;
  uint32_t lastIdle_;
  std::thread thread_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace fsrv
