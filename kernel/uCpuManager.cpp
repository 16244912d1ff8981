/*
 * Runs the server that kernels connect to and passes their records to worker queues. The mail, ICQ
 * and HTTP workers live from Start to Stop. The voice worker, with its table, driver adapter and
 * processor, is built when the first kernel connects and freed when the last one leaves. Driver
 * events join kernel records in the voice queue, so one worker handles both. connLock_ covers the
 * kernel list and the voice build and teardown, workerLock_ the worker pointers; where both are
 * held, connLock_ is taken first.
 */
#include "kernel/uCpuManager.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "common/error.h"
#include "kernel/kern_records.h"
#include "kernel/resource_table.h"
#include "kernel/voice_processor.h"
#include "log/uLog.h"
#include "platform/ini.h"

namespace fsrv {

namespace {

// Borrowed from the running manager; null before Start and from the beginning of Stop.
std::atomic<TTPKTServer*> g_kernelPoint{nullptr};

// The voice operations over the driver pool.
class TPoolVoiceDriver : public TVoiceDriver {
 public:
  // Borrows the pool, so the adapter has to be freed first: the last Disconnect does that before
  // Stop resets pool_.
  explicit TPoolVoiceDriver(TCpu461Pool& pool) : pool_(pool) {}
  int32_t CatchPlayChannel(int seg, int32_t res) override { return pool_.CpuCatchPlayChannel(seg, res); }
  int32_t StartPlayMessageList(int seg, int32_t res, const std::string& list, int32_t mode) override {
    return pool_.CpuStartPlayMessageList(seg, res, list, mode);
  }
  int32_t FreePlayChannel(int seg, int32_t res) override { return pool_.CpuFreePlayChannel(seg, res); }
  int32_t CatchRecordChannel(int seg, int32_t res) override { return pool_.CpuCatchRecordChannel(seg, res); }
  int32_t StartRecordFile(int seg, int32_t res, const std::string& file) override {
    return pool_.CpuStartRecordFile(seg, res, file);
  }
  int32_t FreeRecordChannel(int seg, int32_t res) override { return pool_.CpuFreeRecordChannel(seg, res); }

