// TCpuManager: the kernel control point, the list of connected kernels and
// the routing of their records to the voice worker and to one worker per
// gateway (by the record's first byte).
//
// The drivers come up (initialised, resource table built, voice worker
// started) with the first kernel and go down with the last, under the
// connection lock. Transport and driver callbacks only copy what they get
// into a task and queue it.
//
// Threading: construction, SetStarted and destruction on the main thread;
// SendToAll from any thread. The manager borrows the store, which outlives it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/task_handler.h"
#include "gateway/gateway.h"
#include "kernel/voice_stats.h"
#include "drivers/cpu461_pool.h"
#include "transport/read_throttle.h"
#include "transport/tpkt_server.h"
#include "store/file_manager.h"

namespace fsrv {

class TGatewayWorker;
class TVoiceLink;

class TCpuManager {
 public:
  // Creates the control point (loads the transport library; may throw).
  // The gateways are borrowed and outlive the manager; their workers stop
  // in list order. A gateway record with no gateway of its code is dropped.
  TCpuManager(const std::string& configPath, TFileManager& files, std::vector<TGateway*> gateways = {});
  ~TCpuManager();
  TCpuManager(const TCpuManager&) = delete;
  TCpuManager& operator=(const TCpuManager&) = delete;

  // Starting throws when the driver pool cannot be created; setting the
  // current value does nothing.
  void SetStarted(bool started);
  bool Started() const { return started_; }

  void SendToAll(const void* data, int32_t length);

  // Diagnostics.
  size_t KernelCount() const;
  bool VoiceWorkerRunning() const;
  // Deferred commands dropped when the resource table was last freed.
  size_t LastDiscarded() const { return lastDiscarded_; }
  TTPKTServer& ControlPoint() { return *point_; }

  // Received record bytes one kernel connection may have queued for the
  // workers before it is no longer read.
  static constexpr size_t kMaxQueuedKernel = 1u << 20;
  // The kernel connections' backlogs together.
  TReadThrottle::TBacklog KernelBacklog() const;
  // For the status: the connected kernels, the driver libraries of the
  // [DLL] section, the channels while kernels are connected, the counters.
  struct TPeer {
    int32_t client;
    std::string address;
    int32_t port;
  };
  std::vector<TPeer> Kernels() const;
  std::vector<std::pair<std::string, std::string>> DriverLibraries() const;
  std::vector<TChannelState> Channels() const;
  const TVoiceStats& VoiceStats() const { return stats_; }

  // Tests: runs on every gateway worker before each kernel record.
  void SetGatewayHook(std::function<void()> hook);

 private:
  void Start();
  void Stop();
  void OnConnect(int32_t client, const std::string& address, int32_t port);
  void Disconnect(int32_t client);
  void OnReceive(int32_t client, const uint8_t* data, int32_t length);
  void OnSent(const uint8_t* data, int32_t length);
  void BringUpVoice(int32_t client);
  void PostGateway(uint8_t code, TaskPtr task);
  void PostVoice(TaskPtr task);
  void InstallPeerHandlers();

  const std::string configPath_;
  TFileManager& files_;
  const std::vector<TGateway*> gateways_;
  std::unique_ptr<TTPKTServer> point_;
  std::unique_ptr<TCpu461Pool> pool_;
  bool started_ = false;

  // Connection lock: the kernel list, the voice link's bring-up and
  // tear-down, and the pool's lifetime against a connection in flight.
  mutable std::mutex connLock_;
  std::vector<int32_t> kernels_;
  std::map<int32_t, std::pair<std::string, int32_t>> peers_;  // client -> address, port
  std::vector<std::pair<std::string, std::string>> dll_;      // read at start
  std::atomic<size_t> kernelCount_{0};  // kernels_.size(), for the gateways
  bool closing_ = false;  // the stop has begun: no voice link is brought up

  // Guards the worker and link pointers against their replacement while a
  // callback posts; held only for one post (innermost). The link is replaced
  // under both locks.
  mutable std::mutex workerLock_;
  std::unique_ptr<TVoiceLink> link_;
  std::vector<std::unique_ptr<TGatewayWorker>> workers_;  // one per gateway, in its order

  std::atomic<size_t> lastDiscarded_{0};

  // One throttle per connected kernel; innermost lock, never held while
  // posting or calling the transport.
  mutable std::mutex throttleLock_;
  std::map<int32_t, std::shared_ptr<TReadThrottle>> throttles_;
  std::shared_ptr<const std::function<void()>> gatewayHook_;
  TVoiceStats stats_;
};

}  // namespace fsrv
