// TDataClient: one administrator data connection and its transfers.
//
// A data client runs one load (download) and one save (upload) at a time on a
// worker thread of its own; every Post* call only queues a task and may come
// from any thread (the transports' threads). Replies and notifications go out
// on the control point, file bytes on the data point.
//
// Ownership: created and destroyed by TAdminManager; both points and the store
// must outlive it. The destructor stops the worker (notifying a running load
// or save with "closing"), then closes every file.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_format.h"
#include "admin/upload_outcome.h"
#include "admin/upload_stream.h"
#include "common/task_handler.h"
#include "platform/file_handle.h"
#include "store/save_target.h"
#include "transport/read_throttle.h"

namespace fsrv {

class TTPKTServer;
class TFileManager;

class TDataClient {
 public:
  // Sends a record on the control point to a control connection; false when refused.
  using ControlSend = std::function<bool(int32_t controlClient, const admin::Bytes& record)>;
  // Called on the worker before it handles received bytes (tests hold it there).
  using DataHook = std::shared_ptr<const std::function<void()>>;

  // Received bytes queued for the worker beyond which the connection is no
  // longer read; reading resumes once the worker is below half of it.
  static constexpr size_t kMaxQueuedData = 1u << 20;

  // A download goes out in blocks of this size: the data point is unframed,
  // so the bytes on the wire do not depend on it, while each block costs a
  // sent report, a worker task and a thread hand-off.
  static constexpr size_t kLoadBlock = 256u << 10;

  // What the worker has yet to handle of the received bytes.
  using TBacklog = TReadThrottle::TBacklog;

  struct TOptions {
    // A load or save that moves no byte for this long closes the connection
    // (its transfers are notified as closing); zero: never.
    std::chrono::milliseconds IdleTimeout{0};
    DataHook Hook;
  };

  TDataClient(ControlSend sendControl, TTPKTServer& data, TFileManager& files, int32_t client,
              const std::string& address, uint16_t port, TOptions options);
  ~TDataClient();
  TDataClient(const TDataClient&) = delete;
  TDataClient& operator=(const TDataClient&) = delete;

  int32_t Client() const { return client_; }
  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }
  bool Matches(const std::string& address, uint16_t port) const {
    return port == port_ && admin::SameDataAddress(address, address_);
  }

  // A control record of type 0, 1, 101, 16 or 17 from control connection `controlClient`.
  void PostCommand(int32_t controlClient, const uint8_t* data, size_t length);
  // A reply or notification of those types has been sent on the control point.
  void PostReplySent(const uint8_t* data, size_t length);
  // Control connection `controlClient` has closed.
  void PostControlLost(int32_t controlClient);
  // The data point has sent a block to this connection.
  void PostBlockSent();
  // Bytes received on the data connection.
  void PostData(const uint8_t* data, size_t length);

  // Ends the worker after the tasks queued so far; idempotent.
  void Stop();

  TBacklog Backlog() const;
  // The connection has closed: its number may soon name another one, so
  // reading is no longer switched for it. Any thread.
  void Detach();

 private:
  enum Kind : uint8_t { tkCommand = 10, tkReplySent, tkControlLost, tkBlockSent, tkData };
  enum class LoadState { Idle, Prepared, Sending, Closing };
  enum class SaveState { Idle, Prepared, Receiving, Closing };

  using File = platform::TFileHandle;
  struct TLoadFile {
    uint32_t Id = 0;
    std::string Name;
    File Handle;  // opened when the download reaches the file, closed when it leaves it
    bool HeadSent = false;
    uint64_t Position = 0;
    uint64_t Size = 0;
  };
  // At most kSendWindow blocks of a download are queued in the transport;
  // each block-sent report lets one more go.
  static constexpr size_t kSendWindow = 8;

  void Handle(TTask& task, bool& stop);
  void OnCommand(int32_t controlClient, const uint8_t* data, size_t length);
  void OnReplySent(const uint8_t* data, size_t length);
  void OnControlLost(int32_t controlClient);
  void OnStop();

  // Load.
  void CatchForLoadOperate(int32_t controlClient, const uint8_t* data, size_t length);
  void FillWindow();
  bool SendBlock(TLoadFile& f);
  void OnBlockSent();
  // Every block of the load has gone to the transport.
  bool LoadHandedOver() const;
  void NotifyLoad(uint8_t status);
  void FreeForLoadOperate();

  // Save.
  void CatchForSaveOperate(int32_t controlClient, const uint8_t* data, size_t length);
  void OnData(const uint8_t* data, size_t length);
  void FeedUpload(const uint8_t* data, size_t length);
  void EndSave(admin::TUploadOutcome outcome, const admin::TUploadFacts& facts);
  void NotifySave(uint8_t status);
  void FreeForSaveOperate();

  bool SendControl(int32_t controlClient, const admin::Bytes& record);
  // The load or the save has moved bytes (or begun).
  void TouchLoad() { loadActive_ = std::chrono::steady_clock::now(); }
  void TouchSave() { saveActive_ = std::chrono::steady_clock::now(); }
  // Worker's idle pass: ends a transfer that has stalled.
  void CheckIdle();

  ControlSend sendControl_;
  TTPKTServer& data_;
  TFileManager& files_;
  const int32_t client_;
  const std::string address_;
  const uint16_t port_;
  const TOptions options_;

  TReadThrottle throttle_;

  // Worker-thread state below.
  std::chrono::steady_clock::time_point loadActive_, saveActive_;
  bool idleClosing_ = false;  // the connection is being closed for a stalled transfer
  LoadState loadState_ = LoadState::Idle;
  int32_t loadControl_ = -1;
  std::vector<TLoadFile> loadFiles_;
  size_t loadIndex_ = 0;
  size_t inFlight_ = 0;  // blocks handed to the transport and not yet reported sent
  std::vector<uint8_t> block_;  // the block being filled; held only during a load

  SaveState saveState_ = SaveState::Idle;
  int32_t saveControl_ = -1;
  bool saveWave_ = false;
  uint32_t saveId_ = 0;
  TSaveTarget save_;
  std::string saveName_;  // the message
  std::vector<uint8_t> pending_;  // bytes that came before the reply went out
  std::optional<admin::TUploadStream> upload_;
  std::vector<uint8_t> converted_;

  // Last member: the worker starts in the constructor and must see the rest built.
  std::unique_ptr<TTaskHandler> worker_;
};

}  // namespace fsrv