 private:
  TCpu461Pool& pool_;
};

}  // namespace

TTPKTServer* KernelControlPoint() { return g_kernelPoint.load(); }

TCpuManager::TCpuManager(const std::string& configPath, TFileManager& files, const TGatewayLists& gateways)
    : configPath_(configPath), files_(files), gateways_(gateways), point_(std::make_unique<TTPKTServer>()) {
  // Logs the error and hands back a zero code through the reference, which lets Start go on when
  // the port cannot be opened.
  point_->SetOnError([](TTPKTServer&, int, int32_t& code, const std::string& message) {
    LogWrite(message);
    code = 0;
  });
  point_->SetOnReceive([this](TTPKTServer&, int32_t client, const uint8_t* data, int32_t length) {
    OnReceive(client, data, length);
  });
  point_->SetOnSent([this](TTPKTServer&, int32_t, const uint8_t* data, int32_t length) { OnSent(data, length); });
  InstallPeerHandlers();
}

TCpuManager::~TCpuManager() {
  // A destructor must not let an exception out. Stop still uses point_, so the server is freed
  // after it.
  try {
    SetStarted(false);
  } catch (const std::exception& e) {
    LogWrite(e.what());
  }
  point_.reset();
}

// Called again by Start, because Stop clears both handlers.
void TCpuManager::InstallPeerHandlers() {
  point_->SetOnConnect([this](TTPKTServer&, int32_t client, const std::string& address, int32_t port) {
    OnConnect(client, address, port);
  });
  point_->SetOnDisconnect([this](TTPKTServer&, int32_t client, const std::string&, int32_t) { Disconnect(client); });
}

void TCpuManager::SetStarted(bool started) {
  if (started == started_) return;
  if (started)
    Start();
  else
    Stop();
}

void TCpuManager::Start() {
  platform::IniFile ini(configPath_);
  // Has to exist before the server is activated: OnConnect skips the voice build when there is no
  // pool.
  pool_ = std::make_unique<TCpu461Pool>(ini.ReadSectionValues("DLL"));
  point_->SetParams(ini.ReadString("KERN_CONTROL_POINT", "IP", ""));
  point_->SetPort(ini.ReadInteger("KERN_CONTROL_POINT", "Port", 25000));
  point_->SetNoTPKT(false);
  InstallPeerHandlers();
  point_->SetActive(true);  // a failure is logged by OnError; the start goes on
  g_kernelPoint = point_.get();
  {
    std::lock_guard<std::mutex> g(workerLock_);
    mail_ = std::make_unique<TTaskHandler>(false, 1000, [this](TTask& t, bool& stop) { MailTask(t, stop); });
    icq_ = std::make_unique<TTaskHandler>(true, -1, [this](TTask& t, bool& stop) { ProcessICQTask(t, stop); });
    http_ = std::make_unique<TTaskHandler>(false, -1, [this](TTask& t, bool& stop) { HTTPTask(t, stop); });
  }
  started_ = true;
}

void TCpuManager::Stop() {
  // Cleared first, so that new callers of KernelControlPoint get null rather than a server being
  // shut down.
  g_kernelPoint = nullptr;
  // Workers are stopped outside the worker lock (their handlers may post).
  mail_->Stop();
  icq_->Stop(true);
  http_->Stop();
  LogWrite("Finalize_1");
  // From here the kernels are disconnected by the loop below, and the server's own disconnect
  // events must not repeat that.
  point_->SetOnConnect({});
  point_->SetOnDisconnect({});
  // Takes one client at a time and drops the lock before Disconnect, which locks the same
  // non-recursive mutex. The loop ends because Disconnect erases the client from the list.
  for (;;) {
    int32_t client;
    {
      std::lock_guard<std::mutex> g(connLock_);
      if (kernels_.empty()) break;
      client = kernels_.front();
    }
    Disconnect(client);
  }
  LogWrite("Finalize_2");
  point_->SetActive(false);
  LogWrite("Finalize_3");
  {
    // Freed under the lock, so Post finds either a live worker or null.
    std::lock_guard<std::mutex> g(workerLock_);
    mail_.reset();
    icq_.reset();
    http_.reset();
  }
  pool_.reset();
  LogWrite("Finalize_4");
  started_ = false;
}

void TCpuManager::OnConnect(int32_t client, const std::string& address, int32_t port) {
  LogWrite(Format("Подключение KERN (%d): %s:%d ........", client, address.c_str(), port));
  try {
    std::lock_guard<std::mutex> g(connLock_);
    kernels_.push_back(client);
    // True only for the first kernel; later ones share the voice side already built.
    if (kernels_.size() == 1 && pool_) {
      // Created now to collect events but started last: its handler uses processor_ without a null
      // check, and that exists only at the end of the build.
      auto voice = std::make_unique<TTaskHandler>(
          false, -1,
          [this](TTask& t, bool& stop) {
            if (t.Kind == tkStop) {
              stop = true;
              return;
            }
            processor_->Handle(t);
          },
          TTaskHandler::Idle{}, true);
      {
        // Events of the initialisation already find their worker.
        std::lock_guard<std::mutex> w(workerLock_);
        voice_ = std::move(voice);
      }
      pool_->SetEventHandler([this](TCpu461Pool&, int32_t seg, int32_t event, int32_t res, int32_t status,
                                    int32_t error) { DriverEvent(seg, event, res, status, error); });
      pool_->SetLogHandler([](const std::string& line) { LogWrite(line); });
      pool_->InitializeAll();
      std::vector<std::string> texts;
      // The position in the vector becomes the record's SegID, so every slot needs its entry, even
      // one with an empty text.
      for (int seg = 0; seg < TCpu461Pool::kSlots; ++seg) texts.push_back(pool_->ReadResourceText(seg));
      table_ = std::make_unique<TResourceTable>(texts, [](const std::string& line) { LogWrite(line); });
      voiceDriver_ = std::make_unique<TPoolVoiceDriver>(*pool_);
      processor_ = std::make_unique<TVoiceProcessor>(
          *table_, *voiceDriver_, files_,
          [this](int32_t to, const kern::Bytes& record) {
            point_->SendToClient(to, record.data(), static_cast<int32_t>(record.size()));
          });
      voice_->Start();
    }
  } catch (const std::exception& e) {
    LogWrite(Format("Ошибка подключения KERN (%d): ", client) + e.what());
  }
  LogWrite(Format("Подключился KERN (%d): %s:%d", client, address.c_str(), port));
}

// Also called by Stop for each remaining kernel, so the caller must not hold connLock_.
void TCpuManager::Disconnect(int32_t client) {
  try {
    std::lock_guard<std::mutex> g(connLock_);
    LogWrite(Format("Отключение KERN (%d) ........ (1)", client));
    const kern::Bytes release = kern::BuildReleaseKernel(client);
    // Queued before the list is touched, so the voice worker learns of the departure even when
    // other kernels stay connected.
    Post(voice_, MakeTask(tkKernelRecord, point_.get(), client, release.data(), release.size()));
    LogWrite(Format("Отключение KERN (%d) ........ (2)", client));
    auto it = std::find(kernels_.begin(), kernels_.end(), client);
    if (it == kernels_.end()) {
      LogWrite(Format("Ошибка отключения KERN (%d). KERN с данным ID отсутсвует.", client));
    } else {
      kernels_.erase(it);
      if (kernels_.empty()) {
        if (pool_) {
          pool_->FinalizeAll();
          pool_->SetEventHandler({});
          pool_->SetLogHandler({});
        }
        LogWrite(Format("Отключение KERN (%d) ........ (3)", client));
        // Moved out under the lock and stopped outside it, since a handler that posts would
        // otherwise wait for the lock held here. From the move on, Post finds null and drops voice
        // tasks.
        std::unique_ptr<TTaskHandler> voice;
        {
          std::lock_guard<std::mutex> w(workerLock_);
          voice = std::move(voice_);
        }
        if (voice) voice->Stop();
        LogWrite(Format("Отключение KERN (%d) ........ (4)", client));
        voice.reset();
        // Counted after the worker has stopped, because the queues have no lock, and before the
        // table goes.
        lastDiscarded_ = table_ ? table_->Deferred() : 0;
        // The processor goes first: it was built on references to the table and the driver.
        processor_.reset();
        voiceDriver_.reset();
        table_.reset();
      }
    }
  } catch (const std::exception& e) {
    LogWrite(Format("Ошибка отключения KERN (%d): ", client) + e.what());
  }
  LogWrite(Format("Отключился KERN (%d)", client));
}

// Takes the owning pointer by reference so that it is read under the lock; read earlier, it could
// be freed before use. With no worker the task is dropped. The caller must not hold workerLock_.
void TCpuManager::Post(std::unique_ptr<TTaskHandler>& worker, TaskPtr task) {
  std::lock_guard<std::mutex> g(workerLock_);
  if (worker) worker->PostTask(std::move(task));
}

void TCpuManager::OnReceive(int32_t client, const uint8_t* data, int32_t length) {
  try {
    // Also guards the casts below, where a negative length would become a huge size.
    if (length <= 0) return;
    TaskPtr task = MakeTask(tkKernelRecord, point_.get(), client, data, static_cast<size_t>(length));
    switch (kern::RouteOf(data, static_cast<size_t>(length))) {
      case kern::Route::Mail: Post(mail_, std::move(task)); break;
      case kern::Route::ICQ: Post(icq_, std::move(task)); break;
      case kern::Route::HTTP: Post(http_, std::move(task)); break;
      case kern::Route::Drop: break;
      case kern::Route::Voice:
        LogWrite("Cmd: " + kern::HexBytes(data, static_cast<size_t>(length)));
        Post(voice_, std::move(task));
        break;
    }
  } catch (const std::exception& e) {
    LogWrite(Format("Ошибка приёма команды KERN (%d): ", client) + e.what());
  }
}

void TCpuManager::OnSent(const uint8_t* data, int32_t length) {
  if (length <= 0) return;
  // Skips the log for the whole range of record kinds from cmMail to cmICQ, so it depends on the
  // numeric order of those constants.
  if (data[0] >= kern::cmMail && data[0] <= kern::cmICQ) return;
  LogWrite("Msg: " + kern::HexBytes(data, static_cast<size_t>(length)));
}

// Packs the five values into 20 bytes, in an order the event's reader has to share. The event
// belongs to no kernel, hence the null server and client -1. Exceptions are logged here and do not
// reach the driver pool.
void TCpuManager::DriverEvent(int32_t segId, int32_t event, int32_t resId, int32_t status, int32_t error) {
  const int32_t v[5] = {segId, event, resId, status, error};
  try {
    Post(voice_, MakeTask(tkDriverEvent, nullptr, -1, v, sizeof v));
  } catch (const std::exception& e) {
    LogWrite(e.what());
  } catch (...) {
    LogWrite("Необработанная ошибка при передаче события драйвера");
  }
}

void TCpuManager::SendToAll(const void* data, int32_t length) { point_->SendToAll(data, length); }

size_t TCpuManager::KernelCount() const {
  // May wait long: OnConnect holds this lock through the whole driver initialisation.
  std::lock_guard<std::mutex> g(connLock_);
  return kernels_.size();
}

bool TCpuManager::VoiceWorkerRunning() const {
  std::lock_guard<std::mutex> g(workerLock_);
  // Tells that the worker exists, not that it is started: true already during the build, and false
  // before the worker has finished stopping.
  return voice_ != nullptr;
}

}  // namespace fsrv
