/*
 * Runs the two listening points of remote administration and routes what arrives between them and
 * the workers. A control record that names a data connection is looked up by address and port and
 * queued to that connection's client; delete, reserve and send-mail go to the store and mail
 * workers. Replies leave through SendReply, and the control point's sent reports come back through
 * ControlSent to move loads and saves on. Transport threads, workers and the owner share the
 * client list and the control throttles under lock_. Start builds the workers before opening the
 * points, and Stop takes things down in the reverse sense.
 */
#include "admin/admin_manager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "admin/admin_log.h"
#include "admin/data_client.h"
#include "common/error.h"
#include "transport/admission.h"
#include "transport/tpkt_server.h"
#include "platform/ini.h"
#include "store/file_manager.h"

namespace fsrv {

using namespace admin;

namespace {
constexpr int32_t kDefaultMaxConnections = 256;
constexpr int32_t kDefaultIdleTimeout = 120;  // seconds
}

// Sets up the servers and their handlers without opening a port. The servers live as long as the
// manager, so the handlers are set once and survive a stop and a new start, while the workers and
// the reaper are made anew by Start.
TAdminManager::TAdminManager(const std::string& configPath, TFileManager& files, TMailAgentList* mail)
    : configPath_(configPath), files_(files), mail_(mail) {
  control_ = std::make_unique<TTPKTServer>();
  data_ = std::make_unique<TTPKTServer>();
  // The data point has no record framing: DataReceive gets pieces of a stream, cut wherever the
  // transport cut them, and the client's worker puts the upload together.
  data_->SetNoTPKT(true);

  control_->SetOnConnect([](TTPKTServer&, int32_t, const std::string& address, int32_t port) {
    Log("ControlPointNewClientConnected: " + address + ":" + std::to_string(port));
  });
  control_->SetOnDisconnect([this](TTPKTServer&, int32_t client, const std::string& address,
                                   int32_t port) { ControlDisconnect(client, address, port); });
  control_->SetOnError([](TTPKTServer&, int, int32_t& code, const std::string& message) {
    Log("ControlPointError: " + message);
    code = 0;
  });
  control_->SetOnReceive([this](TTPKTServer&, int32_t client, const uint8_t* data,
                                int32_t length) { ControlReceive(client, data, length); });
  control_->SetOnSent([this](TTPKTServer&, int32_t client, const uint8_t* data, int32_t length) {
    ControlSent(client, data, length);
  });

  data_->SetOnConnect([this](TTPKTServer&, int32_t client, const std::string& address,
                             int32_t port) { DataConnect(client, address, port); });
  data_->SetOnDisconnect([this](TTPKTServer&, int32_t client, const std::string& address,
                                int32_t port) { DataDisconnect(client, address, port); });
  data_->SetOnError([](TTPKTServer&, int, int32_t& code, const std::string& message) {
    Log("DataPointError: " + message);
    code = 0;
  });
  data_->SetOnReceive([this](TTPKTServer&, int32_t client, const uint8_t* data, int32_t length) {
    DataReceive(client, data, length);
  });
  // The block's content does not matter here: the report is counted for the metrics and lets the
  // client send its next block.
  data_->SetOnSent([this](TTPKTServer&, int32_t client, const uint8_t*, int32_t length) {
    if (length > 0) bytesOut_.Add(static_cast<uint64_t>(length));
    DataSent(client);
  });
}

// An exception leaving a destructor would end the process, so a failing stop is logged instead.
TAdminManager::~TAdminManager() {
  try {
    Stop();
  } catch (const std::exception& e) {
    Log(std::string("TAdminManager: ") + e.what());
  }
}

void TAdminManager::SetStarted(bool started) {
  if (started)
    Start();
  else
    Stop();
}

// The settings are read at each start, so a stop and a start pick up a changed configuration file.
void TAdminManager::Start() {
  if (started_) return;
  platform::TIniFile ini(configPath_);
  const std::string controlIp = ini.ReadString("ADMIN_CONTROL_POINT", "IP", "0.0.0.0");
  const int32_t controlPort = ini.ReadInteger("ADMIN_CONTROL_POINT", "Port", 25001);
  const std::string dataIp = ini.ReadString("ADMIN_DATA_POINT", "IP", "0.0.0.0");
  const int32_t dataPort = ini.ReadInteger("ADMIN_DATA_POINT", "Port", 25002);
  // A negative value becomes 0, and 0 turns the idle check off: TDataClient::CheckIdle returns at
  // once for it. The default of 120 closes a connection whose transfer has not moved for two
  // minutes.
  idleTimeout_ = std::chrono::seconds(std::max(0, ini.ReadInteger("ADMIN_DATA_POINT", "IdleTimeout", kDefaultIdleTimeout)));

  // The workers and the reaper must exist before the points open: events can arrive as soon as a
  // point is active, and ControlReceive drops a delete, reserve or send-mail that finds no worker.
  storeWorker_ = std::make_unique<TTaskHandler>(
      false, -1, [this](TTask& t, bool& stop) { StoreTask(t, stop); });
  mailWorker_ = std::make_unique<TTaskHandler>(
      false, -1, [this](TTask& t, bool& stop) { MailTask(t, stop); });
  reaper_ = std::make_unique<TReaper<TDataClient>>();
  unsent_ = 0;
  // Set before the points are configured and opened, so that if one of those steps throws, Stop
  // still tears down what was built.
  started_ = true;

  // Who may reach each point; refused peers never reach the protocol.
  data_->SetAdmission(ReadAdmission(ini, "ADMIN_DATA_POINT", "DataPoint", kDefaultMaxConnections, Log));
  control_->SetAdmission(ReadAdmission(ini, "ADMIN_CONTROL_POINT", "ControlPoint", kDefaultMaxConnections, Log));
  data_->SetParams(dataIp);
  data_->SetPort(dataPort);
  control_->SetParams(controlIp);
  control_->SetPort(controlPort);
  // Load and save commands name an existing data connection, so the data point opens before
  // commands can come in.
  data_->SetActive(true);
  control_->SetActive(true);
}

void TAdminManager::Stop() {
  if (!started_) return;
  std::vector<std::unique_ptr<TDataClient>> doomed;
  {
    // The swap empties the list in one step; from here the events of these connections find no
    // client and are ignored.
    std::lock_guard<std::mutex> g(lock_);
    doomed.swap(clients_);
  }
  // Destroyed outside the lock: their workers still send on both points,
  // whose threads may be waiting for the lock.
  doomed.clear();
  // Clients of connections that closed earlier send their last notifications too.
  reaper_->Drain();
  // Closing the control point drops what it has not written yet: give the
  // "closing" notifications a moment to go out. Records to connections that
  // died are never reported, hence the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (unsent_.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  data_->SetActive(false);
  control_->SetActive(false);
  // Connections the points reported while closing may have added clients.
  {
    std::lock_guard<std::mutex> g(lock_);
    doomed.swap(clients_);
  }
  doomed.clear();
  // DataDisconnect hands clients to the reaper, and ControlReceive posts to the workers, so these
  // go after both points have been closed.
  reaper_.reset();
  storeWorker_.reset();
  mailWorker_.reset();
  {
    // Leftover throttles are dropped so that a connection of the next start with the same number
    // does not inherit an old backlog.
    std::lock_guard<std::mutex> g(lock_);
    controlThrottles_.clear();
  }
  started_ = false;
}

// The pointer is good only while the lock is held: DataDisconnect may take the client out of the
// list as soon as it is released.
TDataClient* TAdminManager::FindByClient(int32_t client) {
  for (auto& c : clients_)
    if (c->Client() == client) return c.get();
  return nullptr;
}

TDataClient* TAdminManager::FindByAddress(const std::string& address, uint16_t port) {
  for (auto& c : clients_)
    if (c->Matches(address, port)) return c.get();
  return nullptr;
}

// Called from the workers, the data clients' workers and the control point's own events, hence the
// atomic counter. A negative client means no control connection.
bool TAdminManager::SendReply(int32_t client, const Bytes& reply) {
  if (client < 0) return false;
  if (!control_->SendToClient(client, reply.data(), static_cast<int32_t>(reply.size()))) return false;
  // Only accepted records are counted, since ControlSent takes one off for each reported record;
  // counting a refused one would make Stop wait out its whole deadline.
  ++unsent_;
  return true;
}

// ---- control point ----

void TAdminManager::ControlReceive(int32_t client, const uint8_t* data, int32_t length) {
  if (length <= 0 || !data) return;
  const uint8_t type = data[0];
  const size_t len = static_cast<size_t>(length);
  if (IsDataRecord(type)) {
    // ParseHead reads the address at bytes 1 to 16 and the port at 17 and 18, so 19 bytes are the
    // least it can take. A shorter record is logged and gets no reply.
    if (len < kHeadSize) {
      Log(Format("Недостаточно параметров в команде %Xh", type));
      return;
    }
    const TDataAddress a = ParseHead(data, len);
    {
      // Held across the search and the post, so the client cannot be removed between them. Posting
      // only queues the command, so the lock is held briefly.
      std::lock_guard<std::mutex> g(lock_);
      if (TDataClient* dc = FindByAddress(a.Address, a.Port)) {
        dc->PostCommand(client, data, len);
        return;
      }
    }
    Log(Format("Нет соединения точки данных %s:%d для команды %Xh: ответ %d", a.Address.c_str(), a.Port, type,
               int(stNoDataConnection)));
    // A cancel is answered in the form of a notification, with the status at byte 19. A bare
    // 19-byte head grows to 20 bytes; a longer record has its byte 19 overwritten and keeps its
    // length.
    if (type == rtLoadNotify || type == rtSaveNotify) {
      Bytes reply(data, data + len);
      if (reply.size() > kStatusOffset)
        reply[kStatusOffset] = stNoDataConnection;
      else
        reply.push_back(stNoDataConnection);
      SendReply(client, reply);
    } else {
      // Here the status is inserted and the identifiers move up: a 23-byte load with one
      // identifier comes back as 24 bytes, status at 19 and identifier at 20.
      SendReply(client, InsertStatus(data, len, kStatusOffset, stNoDataConnection));
    }
    return;
  }
  switch (type) {
    case rtDelete:
    case rtReserve:
      if (storeWorker_) {
        // Counted before the post: the worker may finish the command at once, and its
        // DrainedControl must not come before the matching count.
        QueueControl(client, len);
        storeWorker_->PostTask(MakeTask(tkAdminCommand, control_.get(), client, data, len));
      }
      break;
    case rtSendMail:
      if (mailWorker_) {
        QueueControl(client, len);
        mailWorker_->PostTask(MakeTask(tkAdminCommand, control_.get(), client, data, len));
      }
      break;
    default:
      // An unknown type is logged and gets no reply; the connection stays open.
      Log(Format("Неизвестная команда от \"Администратора\" %Xh", type));
      break;
  }
}

void TAdminManager::ControlSent(int32_t, const uint8_t* data, int32_t length) {
  // Comes before the checks, so that an empty report also balances the count made in SendReply.
  --unsent_;
  if (length <= 0 || !data) return;
  const uint8_t type = data[0];
  const size_t len = static_cast<size_t>(length);
  if (IsDataRecord(type)) {
    if (len < kHeadSize) {
      Log(Format("Недостаточно параметров в сообщении %Xh", type));
      return;
    }
    // Replies keep the command's head, because the status goes in behind it at byte 19, so the
    // same lookup finds the client. The client waits for this report: an accepted load starts
    // sending, and an accepted save starts taking data, once its reply is reported sent.
    const TDataAddress a = ParseHead(data, len);
    std::lock_guard<std::mutex> g(lock_);
    if (TDataClient* dc = FindByAddress(a.Address, a.Port)) dc->PostReplySent(data, len);
  } else if (type == rtDelete) {
    if (storeWorker_) storeWorker_->PostTask(MakeTask(tkAdminSent, control_.get(), -1, data, len));
  }
}

void TAdminManager::ControlDisconnect(int32_t client, const std::string& address, int32_t port) {
  {
    // Each data client checks whether its load or save came over this connection.
    std::lock_guard<std::mutex> g(lock_);
    for (auto& c : clients_) c->PostControlLost(client);
    auto it = controlThrottles_.find(client);
    if (it != controlThrottles_.end()) {
      // A worker in DrainedControl may still hold this throttle through its shared pointer, so it
      // is detached from the connection and not merely erased.
      it->second->Detach();
      controlThrottles_.erase(it);
    }
  }
  Log("ControlPointClientDisonnect: " + address + ":" + std::to_string(port));
}

// ---- data point ----

void TAdminManager::DataConnect(int32_t client, const std::string& address, int32_t port) {
  try {
    TDataClient::TOptions options;
    options.IdleTimeout = idleTimeout_;
    {
      // The hook is copied under a short lock of its own, so that the client, which starts a
      // worker, is built without holding up the other events.
      std::lock_guard<std::mutex> g(lock_);
      options.Hook = dataHook_;
    }
    auto dc = std::make_unique<TDataClient>(
        [this](int32_t c, const Bytes& r) { return SendReply(c, r); }, *data_, files_, client,
        address, static_cast<uint16_t>(port), std::move(options));
    std::lock_guard<std::mutex> g(lock_);
    clients_.push_back(std::move(dc));
  } catch (const std::exception& e) {
    Log(std::string("DataPointError: ") + e.what());
  }
  Log("DataPointNewClientConnected: " + address + ":" + std::to_string(port));
}

void TAdminManager::DataDisconnect(int32_t client, const std::string& address, int32_t port) {
  // Receives the client so that it leaves the list under the lock but is handed on after the lock
  // is released.
  std::unique_ptr<TDataClient> gone;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [client](const auto& c) { return c->Client() == client; });
    if (it != clients_.end()) {
      gone = std::move(*it);
      clients_.erase(it);
    }
  }
  if (gone) {
    gone->Detach();
    // Its worker may have a long backlog to finish: not on this thread.
    if (reaper_)
      reaper_->Add(std::move(gone));
    else
      gone.reset();
  }
  Log("DataPointClientDisonnect: " + address + ":" + std::to_string(port));
}

