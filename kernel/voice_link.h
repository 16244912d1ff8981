// TVoiceLink: the voice side of the kernel link while kernels are connected:
// the voice worker, the driver pool's event and log handlers, the drivers
// initialised, the resource table and the voice processor.
//
// The constructor brings them up in that order and starts the worker; when a
// step throws, what was already up is taken down again and the error goes to
// the caller, so the next attempt starts clean. The destructor stops the
// worker after everything queued to it (a departed kernel's release still
// reaches live drivers), then finalises the drivers, clears the handlers and
// frees the table with the commands still waiting.
//
// Threading: created and destroyed under the connection manager's
// connection lock; Post from any thread. The processor runs on the voice
// worker, except that a short kernel record posted while the worker is idle
// (nothing queued, nothing running) is handled at once on the posting
// thread (the transport thread), as the gateways' quick records are; the
// link's turn lets one of them run at a time, and records queue behind
// whatever came first, so a connection's records keep their order. Borrows
// the pool and the store, which outlive it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/task_handler.h"
#include "drivers/cpu461_pool.h"
#include "kernel/voice_processor.h"
#include "store/file_manager.h"

namespace fsrv {

class TVoiceLink {
 public:
  // `stats` (may be null) outlives the link.
  TVoiceLink(TCpu461Pool& pool, TFileManager& files, TVoiceProcessor::Sender send, TVoiceStats* stats = nullptr);
  ~TVoiceLink();
  TVoiceLink(const TVoiceLink&) = delete;
  TVoiceLink& operator=(const TVoiceLink&) = delete;

  // Queues a kernel record, a departure or a driver event to the voice
  // worker, or handles a short kernel record here (see above).
  void Post(TaskPtr task);

  // The client whose departure takes the link down (named in the teardown's
  // log lines) and where the count of waiting commands dropped with the table
  // goes.
  void Leaving(int32_t client, std::atomic<size_t>* discarded);

  // The channels' last published states; any thread while the link lives.
  std::vector<TChannelState> Channels() const;

 private:
  void TearDown() noexcept;
  // A short record's handling here, and the pass after it; under turn_.
  void Run(const TTask& task);

  TCpu461Pool& pool_;
  std::mutex turn_;                 // held while the processor runs
  std::atomic<size_t> queued_{0};   // posted to the worker and not yet done
  bool inlineOk_ = false;           // under turn_: the worker runs, no teardown began
  std::unique_ptr<TTaskHandler> worker_;
  bool initialised_ = false;
  std::unique_ptr<TResourceTable> table_;
  std::unique_ptr<TVoiceDriver> driver_;
  std::unique_ptr<TVoiceProcessor> processor_;
  int32_t leaving_ = -1;
  std::atomic<size_t>* discarded_ = nullptr;
};

}  // namespace fsrv
