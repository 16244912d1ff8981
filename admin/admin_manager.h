// TAdminManager: the remote administrator's two points.
//
// The control point (TPKT) carries command records and replies; the data
// point (plain stream) carries the sound files, handled per connection by a
// TDataClient. Delete and reserve run on the manager's store worker,
// send-mail on its mail worker.
//
// Threading: SetStarted/Started/the destructor are called by the owner's
// thread; the transport events arrive on the library's threads and only copy
// what they got into tasks. The manager's lock guards the data client list.
// Lifetime: the store passed in must outlive the manager; destroying a
// started manager stops it first.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "admin/admin_format.h"
#include "admin/data_client.h"
#include "common/counters.h"
#include "common/reaper.h"
#include "common/task_handler.h"

namespace fsrv {

class TTPKTServer;
class TFileManager;
class TMailAgentList;

class TAdminManager {
 public:
  // The mail alias list (for send-mail; null: none) is borrowed and outlives
  // the manager.
  TAdminManager(const std::string& configPath, TFileManager& files, TMailAgentList* mail = nullptr);
  ~TAdminManager();
  TAdminManager(const TAdminManager&) = delete;
  TAdminManager& operator=(const TAdminManager&) = delete;

  // Starting opens the data point, then the control point; stopping closes
  // every data client, then the data point, the control point and the
  // workers. Both are idempotent. A point that fails to open is logged and
  // does not fail the start.
  void SetStarted(bool started);
  bool Started() const { return started_; }

  // Observation and control for tests: the received bytes the data clients'
  // workers have yet to handle (summed; the high-water mark is the largest of
  // one client), and a call each worker makes before handling received bytes
  // (for data connections made afterwards).
  TDataClient::TBacklog DataBacklog();
  void SetDataHook(std::function<void()> hook);
  // The same for the control connections' records queued for the store and
  // mail workers, and a call the store worker makes before each command.
  TReadThrottle::TBacklog ControlBacklog();
  void SetStoreHook(std::function<void()> hook);

  // Bytes received and sent on data connections since the start (metrics).
  uint64_t DataBytesIn() const { return bytesIn_.Get(); }
  uint64_t DataBytesOut() const { return bytesOut_.Get(); }

  // Received record bytes a control connection may have queued for the
  // store and mail workers before it is no longer read.
  static constexpr size_t kMaxQueuedControl = 256u << 10;

 private:
  enum Kind : uint8_t { tkAdminCommand = 20, tkAdminSent };

  void Start();
  void Stop();

  // Control point events.
  void ControlReceive(int32_t client, const uint8_t* data, int32_t length);
  void ControlSent(int32_t client, const uint8_t* data, int32_t length);
  void ControlDisconnect(int32_t client, const std::string& address, int32_t port);
  // Data point events.
  void DataConnect(int32_t client, const std::string& address, int32_t port);
  void DataDisconnect(int32_t client, const std::string& address, int32_t port);
  void DataReceive(int32_t client, const uint8_t* data, int32_t length);
  void DataSent(int32_t client);

  // Store and mail workers.
  void StoreTask(TTask& task, bool& stop);
  void MailTask(TTask& task, bool& stop);
  void DeleteMessages(const TTask& task);
  void ReserveId(const TTask& task);
  // Every record the manager and its data clients send on the control point
  // goes through here, so that stopping can let the last ones go out.
  bool SendReply(int32_t client, const admin::Bytes& reply);

  TDataClient* FindByClient(int32_t client);  // lock held
  TDataClient* FindByAddress(const std::string& address, uint16_t port);  // lock held

  const std::string configPath_;
  TFileManager& files_;
  TMailAgentList* const mail_;
  bool started_ = false;

  std::unique_ptr<TTPKTServer> control_;
  std::unique_ptr<TTPKTServer> data_;

  // The throttles of control connections with commands queued for the workers.
  void QueueControl(int32_t client, size_t length);
  void DrainedControl(int32_t client, size_t length);

  std::mutex lock_;  // guards clients_, controlThrottles_ and the hooks
  TDataClient::DataHook dataHook_;
  TDataClient::DataHook storeHook_;
  std::unordered_map<int32_t, std::shared_ptr<TReadThrottle>> controlThrottles_;
  std::chrono::milliseconds idleTimeout_{0};  // read at start
  std::vector<std::unique_ptr<TDataClient>> clients_;

  std::atomic<int64_t> unsent_{0};
  TCounter bytesIn_, bytesOut_;  // control records queued and not yet reported sent

  // Data clients whose connection closed: destroying one waits for its
  // worker, which must not hold up the transport's thread (every point's).
  // Exists while started.
  std::unique_ptr<TReaper<TDataClient>> reaper_;

  std::unique_ptr<TTaskHandler> storeWorker_;
  std::unique_ptr<TTaskHandler> mailWorker_;
};

}  // namespace fsrv
