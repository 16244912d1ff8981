#include "admin/data_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "admin/admin_log.h"
#include "admin/upload_outcome.h"
#include "common/byte_order.h"
#include "common/error.h"
#include "transport/tpkt_server.h"
#include "store/file_manager.h"
#include "store/voice_lib.h"

namespace fsrv {

using namespace admin;

TDataClient::TDataClient(ControlSend sendControl, TTPKTServer& data, TFileManager& files,
                         int32_t client, const std::string& address, uint16_t port, TOptions options)
    : sendControl_(std::move(sendControl)), data_(data), files_(files), client_(client), address_(address),
      port_(port), options_(std::move(options)), throttle_(data, client, kMaxQueuedData) {
  // The idle pass comes at least every 100 ms.
  worker_ = std::make_unique<TTaskHandler>(false, options_.IdleTimeout.count() > 0 ? 0 : -1,
                                           [this](TTask& t, bool& stop) { Handle(t, stop); },
                                           [this] { CheckIdle(); });
}

TDataClient::~TDataClient() { Stop(); }

void TDataClient::Stop() {
  if (!worker_) return;
  worker_->Stop();
  worker_.reset();
  // The worker has ended: nothing else touches the transfer state now.
  FreeForLoadOperate();
  FreeForSaveOperate();
}

void TDataClient::PostCommand(int32_t controlClient, const uint8_t* data, size_t length) {
  worker_->PostTask(MakeTask(tkCommand, nullptr, controlClient, data, length));
}

void TDataClient::PostReplySent(const uint8_t* data, size_t length) {
  worker_->PostTask(MakeTask(tkReplySent, nullptr, -1, data, length));
}

void TDataClient::PostControlLost(int32_t controlClient) {
  worker_->PostTask(MakeTask(tkControlLost, nullptr, controlClient, nullptr, 0));
}

void TDataClient::PostBlockSent() {
  worker_->PostTask(MakeTask(tkBlockSent, &data_, client_, nullptr, 0));
}

void TDataClient::PostData(const uint8_t* data, size_t length) {
  // A peer that sends faster than the worker writes is held back by TCP
  // rather than by this process's memory.
  throttle_.Queued(length);
  worker_->PostTask(MakeTask(tkData, &data_, client_, data, length));
}

void TDataClient::Detach() { throttle_.Detach(); }

TDataClient::TBacklog TDataClient::Backlog() const { return throttle_.Backlog(); }

void TDataClient::Handle(TTask& task, bool& stop) {
  try {
    switch (task.Kind) {
      case tkStop: OnStop(); stop = true; break;
      case tkCommand: OnCommand(task.Client, task.Data.data(), task.Data.size()); break;
      case tkReplySent: OnReplySent(task.Data.data(), task.Data.size()); break;
      case tkControlLost: OnControlLost(task.Client); break;
      case tkBlockSent: OnBlockSent(); break;
      case tkData:
        if (options_.Hook && *options_.Hook) (*options_.Hook)();
        OnData(task.Data.data(), task.Data.size());
        break;
      default: break;
    }
  } catch (const std::exception& e) {
    Log(std::string("TDataClient: ") + e.what());
  } catch (...) {
    Log("TDataClient: unknown exception");
  }
  if (task.Kind == tkData) throttle_.Drained(task.Data.size());
  if (task.Kind == tkStop) stop = true;
}

bool TDataClient::SendControl(int32_t controlClient, const Bytes& record) {
  if (controlClient < 0) return false;
  return sendControl_(controlClient, record);
}

void TDataClient::OnCommand(int32_t controlClient, const uint8_t* data, size_t length) {
  if (length == 0) return;
  switch (data[0]) {
    case rtLoad: CatchForLoadOperate(controlClient, data, length); break;
    case rtSaveWave:
    case rtSaveRaw: CatchForSaveOperate(controlClient, data, length); break;
    case rtLoadNotify:
      if (loadState_ == LoadState::Prepared || loadState_ == LoadState::Sending)
        NotifyLoad(stLoadCancelled);
      break;
    case rtSaveNotify:
      if (saveState_ == SaveState::Prepared || saveState_ == SaveState::Receiving)
        NotifySave(stSaveCancelled);
      break;
    default: break;
  }
}

void TDataClient::OnReplySent(const uint8_t* data, size_t length) {
  if (length <= kStatusOffset) return;
  const uint8_t status = data[kStatusOffset];
  switch (data[0]) {
    // A refused command was freed when its reply went out; its report must
    // not touch a load or save prepared since.
    case rtLoad:
      if (loadState_ == LoadState::Prepared && status == stOk) {
        TouchLoad();
        loadState_ = LoadState::Sending;
        loadIndex_ = 0;
        FillWindow();
      }
      break;
    case rtSaveWave:
    case rtSaveRaw:
      if (saveState_ == SaveState::Prepared && status == stOk) {
        TouchSave();
        saveState_ = SaveState::Receiving;
        upload_.emplace(saveWave_, saveId_);
        // Bytes may have arrived before the reply was reported sent; with no
        // more to come they would otherwise wait forever.
        std::vector<uint8_t> early;
        early.swap(pending_);
        FeedUpload(early.data(), early.size());
      }
      break;
    case rtLoadNotify:
      if (loadState_ == LoadState::Closing) FreeForLoadOperate();
      break;
    case rtSaveNotify:
      if (saveState_ == SaveState::Closing) FreeForSaveOperate();
      break;
    default: break;
  }
}

void TDataClient::OnControlLost(int32_t controlClient) {
  if (loadControl_ == controlClient &&
      (loadState_ == LoadState::Prepared || loadState_ == LoadState::Closing))
    FreeForLoadOperate();
  if (saveControl_ == controlClient &&
      (saveState_ == SaveState::Prepared || saveState_ == SaveState::Closing))
    FreeForSaveOperate();
}

void TDataClient::OnStop() {
  // A load whose every byte is with the transport has nothing left that the
  // closing could cut off: the administrator may close as soon as it has
  // read the last byte.
  if (loadState_ == LoadState::Prepared || (loadState_ == LoadState::Sending && !LoadHandedOver()))
    NotifyLoad(stClosing);
  if (saveState_ == SaveState::Prepared || saveState_ == SaveState::Receiving)
    NotifySave(stClosing);
}

void TDataClient::CheckIdle() {
  if (idleClosing_ || options_.IdleTimeout.count() <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  auto idle = std::chrono::steady_clock::duration::zero();
  if (loadState_ == LoadState::Prepared || loadState_ == LoadState::Sending) idle = now - loadActive_;
  if (saveState_ == SaveState::Prepared || saveState_ == SaveState::Receiving)
    idle = std::max(idle, now - saveActive_);
  if (idle < options_.IdleTimeout) return;
  // An administrator that stopped reading leaves blocks queued on the
  // connection, and one that stopped sending leaves an upload half done:
  // neither can go on, so the connection goes, and with it the files. Its
  // closing notifies the transfers as closing.
  idleClosing_ = true;
  Log(Format("Передача через точку данных (%s:%d) простаивает %lld с: соединение закрывается",
             address_.c_str(), port_,
             static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(idle).count())));
  if (!data_.Disconnect(client_)) {
    // Already going: its disconnect will stop this worker.
  }
}

// ---- load ----

void TDataClient::CatchForLoadOperate(int32_t controlClient, const uint8_t* data, size_t length) {
  if (length < kLoadMinSize) {
    Log(Format("Недостаточно параметров в команде %Xh", data[0]));
    return;
  }
  uint8_t status = stLoadBusy;
  bool preparedHere = false;
  try {
    if (loadState_ == LoadState::Idle) {
      loadState_ = LoadState::Prepared;
      preparedHere = true;
      TouchLoad();
      loadControl_ = controlClient;
      status = stOk;
      for (uint32_t id : ReadIds(data, length, kHeadSize)) {
        loadFiles_.push_back(TLoadFile{id, "", File(), false, 0, 0});
        std::string& name = loadFiles_.back().Name;
        if (!files_.FindMessageFile(id, false, name)) {
          status = stNoFile;
          break;
        }
        // Checked now for the reply, but held open only while it is sent: a
        // load of many messages must not take a descriptor for each at once.
        if (!File(::open(name.c_str(), O_RDONLY | O_CLOEXEC))) {
          status = stCannotOpen;
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    status = stUnexpected;
    Log(std::string("Неизвестная ошибка при выполнении CatchForLoadOperate: ") + e.what());
  }
  const bool sent = SendControl(controlClient, InsertStatus(data, length, kStatusOffset, status));
  // A refused load has nothing left to wait for, and a reply that cannot go
  // out is never reported sent: free at once, so that the administrator's
  // next load is not refused as busy in the meantime.
  if (preparedHere && loadState_ == LoadState::Prepared && (!sent || status != stOk))
    FreeForLoadOperate();
}

void TDataClient::FillWindow() {
  while (loadState_ == LoadState::Sending && inFlight_ < kSendWindow) {
    if (loadIndex_ >= loadFiles_.size()) {
      // Over once the last block has been reported sent; no record says so.
      if (inFlight_ == 0) FreeForLoadOperate();
      return;
    }
    TLoadFile& f = loadFiles_[loadIndex_];
    if (f.HeadSent && f.Position >= f.Size) {
      f.Handle.Close();
      ++loadIndex_;
      continue;
    }
    if (!SendBlock(f)) return;
    ++inFlight_;
  }
}

bool TDataClient::SendBlock(TLoadFile& f) {
  std::string error;
  bool gone = false;
  try {
    block_.resize(kLoadBlock);  // only the bytes filled below are sent
    uint8_t* const block = block_.data();
    size_t at = 0;
    if (!f.HeadSent) {
      if (!f.Handle) f.Handle = File(::open(f.Name.c_str(), O_RDONLY | O_CLOEXEC));
      if (!f.Handle) throw Exception(f.Name + ": " + std::strerror(errno));
      struct stat st {};
      if (::fstat(f.Handle.Get(), &st) != 0) throw Exception(std::strerror(errno));
      // The head announces the size; never send more than that, even if the file grows.
      f.Size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), UINT32_MAX);
      PutFileHead(block, TFileHead{f.Id, static_cast<uint32_t>(f.Size)});
      at = kFileHeadSize;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kLoadBlock - at, f.Size - f.Position));
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(f.Handle.Get(), block + at + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Exception(std::strerror(errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // A file cut short while it is sent would never reach its announced size.
    if (got < want) throw Exception("Файл сообщения укорочен во время передачи");
    const TSendResult sent = data_.SendToClient(client_, block, static_cast<int32_t>(at + got));
    if (sent) {
      f.HeadSent = true;
      f.Position += got;
      return true;
    }
    error = "Ошибка при постановке блока данных в очередь отправки";
    gone = sent.Error == ENOTCONN;
  } catch (const std::exception& e) {
    error = e.what();
  }
  Log(Format("Ошибка при отправке файла (%u) через точку данных (%s:%d):", f.Id, address_.c_str(),
             port_) +
      error);
  // A connection that is already closed refuses the block before its
  // disconnect arrives: that is the connection closing, not a refusal.
  NotifyLoad(gone ? stClosing : stSendRefused);
  return false;
}

bool TDataClient::LoadHandedOver() const {
  for (size_t i = loadIndex_; i < loadFiles_.size(); ++i)
    if (!loadFiles_[i].HeadSent || loadFiles_[i].Position < loadFiles_[i].Size) return false;
  return true;
}

void TDataClient::OnBlockSent() {
  // Reports of blocks of an ended load may still come in; they only open the window.
  if (inFlight_ > 0) --inFlight_;
  TouchLoad();
  FillWindow();
}

void TDataClient::NotifyLoad(uint8_t status) {
  loadState_ = LoadState::Closing;
  if (!SendControl(loadControl_, MakeNotification(rtLoadNotify, address_, port_, status)))
    FreeForLoadOperate();
}

void TDataClient::FreeForLoadOperate() {
  try {
    std::string failed;
    for (auto& f : loadFiles_)
      if (!f.Handle.Close()) failed = std::strerror(errno);
    if (!failed.empty()) throw Exception(failed);
  } catch (const std::exception& e) {
    Log(std::string("Неизвестная ошибка  при выполнении FreeForLoadOperate для точки данных: ") +
        e.what());
  }
  loadFiles_.clear();
  std::vector<uint8_t>().swap(block_);
  loadIndex_ = 0;
  loadControl_ = -1;
  loadState_ = LoadState::Idle;
}

// ---- save ----

void TDataClient::CatchForSaveOperate(int32_t controlClient, const uint8_t* data, size_t length) {
  if (length < kHeadSize) {
    Log(Format("Недостаточно параметров в команде %Xh", data[0]));
    return;
  }
  uint8_t status = stSaveBusy;
  bool preparedHere = false;
  const bool named = length >= kLoadMinSize;
  uint32_t id = named ? le::Get32(data + kHeadSize) : 0;
  try {
    if (saveState_ == SaveState::Idle) {
      saveState_ = SaveState::Prepared;
      preparedHere = true;
      TouchSave();
      saveControl_ = controlClient;
      saveWave_ = data[0] == rtSaveWave;
      pending_.clear();
      upload_.reset();
      if (named && id == 0) {
        // A failed reply carries 0: a message there would pass for one.
        Log("Save into identifier 0 refused: 0 is not for messages (a failed reply carries it)");
        status = stCannotCreate;
      } else {
        // A new message passes over identifiers found taken before the reply names one.
        const bool opened = named ? save_.Open(files_, id, true, saveName_) : save_.OpenNew(files_);
        id = save_.Id();
        saveName_ = save_.Path();
        status = VerdictOf(opened ? TUploadOutcome::Stored : TUploadOutcome::Held, admin::TUploadFacts()).pointStatus;
      }
      saveId_ = id;
    }
  } catch (const std::exception& e) {
    status = VerdictOf(TUploadOutcome::Unexpected, admin::TUploadFacts()).pointStatus;
    Log(VerdictOf(TUploadOutcome::Unexpected, admin::ErrorFacts(e.what())).line);
  }
  Bytes reply(data, data + kHeadSize);
  reply.push_back(status);
  reply.resize(kSaveReplySize);
  le::Put32(reply.data() + kHeadSize + 1, id);
  const bool sent = SendControl(controlClient, reply);
  if (preparedHere && saveState_ == SaveState::Prepared && (!sent || status != stOk))
    FreeForSaveOperate();
}

void TDataClient::OnData(const uint8_t* data, size_t length) {
  TouchSave();
  if (saveState_ == SaveState::Prepared)
    pending_.insert(pending_.end(), data, data + length);
  else if (saveState_ == SaveState::Receiving)
    FeedUpload(data, length);
}

void TDataClient::FeedUpload(const uint8_t* data, size_t length) {
  converted_.clear();
  const TUploadStep step = upload_->Feed(data, length, converted_);
  if (step.Surplus > 0)
    Log(Format("Лишние данные (%llu байт) после сообщения (ID=%u) отброшены",
               static_cast<unsigned long long>(step.Surplus), saveId_));
  if (!converted_.empty() && !save_.Write(converted_.data(), converted_.size()))
    return EndSave(TUploadOutcome::WriteFailed, admin::WriteFacts(saveId_, saveName_, errno));
  if (converted_.capacity() > (1u << 20)) Bytes().swap(converted_);
  if (step.State == TUploadState::More) return;
  if (step.State != TUploadState::Done)
    return EndSave(OutcomeOf(step.State), StreamFacts(saveId_, step.HeadId, step.Code));
  // The save reply named the identifier: a file found under it now fails the save.
  if (!save_.Commit(true))
    return EndSave(TUploadOutcome::CommitFailed, admin::WriteFacts(saveId_, saveName_, errno));
  FreeForSaveOperate();
}

// A save that did not complete: logged and notified; what was written goes.
void TDataClient::EndSave(TUploadOutcome outcome, const TUploadFacts& facts) {
  const TUploadVerdict v = VerdictOf(outcome, facts);
  if (!v.line.empty()) Log(v.line);
  save_.Empty();
  NotifySave(v.pointStatus);
}

void TDataClient::NotifySave(uint8_t status) {
  saveState_ = SaveState::Closing;
  if (!SendControl(saveControl_, MakeNotification(rtSaveNotify, address_, port_, status)))
    FreeForSaveOperate();
}

void TDataClient::FreeForSaveOperate() {
  try {
    // An upload that did not complete leaves the earlier message as it was.
    if (!save_.Close()) throw Exception(std::strerror(errno));
  } catch (const std::exception& e) {
    Log(std::string("Неизвестная ошибка при выполнении FreeForLoadOperate для точки данных: ") +
        e.what());
  }
  std::vector<uint8_t>().swap(pending_);
  std::vector<uint8_t>().swap(converted_);
  upload_.reset();
  saveControl_ = -1;
  saveState_ = SaveState::Idle;
}

}  // namespace fsrv
