#include "kernel/gateway_worker.h"

#include <exception>

#include "log/log.h"
#include "transport/tpkt_server.h"

namespace fsrv {

namespace {
// Work queued by the gateway itself; far above the kinds of the kernel link.
constexpr uint8_t tkGatewayWork = 0x40;
}  // namespace

TGatewayWorker::TGatewayWorker(TGateway& gateway, TTPKTServer& point, const std::atomic<size_t>& kernels,
                               std::function<Hook()> hook)
    : gateway_(gateway), point_(point), kernels_(kernels), hook_(std::move(hook)) {
  TTaskHandler::Idle idle;
  // A negative interval means no idle step.
  if (gateway_.IdleInterval() >= 0) idle = [this] { Guarded([this] { gateway_.Idle(); }); };
  worker_ = std::make_unique<TTaskHandler>(false, gateway_.IdleInterval(),
                                           [this](TTask& t, bool& stop) { Task(t, stop); }, std::move(idle));
}

TGatewayWorker::~TGatewayWorker() { Stop(); }

void TGatewayWorker::Post(TaskPtr task) {
  if (!task || Inline(*task)) return;
  // Counted before posting: the other way round, Inline could see zero while this record waits and
  // overtake it.
  queued_.fetch_add(1);
  worker_->PostTask(std::move(task));
}

bool TGatewayWorker::Inline(const TTask& task) {
  if (task.Kind != tkKernelRecord || task.Data.empty() || !gateway_.Quick(task.Data.data(), task.Data.size()))
    return false;
  // A held worker (tests) holds every record.
  if (hook_ && hook_()) return false;
  // Busy means something came first: queue behind it.
  std::unique_lock<std::mutex> turn(turn_, std::try_to_lock);
  // turn_ shows work in progress, queued_ work that waits; both are needed, since the lock is free
  // between two tasks.
  if (!turn || stopping_ || queued_.load() != 0) return false;
  Guarded([&] { Record(task); });
  return true;
}

void TGatewayWorker::Stop() {
  {
    // Taking the lock waits for a record being handled inline. It is released before the worker's
    // Stop, because the worker needs it to finish its queue.
    std::lock_guard<std::mutex> turn(turn_);
    stopping_ = true;
  }
  worker_->Stop();
}

void TGatewayWorker::Task(TTask& task, bool& stop) {
  if (task.Kind == tkStop) {
    stop = true;
    return;
  }
  if (task.Kind != tkKernelRecord && task.Kind != tkGatewayWork) return;
  std::lock_guard<std::mutex> turn(turn_);
  if (task.Kind == tkKernelRecord)
    Guarded([&] { Record(task); });
  else
    Guarded([this] { RunLater(); });
  // Still under the lock and after the guarded step, so that a step that throws is counted off
  // too.
  queued_.fetch_sub(1);
}

void TGatewayWorker::Record(const TTask& task) {
  if (task.Data.empty()) return;
  if (hook_) {
    if (Hook hook = hook_()) (*hook)();
  }
  const std::optional<std::string> reply = gateway_.Handle(task.Client, task.Data.data(), task.Data.size());
  if (reply) SendTo(task.Client, *reply);
}

void TGatewayWorker::RunLater() {
  std::function<void()> work;
  {
    std::lock_guard<std::mutex> g(laterLock_);
    if (later_.empty()) return;
    // Later posts one task per entry, so one entry is taken per call. It runs outside laterLock_,
    // so that it may call Later itself.
    work = std::move(later_.front());
    later_.pop_front();
  }
  if (work) work();
}

// The gateway catches what it knows; this is the last guard of the thread.
void TGatewayWorker::Guarded(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    LogWrite(std::string("Error processing command ") + gateway_.Name() + ": " + e.what());
  } catch (...) {
    LogWrite(std::string("Error processing command ") + gateway_.Name() + ": неизвестная ошибка");
  }
}

bool TGatewayWorker::SendTo(int32_t client, const std::string& record) {
  try {
    return bool(point_.SendToClient(client, record.data(), static_cast<int32_t>(record.size())));
  } catch (const std::exception&) {
    return false;
  }
}

bool TGatewayWorker::SendToAll(const std::string& record) {
  try {
    return bool(point_.SendToAll(record.data(), static_cast<int32_t>(record.size())));
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<bool> TGatewayWorker::SendEachToAll(const std::vector<std::string>& records) {
  try {
    return point_.SendEachToAll(records);
  } catch (const std::exception&) {
    return std::vector<bool>(records.size(), false);
  }
}

size_t TGatewayWorker::KernelCount() const { return kernels_.load(); }

void TGatewayWorker::Later(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(laterLock_);
    later_.push_back(std::move(work));
  }
  queued_.fetch_add(1);
  worker_->PostTask(MakeTask(tkGatewayWork, nullptr, -1, nullptr, 0));
}

}  // namespace fsrv