void TAdminManager::DataReceive(int32_t client, const uint8_t* data, int32_t length) {
  if (length > 0) bytesIn_.Add(static_cast<uint64_t>(length));
  if (length <= 0 || !data) return;
  // Bytes from a connection without a client are dropped, though they have been counted above.
  std::lock_guard<std::mutex> g(lock_);
  if (TDataClient* dc = FindByClient(client)) dc->PostData(data, static_cast<size_t>(length));
}

void TAdminManager::DataSent(int32_t client) {
  std::lock_guard<std::mutex> g(lock_);
  if (TDataClient* dc = FindByClient(client)) dc->PostBlockSent();
}

void TAdminManager::QueueControl(int32_t client, size_t length) {
  std::shared_ptr<TReadThrottle> t;
  {
    std::lock_guard<std::mutex> g(lock_);
    // One throttle per connection, made at its first queued command and shared by both workers, so
    // the limit of 256 KiB covers its store and mail commands together.
    auto& slot = controlThrottles_[client];
    if (!slot) slot = std::make_shared<TReadThrottle>(*control_, client, kMaxQueuedControl);
    // The shared copy keeps the throttle alive outside the lock, even if ControlDisconnect erases
    // the entry meanwhile.
    t = slot;
  }
  t->Queued(length);
}

