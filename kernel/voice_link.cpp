#include "kernel/voice_link.h"

#include <exception>

#include "common/error.h"
#include "kernel/resource_table.h"
#include "log/log.h"

namespace fsrv {

namespace {

// Records up to this size are short enough to handle on the transport
// thread: a play or a stop, not a long play list.
constexpr size_t kShortRecord = 64;

// The voice operations over the driver pool.
class TPoolVoiceDriver : public TVoiceDriver {
 public:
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

TVoiceLink::TVoiceLink(TCpu461Pool& pool, TFileManager& files, TVoiceProcessor::Sender send, TVoiceStats* stats)
    : pool_(pool) {
  try {
    // Suspended until everything is up; events of the initialisation already
    // find their worker and wait in its queue.
    worker_ = std::make_unique<TTaskHandler>(
        false, 0,
        [this](TTask& t, bool& stop) {
          if (t.Kind == tkStop) {
            stop = true;
            return;
          }
          {
            std::lock_guard<std::mutex> turn(turn_);
            // Null only when the bring-up failed and the worker drains its queue.
            if (processor_) processor_->Handle(t);
          }
          queued_.fetch_sub(1);
        },
        [this] {
          std::lock_guard<std::mutex> turn(turn_);
          if (processor_) processor_->RetryReleases();
        },
        true);
    pool_.SetEventHandler([this](TCpu461Pool&, int32_t seg, int32_t event, int32_t res, int32_t status,
                                 int32_t error) {
      const int32_t v[5] = {seg, event, res, status, error};
      try {
        queued_.fetch_add(1);
        worker_->PostTask(MakeTask(tkDriverEvent, nullptr, -1, v, sizeof v));
      } catch (const std::exception& e) {
        LogWrite(std::string("Ошибка постановки события драйвера в очередь: ") + e.what());
      } catch (...) {
        LogWrite("Ошибка постановки события драйвера в очередь");
      }
    });
    pool_.SetLogHandler([](const std::string& line) { LogWrite(line); });
    initialised_ = true;
    pool_.InitializeAll();
    std::vector<std::string> texts;
    for (int seg = 0; seg < TCpu461Pool::kSlots; ++seg) texts.push_back(pool_.ReadResourceText(seg));
    table_ = std::make_unique<TResourceTable>(texts, [](const std::string& line) { LogWrite(line); });
    driver_ = std::make_unique<TPoolVoiceDriver>(pool_);
    processor_ = std::make_unique<TVoiceProcessor>(*table_, *driver_, files, std::move(send));
    processor_->SetStats(stats);
    table_->PublishAll();
    worker_->Start();
    std::lock_guard<std::mutex> turn(turn_);
    inlineOk_ = true;
  } catch (...) {
    TearDown();
    throw;
  }
}

TVoiceLink::~TVoiceLink() { TearDown(); }

void TVoiceLink::Leaving(int32_t client, std::atomic<size_t>* discarded) {
  leaving_ = client;
  discarded_ = discarded;
}

std::vector<TChannelState> TVoiceLink::Channels() const { return table_ ? table_->States() : std::vector<TChannelState>{}; }

void TVoiceLink::Run(const TTask& task) {
  if (!processor_) return;
  processor_->Handle(task);
  processor_->RetryReleases();  // the pass the worker makes after each task
}

void TVoiceLink::Post(TaskPtr task) {
  if (task && task->Kind == tkKernelRecord && task->Data.size() <= kShortRecord) {
    // Busy means something came first: queue behind it.
    std::unique_lock<std::mutex> turn(turn_, std::try_to_lock);
    if (turn && inlineOk_ && queued_.load() == 0) {
      Run(*task);
      return;
    }
  }
  queued_.fetch_add(1);
  worker_->PostTask(std::move(task));
}

void TVoiceLink::TearDown() noexcept {
  try {
    // The worker handles everything queued before the stop first, the
    // departed kernel's release among it: that release still needs the
    // drivers, and no worker call may run into their finalisation.
    {
      std::lock_guard<std::mutex> turn(turn_);
      inlineOk_ = false;
    }
    if (worker_) worker_->Stop();
    // A failed bring-up has nobody leaving and logs no steps.
    if (leaving_ >= 0) LogWrite(Format("Отключение KERN (%d) ........ (3)", leaving_));
    if (initialised_) {
      pool_.FinalizeAll();
      initialised_ = false;
    }
    // Returns once events in flight have left the handler; those that came
    // after the worker stopped wait unhandled in its queue.
    pool_.SetEventHandler({});
    pool_.SetLogHandler({});
    if (leaving_ >= 0) LogWrite(Format("Отключение KERN (%d) ........ (4)", leaving_));
    worker_.reset();
    if (discarded_) *discarded_ = table_ ? table_->Deferred() : 0;
    if (processor_) processor_->CountUnended();
    processor_.reset();
    driver_.reset();
    table_.reset();
  } catch (const std::exception& e) {
    LogWrite(std::string("Ошибка остановки голосового обработчика: ") + e.what());
  } catch (...) {
    LogWrite("Ошибка остановки голосового обработчика");
  }
}

}  // namespace fsrv
