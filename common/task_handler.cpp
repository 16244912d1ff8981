#include "common/task_handler.h"

#include <chrono>

#include "log/log.h"
#include "platform/tick.h"

namespace fsrv {

namespace {
// How long a worker with an idle callback waits before its idle pass.
constexpr std::chrono::milliseconds kIdlePass{100};
}  // namespace

TTaskHandler::TTaskHandler(bool startTask, int32_t interval, Handler handler, Idle idle,
                           bool suspended)
    : handler_(std::move(handler)),
      idle_(std::move(idle)),
      interval_(interval),
      lastIdle_(platform::GetTickCount()) {
  if (!suspended) Start();
  if (startTask) PostStartTask();
}

TTaskHandler::~TTaskHandler() { Stop(); }

void TTaskHandler::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> g(lock_);
  if (!started_) handler_ = std::move(handler);
}

void TTaskHandler::Start() {
  std::lock_guard<std::mutex> g(lock_);
  if (started_ || stopped_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void TTaskHandler::PostTask(TaskPtr task) {
  if (!task) return;
  bool wake;
  {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(std::move(task));
    wake = waiting_;
    waiting_ = false;
  }
  // Only a sleeping worker needs the (costly) wake-up.
  if (wake) cv_.notify_one();
}

void TTaskHandler::PostKind(uint8_t kind) {
  auto t = std::make_unique<TTask>();
  t->Kind = kind;
  t->Data.assign(1, 0);
  PostTask(std::move(t));
}

void TTaskHandler::PostStartTask() { PostKind(tkStart); }
void TTaskHandler::PostFinishTask() { PostKind(tkFinish); }

void TTaskHandler::Stop(bool finishFirst) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (finishFirst) PostFinishTask();
  PostKind(tkStop);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!started_) {
      // A worker that never ran: start it so that it handles its queue.
      started_ = true;
      thread_ = std::thread([this] { Run(); });
    }
  }
  if (thread_.joinable()) thread_.join();
}

size_t TTaskHandler::Pending() const {
  std::lock_guard<std::mutex> g(lock_);
  return queue_.size();
}

void TTaskHandler::Run() {
  bool stop = false;
  // Tasks are taken a whole queue at a time: one lock hand-off per batch
  // instead of one per task; order is unchanged.
  std::deque<TaskPtr> batch;
  // Without an idle callback nothing but a task can be due: no timed wake-up.
  const bool idlePasses = interval_ >= 0 && idle_;
  while (!stop) {
    if (batch.empty()) {
      std::unique_lock<std::mutex> g(lock_);
      if (queue_.empty()) {
        waiting_ = true;
        auto ready = [this] { return !queue_.empty(); };
        if (idlePasses)
          cv_.wait_for(g, kIdlePass, ready);
        else
          cv_.wait(g, ready);
        waiting_ = false;
        wakeups_.fetch_add(1, std::memory_order_relaxed);
      }
      batch.swap(queue_);
    }
    TaskPtr task;
    if (!batch.empty()) {
      task = std::move(batch.front());
      batch.pop_front();
    }
    if (task) {
      if (handler_) {
        // Handlers log their own errors; whatever still escapes is logged
        // here, since nothing may leave the worker thread.
        try {
          handler_(*task, stop);
        } catch (const std::exception& e) {
          LogWrite(e.what());
        } catch (...) {
          LogWrite("Необработанная ошибка обработчика задачи");
        }
      }
      // A stop task always ends the worker, so Stop() cannot hang on a
      // handler that forgot the convention.
      if (task->Kind == tkStop) stop = true;
    }
    task.reset();
    if (!stop && interval_ >= 0 && idle_) {
      uint32_t now = platform::GetTickCount();
      if (static_cast<int32_t>(now - lastIdle_) >= 0) {
        try {
          idle_();
        } catch (const std::exception& e) {
          LogWrite(e.what());
        } catch (...) {
          LogWrite("Необработанная ошибка обработчика простоя");
        }
        lastIdle_ = now;
      }
    }
  }
  // Drain: whatever came after the stop task is dropped unhandled.
  batch.clear();
  std::deque<TaskPtr> rest;
  {
    std::lock_guard<std::mutex> g(lock_);
    rest.swap(queue_);
  }
}

}  // namespace fsrv