// Both workers call this after a command, with the length that QueueControl was given: a 9-byte
// delete adds 9 and later takes 9 off.
void TAdminManager::DrainedControl(int32_t client, size_t length) {
  std::shared_ptr<TReadThrottle> t;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = controlThrottles_.find(client);
    if (it == controlThrottles_.end()) return;  // the connection has gone
    t = it->second;
  }
  t->Drained(length);
}

TReadThrottle::TBacklog TAdminManager::ControlBacklog() {
  TReadThrottle::TBacklog all;
  std::lock_guard<std::mutex> g(lock_);
  for (auto& [client, t] : controlThrottles_) all.Add(t->Backlog());
  return all;
}

void TAdminManager::SetStoreHook(std::function<void()> hook) {
  // An empty function is stored as null, so testing the pointer tells whether there is a hook. The
  // shared ownership lets a worker finish a call to the old hook while a new one is being set.
  auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> g(lock_);
  storeHook_ = std::move(shared);
}

TDataClient::TBacklog TAdminManager::DataBacklog() {
  TDataClient::TBacklog all;
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : clients_) all.Add(c->Backlog());
  return all;
}

void TAdminManager::SetDataHook(std::function<void()> hook) {
  auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> g(lock_);
  dataHook_ = std::move(shared);
}

