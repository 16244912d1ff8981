#include "kernel/kernel_connection_manager.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "common/error.h"
#include "kernel/gateway_worker.h"
#include "kernel/kern_records.h"
#include "kernel/voice_link.h"
#include "log/log.h"
#include "platform/ini.h"
#include "transport/admission.h"

namespace fsrv {

// Adds up the throttles still in the map. Disconnect erases a client's throttle, so records that a
// departed kernel left in a queue no longer count here.
TReadThrottle::TBacklog TCpuManager::KernelBacklog() const {
  TReadThrottle::TBacklog all;
  std::lock_guard<std::mutex> t(throttleLock_);
  for (const auto& [client, throttle] : throttles_) all.Add(throttle->Backlog());
  return all;
}

void TCpuManager::SetGatewayHook(std::function<void()> hook) {
  // An empty hook is stored as a null pointer. A worker copies the shared pointer under the lock
  // and can finish running the old hook after it has been replaced here.
  auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> t(throttleLock_);
  gatewayHook_ = std::move(shared);
}

TCpuManager::TCpuManager(const std::string& configPath, TFileManager& files, std::vector<TGateway*> gateways)
    : configPath_(configPath),
      files_(files),
      gateways_(std::move(gateways)),
      point_(std::make_unique<TTPKTServer>()) {
  point_->SetOnError([](TTPKTServer&, int, int32_t& code, const std::string& message) {
    LogWrite(message);
    // code is a reference, so the zero goes back to the server once the error has been logged.
    code = 0;
  });
  point_->SetOnReceive([this](TTPKTServer&, int32_t client, const uint8_t* data, int32_t length) {
    OnReceive(client, data, length);
  });
  point_->SetOnSent([this](TTPKTServer&, int32_t, const uint8_t* data, int32_t length) { OnSent(data, length); });
  InstallPeerHandlers();
}

TCpuManager::~TCpuManager() {
  try {
    // Stop may throw, and an exception leaving a destructor ends the process, so it is caught and
    // logged here.
    SetStarted(false);
  } catch (const std::exception& e) {
    LogWrite(e.what());
  }
  // Members are destroyed in reverse order of declaration, which would leave the server alive
  // after the locks and maps its handlers reach through this. Resetting it first closes that gap.
  point_.reset();
}

// Called by the constructor and again by Start, because Stop clears these two handlers. The
// receive, sent and error handlers stay in place across a restart.
void TCpuManager::InstallPeerHandlers() {
  point_->SetOnConnect([this](TTPKTServer&, int32_t client, const std::string& address, int32_t port) {
    OnConnect(client, address, port);
  });
  point_->SetOnDisconnect([this](TTPKTServer&, int32_t client, const std::string&, int32_t) { Disconnect(client); });
}

void TCpuManager::SetStarted(bool started) {
  // started_ changes at the very end of Start and Stop. A Start that throws while creating the
  // pool leaves it false, so starting can be tried again.
  if (started == started_) return;
  if (started)
    Start();
  else
    Stop();
}

void TCpuManager::Start() {
  platform::TIniFile ini(configPath_);
  {
    std::lock_guard<std::mutex> g(connLock_);
    dll_ = ini.ReadSectionValues("DLL");
    pool_ = std::make_unique<TCpu461Pool>(dll_);
    closing_ = false;
  }
  point_->SetParams(ini.ReadString("KERN_CONTROL_POINT", "IP", ""));
  point_->SetPort(ini.ReadInteger("KERN_CONTROL_POINT", "Port", 25000));
  point_->SetNoTPKT(false);
  point_->SetAdmission(ReadAdmission(ini, "KERN_CONTROL_POINT", "KernelPoint", 1024,
                                     [](const std::string& line) { LogWrite(line); }));
  InstallPeerHandlers();
  {
    std::vector<std::unique_ptr<TGatewayWorker>> workers;
    for (TGateway* gateway : gateways_)
      workers.push_back(std::make_unique<TGatewayWorker>(*gateway, *point_, kernelCount_, [this] {
        std::lock_guard<std::mutex> t(throttleLock_);
        return gatewayHook_;
      }));
    std::lock_guard<std::mutex> g(workerLock_);
    workers_ = std::move(workers);
  }
  // Ready before the first kernel can send them anything.
  for (auto& worker : workers_) worker->Gateway().Start(*worker);
  point_->SetActive(true);  // a failure is logged by OnError; the start goes on
  started_ = true;
}

void TCpuManager::Stop() {
  // Nothing is announced from here on; what the gateways queue to finish
  // (the ICQ log-off) runs as their workers stop.
  for (auto& worker : workers_) worker->Gateway().Stop();
  // Workers are stopped outside the worker lock (their handlers may post).
  for (auto& worker : workers_) worker->Stop();
  LogWrite("Finalize_1");
  // From here on the loop below takes the listed clients off, not the transport's disconnect
  // event.
  point_->SetOnConnect({});
  point_->SetOnDisconnect({});
  {
    // A connection already in its handler must not bring the drivers up now.
    std::lock_guard<std::mutex> g(connLock_);
    // Set under the same lock OnConnect holds while it tests the flag. A late connection has
    // either finished its bring-up by now, and is cleaned up below, or sees the flag and starts no
    // drivers.
    closing_ = true;
  }
  for (;;) {
    int32_t client;
    {
      std::lock_guard<std::mutex> g(connLock_);
      if (kernels_.empty()) break;
      // The client number is copied and the lock released before Disconnect is called, since
      // Disconnect takes the same non-recursive mutex itself.
      client = kernels_.front();
    }
    Disconnect(client);
  }
  LogWrite("Finalize_2");
  point_->SetActive(false);
  LogWrite("Finalize_3");
  {
    std::vector<std::unique_ptr<TGatewayWorker>> workers;
    {
      std::lock_guard<std::mutex> g(workerLock_);
      // Moved out under the lock but destroyed after it is released, at the end of the outer
      // block, so destroying the workers does not hold up a callback waiting to post.
      workers = std::move(workers_);
    }
  }
  {
    // Nothing that uses the pool outlives it, not even a link a late
    // connection got.
    std::unique_lock<std::mutex> g(connLock_);
    std::unique_ptr<TVoiceLink> link;
    {
      std::lock_guard<std::mutex> w(workerLock_);
      link = std::move(link_);
    }
    // Explicit on purpose: as a local, the link would otherwise live to the end of this block,
    // past the reset of the pool it refers to.
    link.reset();
    kernels_.clear();
    peers_.clear();
    kernelCount_ = 0;
    pool_.reset();
  }
  LogWrite("Finalize_4");
  started_ = false;
}

void TCpuManager::OnConnect(int32_t client, const std::string& address, int32_t port) {
  LogWrite(Format("Подключение KERN (%d): %s:%d ........", client, address.c_str(), port));
  try {
    {
      std::lock_guard<std::mutex> t(throttleLock_);
      throttles_[client] = std::make_shared<TReadThrottle>(*point_, client, kMaxQueuedKernel);
    }
    // Held through the whole bring-up. A second kernel connecting meanwhile waits here and then
    // finds link_ already set.
    std::lock_guard<std::mutex> g(connLock_);
    kernels_.push_back(client);
    peers_[client] = {address, port};
    kernelCount_ = kernels_.size();
    // Also after a failed bring-up: every connection tries again.
    if (!link_ && pool_ && !closing_) BringUpVoice(client);
  } catch (const std::exception& e) {
    LogWrite(Format("Ошибка подключения KERN (%d): ", client) + e.what());
  }
  LogWrite(Format("Подключился KERN (%d): %s:%d", client, address.c_str(), port));
}

// With the connection lock held.
void TCpuManager::BringUpVoice(int32_t client) {
  try {
    // Built completely before the worker lock is taken, so posting is not blocked while the
    // drivers start and no half-made link is visible. If construction throws, link_ stays null:
    // the kernel remains listed, gateway records still flow, and voice records are dropped until a
    // later connection succeeds.
    auto link = std::make_unique<TVoiceLink>(
        *pool_, files_,
        [this](int32_t to, const kern::Bytes& record) {
          point_->SendToClient(to, record.data(), static_cast<int32_t>(record.size()));
        },
        &stats_);
    std::lock_guard<std::mutex> w(workerLock_);
    link_ = std::move(link);
  } catch (const std::exception& e) {
    LogWrite(Format("Ошибка запуска драйверов при подключении KERN (%d): ", client) + e.what());
  } catch (...) {
    LogWrite(Format("Ошибка запуска драйверов при подключении KERN (%d)", client));
  }
}

void TCpuManager::Disconnect(int32_t client) {
  {
    // The number may soon name another connection.
    std::lock_guard<std::mutex> t(throttleLock_);
    auto it = throttles_.find(client);
    if (it != throttles_.end()) {
      // Queued tasks keep the throttle alive through their Hold and still report to it later, so
      // it is detached from the client number and not merely erased.
      it->second->Detach();
      throttles_.erase(it);
    }
  }
  try {
    std::lock_guard<std::mutex> g(connLock_);
    LogWrite(Format("Отключение KERN (%d) ........ (1)", client));
    const kern::Bytes release = kern::BuildReleaseKernel(client);
    // Posted while link_ is still in place; after the link is moved out below, PostVoice would
    // drop the task.
    PostVoice(MakeTask(tkKernelDeparted, point_.get(), client, release.data(), release.size()));
    LogWrite(Format("Отключение KERN (%d) ........ (2)", client));
    auto it = std::find(kernels_.begin(), kernels_.end(), client);
    // A repeated disconnect ends here without touching the list, so the tear-down below does not
    // run for it.
    if (it == kernels_.end()) {
      LogWrite(Format("Ошибка отключения KERN (%d). KERN с данным ID отсутсвует.", client));
    } else {
      kernels_.erase(it);
      peers_.erase(client);
      kernelCount_ = kernels_.size();
      // With clients 3 and 5 listed, the departure of 3 leaves one kernel and the drivers stay up;
      // the departure of 5 empties the list and takes them down. The connection lock is held
      // throughout, so a kernel arriving now waits and then brings up a fresh link.
      if (kernels_.empty()) {
        std::unique_ptr<TVoiceLink> link;
        {
          std::lock_guard<std::mutex> w(workerLock_);
          // Once moved out, the link is shut down without the worker lock. Callbacks that post
          // meanwhile find null and their tasks are dropped instead of waiting.
          link = std::move(link_);
        }
        if (link) {
          link->Leaving(client, &lastDiscarded_);
          link.reset();  // drivers finalised, worker drained and stopped, table freed
        }
      }
    }
  } catch (const std::exception& e) {
    LogWrite(Format("Ошибка отключения KERN (%d): ", client) + e.what());
  }
  LogWrite(Format("Отключился KERN (%d)", client));
}

// The first worker with a matching code takes the task. Without a match the task is destroyed,
// which also counts its bytes out of the throttle.
void TCpuManager::PostGateway(uint8_t code, TaskPtr task) {
  std::lock_guard<std::mutex> g(workerLock_);
  for (auto& worker : workers_)
    if (worker->Gateway().Code() == code) return worker->Post(std::move(task));
}

void TCpuManager::PostVoice(TaskPtr task) {
  std::lock_guard<std::mutex> g(workerLock_);
  if (link_) link_->Post(std::move(task));
}

void TCpuManager::OnReceive(int32_t client, const uint8_t* data, int32_t length) {
  const TLogDeferral defer;  // a line per record: written in batches
  try {
    if (length <= 0) return;
    TaskPtr task = MakeTask(tkKernelRecord, point_.get(), client, data, static_cast<size_t>(length));
    task->Received = std::chrono::steady_clock::now();
    std::shared_ptr<TReadThrottle> throttle;
    {
      std::lock_guard<std::mutex> t(throttleLock_);
      auto it = throttles_.find(client);
      if (it != throttles_.end()) throttle = it->second;
    }
    if (throttle) {
      // Counted out when the worker is done with the record or drops it.
      const size_t bytes = task->Data.size();
      throttle->Queued(bytes);
      task->Hold = std::shared_ptr<void>(nullptr, [throttle, bytes](void*) { throttle->Drained(bytes); });
    }
    switch (kern::RouteOf(data, static_cast<size_t>(length))) {
      case kern::TRoute::Mail:
      case kern::TRoute::ICQ:
      case kern::TRoute::HTTP: PostGateway(data[0], std::move(task)); break;
      case kern::TRoute::Drop: break;
      case kern::TRoute::Voice:
        LogWrite("Cmd: " + kern::HexBytes(data, static_cast<size_t>(length)));
        PostVoice(std::move(task));
        break;
    }
  } catch (const std::exception& e) {
    LogWrite(Format("Ошибка приёма команды KERN (%d): ", client) + e.what());
  }
}

void TCpuManager::OnSent(const uint8_t* data, int32_t length) {
  if (length <= 0) return;
  if (data[0] >= kern::cmMail && data[0] <= kern::cmICQ) return;
  const TLogDeferral defer;
  LogWrite("Msg: " + kern::HexBytes(data, static_cast<size_t>(length)));
}

void TCpuManager::SendToAll(const void* data, int32_t length) { point_->SendToAll(data, length); }

std::vector<TCpuManager::TPeer> TCpuManager::Kernels() const {
  std::lock_guard<std::mutex> g(connLock_);
  std::vector<TPeer> out;
  for (int32_t client : kernels_) {
    auto it = peers_.find(client);
    // Kernels are listed in order of connection. One without a peer entry is still reported, with
    // an empty address and port 0.
    out.push_back({client, it == peers_.end() ? std::string() : it->second.first,
                   it == peers_.end() ? 0 : it->second.second});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> TCpuManager::DriverLibraries() const {
  std::lock_guard<std::mutex> g(connLock_);
  return dll_;
}

std::vector<TChannelState> TCpuManager::Channels() const {
  std::lock_guard<std::mutex> g(connLock_);
  // link_ is replaced under both locks, so holding either one is enough to use it. This call waits
  // while the drivers are coming up or going down.
  return link_ ? link_->Channels() : std::vector<TChannelState>{};
}

size_t TCpuManager::KernelCount() const {
  std::lock_guard<std::mutex> g(connLock_);
  return kernels_.size();
}

bool TCpuManager::VoiceWorkerRunning() const {
  std::lock_guard<std::mutex> g(workerLock_);
  return link_ != nullptr;
}

}  // namespace fsrv
