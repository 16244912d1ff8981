// Play side of a resource: capture, list play, end, stop and release.
#include <exception>

#include "common/error.h"
#include "kernel/voice_processor.h"
#include "log/log.h"
#include "platform/driver_text.h"

namespace fsrv {

using namespace kern;

namespace {
// Joins the ids with commas for the log: 7 and 12 give "7,12", an empty list gives an empty
// string.
std::string IdText(const std::vector<uint32_t>& ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s;
}
}  // namespace

// Addresses the result to the current PlayOwner, so it has to run before ResetPlay clears the
// owner and the list.
void TVoiceProcessor::SendPlay(TResourceRecord& r, uint8_t operation, int32_t status,
                               const std::vector<uint32_t>& ids) {
  Send(r.PlayOwner, BuildPlayResult(static_cast<uint16_t>(r.ResID), operation, StatusByte(status), ids));
}

// Asks the driver for the channel and records the owner. Success sends no answer here: the play
// itself starts in PlayCaptured, when the driver confirms. Refusals go to task.Client, since
// PlayOwner is not yet set.
void TVoiceProcessor::StartPlay(const TTask& task, const VoiceCommand& c) {
  LogWrite(Format("cmPlayVoice, Node=%d, Mode=%d, MsgIDList=", c.node, c.mode) + IdText(c.ids));
  TResourceRecord* r = nullptr;
  bool captured = false;
  try {
    // The files are looked up first but a missing one is reported last. An unknown node with a
    // missing file is answered stNoResource, and an owned channel leads to Defer.
    bool missing = false;
    std::string name;
    for (uint32_t id : c.ids)
      if (!files_.FindMessageFile(id, false, name)) {
        missing = true;
        break;
      }
    r = table_.Find(c.node);
    if (!r) {
      LogWrite(Format("Ошибка захвата канала для проигывания файла (ResourseID: %d, Error=%d): ", c.node, stNoResource));
      Send(task.Client, BuildPlayResult(c.node, opPlay, stNoResource, c.ids));
      return;
    }
    // Any owner counts, including this same client and kReleasing.
    if (r->PlayOwner != kNobody) {
      if (Defer(*r, task, c))
        LogWrite(Format("Отложена операция захвата ресурса (ResourseID: %d): Предыдущая операция не завершена", c.node));
      return;
    }
    if (missing) {
      LogWrite(Format("Ошибка существования файла для проигрывания (ResourseID: %d): ", c.node));
      Send(task.Client, BuildPlayResult(c.node, opPlay, stFileMissing, c.ids));
      return;
    }
    const int32_t code = driver_.CatchPlayChannel(r->SegID, r->ResID);
    if (code == DRV_ER_NONE) {
      captured = true;
      r->PlayOwner = task.Client;
      r->PlayMode = c.mode;
      // Kept in the record because BeginPlay and the later results need the list after this task
      // is gone.
      r->PlayList = c.ids;
      LogWrite(Format("Успех захвата канала для проигывания файла (ResourseID: %d): ", c.node));
    } else {
      Send(task.Client, BuildPlayResult(c.node, opPlay, StatusByte(code), c.ids));
      if (code == DRV_ER_RESOURCE_BUSY) {
        // The client has had its answer. kReleasing keeps the channel from looking free and takes
        // the client's place as addressee of the stop result.
        r->PlayOwner = kReleasing;
        ReleasePlay(*r);
      }
      LogWrite(Format("Ошибка захвата канала для проигывания файла (ResourseID: %d, Error=%d): ", c.node, code));
    }
  } catch (const std::exception& e) {
    Send(task.Client, BuildPlayResult(c.node, opPlay, stFailure, c.ids));
    // Only a channel this command took is given back.
    if (r && captured) ReleasePlay(*r);
    LogWrite(Format("Ошибка захвата канала для проигывания файла (ResourseID: %d): ", c.node) + e.what());
  }
}

void TVoiceProcessor::PlayCaptured(TResourceRecord& r, int32_t status) {
  // A capture confirmed while the channel is already being given back, never
  // asked for, or confirmed before (a doubled event) starts nothing.
  if (r.PlayReleasing || r.PlayOwner == kNobody || r.PlayCaught) return;
  if (status == DRV_ST_COMPLETED) {
    // Marks the confirmation as used, so a second one is stopped by the check above.
    r.PlayCaught = true;
    BeginPlay(r);
    return;
  }
  // The kernel that asked is told; the channel is given back with nobody
  // told of the release.
  SendPlay(r, opPlay, status, r.PlayList);
  LogWrite(Format("Ошибка захвата канала для проигывания файла (ResourseID: %d, Error=%d): ", r.ResID, status));
  // Changed only after the result above has gone out, because SendPlay goes by PlayOwner.
  r.PlayOwner = kReleasing;
  ReleasePlay(r);
}

void TVoiceProcessor::BeginPlay(TResourceRecord& r) {
  try {
    std::vector<std::string> paths;
    for (uint32_t id : r.PlayList) {
      std::string name;
      // Looked up again, since a file may have gone between the command and the driver's
      // confirmation. Paths keep the order of PlayList.
      if (!files_.FindMessageFile(id, false, name)) {
        LogWrite(Format("Ошибка старта проигрывания файла (ResourseID: %d, Error=%d): ", r.ResID, stFileMissing));
        SendPlay(r, opPlay, stFileMissing, r.PlayList);
        // As when the driver cannot open a file: the channel goes back.
        ReleasePlay(r);
        return;
      }
      paths.push_back(name);
    }
    const int32_t code = driver_.StartPlayMessageList(r.SegID, r.ResID, platform::JoinFileList(paths), r.PlayMode);
    if (code == DRV_ER_NONE) {
      // PlayEnded ignores an end event unless this is set.
      r.PlayRunning = true;
      if (stats_) stats_->playsStarted.Add();
      LogWrite(Format("Успешный старт проигрывания файла (ResourseID: %d): ", r.ResID));
      return;
    }
    LogWrite(Format("Ошибка старта проигрывания файла (ResourseID: %d, Error=%d): ", r.ResID, code));
    // The owner learns of the failure first. A file that cannot be opened gives the channel back
    // through the driver; other codes just clear the record.
    SendPlay(r, opPlay, code, r.PlayList);
    if (code == DRV_ER_FILE_OPEN)
      ReleasePlay(r);
    else
      ResetPlay(r);
  } catch (const std::exception& e) {
    // The owner stays set, so after this failed play result it can also receive a stop result when
    // the release completes.
    SendPlay(r, opPlay, stFailure, r.PlayList);
    ReleasePlay(r);
    LogWrite(Format("Ошибка старта проигрывания файла (ResourseID: %d): ", r.ResID) + e.what());
  }
}

void TVoiceProcessor::PlayEnded(TResourceRecord& r, int32_t error) {
  // Only a running play ends, once: a doubled or stale end is dropped.
  if (r.PlayOwner == kNobody || !r.PlayRunning) return;
  // Cleared before the branches below; otherwise ResetPlay would count the same play as stopped as
  // well.
  r.PlayRunning = false;
  if (stats_) (error == DRV_ER_NONE ? stats_->playsOk : stats_->playsFailed).Add();
  SendPlay(r, opPlay, error, r.PlayList);
  if (error == DRV_ER_FILE_OPEN || error == DRV_ER_RESOURCE_BUSY)
    ReleasePlay(r);
  else if (error == DRV_ER_NOT_MAPPED)
    ResetPlay(r);
  else
    r.PlayDone = true;  // over, with success or not: the owner's stop releases at once
  // After an ordinary end the owner keeps the channel and just PlayDone has changed. That is the
  // flag for which StopPlay defers a stop.
  Resume(r);
}

void TVoiceProcessor::PlayStoppedByDriver(TResourceRecord& r) {
  if (!r.PlayReleasing && r.PlayOwner != kNobody) ReleasePlay(r);
}

void TVoiceProcessor::PlayReleased(TResourceRecord& r, int32_t error) {
  if (!r.PlayReleasing) return;  // no release was asked
  // Sent before the reset, which forgets whom to tell.
  SendPlay(r, opStop, error);
  ResetPlay(r);
}

void TVoiceProcessor::ReleasePlay(TResourceRecord& r, bool answer) {
  // Set before the driver is asked: PlayReleased accepts a confirmation only with this flag, and
  // PlayStoppedByDriver uses it to avoid asking twice.
  r.PlayReleasing = true;
  try {
    const int32_t code = driver_.FreePlayChannel(r.SegID, r.ResID);
    // Accepted is not yet released. The owner stays until PlayReleased arrives, so new plays go to
    // Defer meanwhile.
    if (code == DRV_ER_NONE) {
      r.PlayDone = false;
      r.PlayRefused = {};
    } else {
      if (answer) SendPlay(r, opStop, code);
      // Unless one of these two holds, the record stays owned and releasing. Refused is not
      // consulted for an unmapped channel.
      if (code == DRV_ER_NOT_MAPPED || Refused(r, r.PlayRefused, code, "проигрывания")) ResetPlay(r);
    }
    LogWrite(Format("Канал для проигрывания файла освобожден (ResourseID: %d): ", r.ResID));
  } catch (const std::exception& e) {
    SendPlay(r, opStop, stFailure);
    ResetPlay(r);
    LogWrite(Format("Ошибка освобождения канала для проигрывания файла (ResourseID: %d): ", r.ResID) + e.what());
  }
}

void TVoiceProcessor::ResetPlay(TResourceRecord& r) {
  // A play given back before its end was stopped.
  if (r.PlayRunning && stats_) stats_->playsStopped.Add();
  r.PlayDone = false;
  r.PlayReleasing = false;
  r.PlayCaught = false;
  r.PlayRunning = false;
  r.PlayRefused = {};
  r.PlayOwner = kNobody;
  r.PlayList.clear();
  // Comes last, so that Resume finds the channel free and the flags cleared.
  Resume(r);
}

// The answer depends on the owner. With client 3 as owner, a stop from 3 releases a finished play
// or is deferred during one, and a stop from 5 gets stBusy.
void TVoiceProcessor::StopPlay(const TTask& task, const VoiceCommand& c) {
  LogWrite(Format("cmPlayVoice, Node=%d", c.node));
  TResourceRecord* r = table_.Find(c.node);
  if (!r) {
    LogWrite(Format("Ошибка останова проигрыша файла (ResourseID: %d, Error=%d): ", c.node, stNoResource));
    Send(task.Client, BuildPlayResult(c.node, opStop, stNoResource));
    return;
  }
  if (r->PlayOwner == task.Client && r->PlayDone) {
    LogWrite(Format("Проигрыш файла остановлен (ResourseID: %d): ", r->ResID));
    ReleasePlay(*r);
  } else if (r->PlayOwner == task.Client) {
    if (Defer(*r, task, c)) LogWrite(Format("Отложена остановка проигрыша файла (ResourseID: %d): ", r->ResID));
  } else if (r->PlayOwner == kNobody) {
    // Nothing is held, so stopping a free channel counts as success and a repeated stop does no
    // harm.
    Send(task.Client, BuildPlayResult(c.node, opStop, stOk));
  } else {
    LogWrite(Format("Ошибка останова проигрыша файла (ResourseID: %d, Error=%d): ", r->ResID, stBusy));
    Send(task.Client, BuildPlayResult(c.node, opStop, stBusy));
  }
}

}  // namespace fsrv