// ---- store and mail workers ----

void TAdminManager::StoreTask(TTask& task, bool& stop) {
  if (task.Kind == tkStop) {
    stop = true;
    return;
  }
  // The sent reports that ControlSent posts end here, ahead of DrainedControl, because they were
  // not counted by QueueControl.
  if (task.Kind != tkAdminCommand) return;
  TDataClient::DataHook hook;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Copied so that the hook runs without the lock; one that blocks holds up this worker but not
    // the points' events.
    hook = storeHook_;
  }
  if (hook && *hook) (*hook)();
  try {
    if (!task.Data.empty() && task.Data[0] == rtDelete)
      DeleteMessages(task);
    else if (!task.Data.empty() && task.Data[0] == rtReserve)
      ReserveId(task);
  } catch (const std::exception& e) {
    Log(std::string("TAdminManager: ") + e.what());
  }
  // Also reached after a logged error or a command too short to run: bytes left in the count would
  // keep weighing on the connection's reading limit.
  DrainedControl(task.Client, task.Data.size());
}

void TAdminManager::DeleteMessages(const TTask& task) {
  const uint8_t* data = task.Data.data();
  const size_t len = task.Data.size();
  // The type byte and one whole identifier make 5 bytes, the shortest command accepted. A shorter
  // one is logged and not answered.
  if (len <= 4) {
    Log(Format("Недостаточно параметров в команде %Xh (Удалить сообщение)", data[0]));
    return;
  }
  // The identifiers follow the type byte directly: a 9-byte command holds two, at offsets 1 and 5.
  const std::vector<uint32_t> ids = ReadIds(data, len, 1);
  const bool done = fsrv::DeleteMessages(files_, ids, [this](const std::string& line) { Log(line); }, false);
  // One status stands for the whole list; the reply does not tell which identifier failed.
  const uint8_t status = done ? stOk : stStoreError;
  // The status goes in right after the type, so the 9-byte command for two identifiers becomes a
  // 10-byte reply with the identifiers from offset 2.
  SendReply(task.Client, InsertStatus(data, len, 1, status));
}

void TAdminManager::ReserveId(const TTask& task) {
  const uint8_t* data = task.Data.data();
  const size_t len = task.Data.size();
  if (len < 2) {
    Log(Format("Недостаточно параметров в команде %Xh (Зарезервировать идентификатор)", data[0]));
    return;
  }
  Bytes reply;
  try {
    std::string name;
    const uint32_t id = files_.AllocateMessageId(name);
    reply = MakeReserveReply(data, len, id);
    // An empty reply means the texts do not fit in 8192 bytes. Throwing sends this case down the
    // same path as a failed allocation, so the administrator gets the failure form with status
    // 255.
    if (reply.empty())
      throw Exception(Format("Ответ не помещается в буфер (%zu байт)", kReserveBufferSize));
  } catch (const std::exception& e) {
    Log(std::string("Неизвестная ошибка при выполнении команды \"зарезервировать идентификатор\": ") +
        e.what());
    reply = MakeReserveFailure(data, len);
  }
  SendReply(task.Client, reply);
}

}  // namespace fsrv
