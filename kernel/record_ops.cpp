// Record side of a resource (capture, record, stop, release) and deletion.
#include <exception>

#include "common/error.h"
#include "kernel/voice_processor.h"
#include "log/log.h"

namespace fsrv {

using namespace kern;

void TVoiceProcessor::SendRecord(TResourceRecord& r, uint8_t operation, int32_t status) {
  Send(r.RecordOwner,
       BuildRecordResult(static_cast<uint16_t>(r.ResID), operation, StatusByte(status), r.RecordMsgID));
}

void TVoiceProcessor::StartRecord(const TTask& task, const VoiceCommand& c) {
  LogWrite(Format("cmRecordVoice, Node=%d, Mode=%d, MsgIDList=%s", c.node, c.mode,
                  c.msgId ? std::to_string(*c.msgId).c_str() : ""));
  TResourceRecord* r = nullptr;
  bool captured = false;
  try {
    r = table_.Find(c.node);
    if (!r) {
      LogWrite(Format("Ошибка захвата канала для записи файла (ResourseID: %d, Error=%d): ", c.node, stNoResource));
      Send(task.Client, BuildRecordResult(c.node, opRecord, stNoResource, c.msgId));
      return;
    }
    if (r->RecordOwner != kNobody) {
      if (Defer(*r, task, c))
        LogWrite(Format("Отложена операция захвата ресурса (ResourseID: %d): Предыдущая операция не завершена", c.node));
      return;
    }
    const int32_t code = driver_.CatchRecordChannel(r->SegID, r->ResID);
    if (code == DRV_ER_NONE) {
      captured = true;
      r->RecordOwner = task.Client;
      if (c.msgId) r->RecordMsgID = c.msgId;
      LogWrite(Format("Успех захвата канала для записи файла (ResourseID: %d): ", c.node));
    } else {
      Send(task.Client, BuildRecordResult(c.node, opRecord, StatusByte(code), c.msgId));
      if (code == DRV_ER_RESOURCE_BUSY) {
        r->RecordOwner = kReleasing;
        ReleaseRecord(*r);
      }
      LogWrite(Format("Ошибка захвата канала для записи файла (ResourseID: %d, Error=%d): ", c.node, code));
    }
  } catch (const std::exception& e) {
    Send(task.Client, BuildRecordResult(c.node, opRecord, stFailure, c.msgId));
    if (r && captured) ReleaseRecord(*r);
    LogWrite(Format("Ошибка захвата канала для записи файла (ResourseID: %d): ", c.node) + e.what());
  }
}

void TVoiceProcessor::RecordCaptured(TResourceRecord& r, int32_t status) {
  // As for play: a confirmation during a release, for nobody, or a second
  // time starts nothing.
  if (r.RecordReleasing || r.RecordOwner == kNobody || r.RecordCaught) return;
  if (status == DRV_ST_COMPLETED) {
    r.RecordCaught = true;
    BeginRecord(r);
    return;
  }
  SendRecord(r, opRecord, status);
  LogWrite(Format("Ошибка захвата канала для записи файла (ResourseID: %d, Error=%d): ", r.ResID, status));
  r.RecordOwner = kReleasing;
  ReleaseRecord(r);
}

void TVoiceProcessor::BeginRecord(TResourceRecord& r) {
  try {
    std::string name;
    bool created = false;
    if (r.RecordMsgID) {
      files_.FindMessageFile(*r.RecordMsgID, true, name);
    } else {
      // The driver opens the file itself and may truncate it: the store makes
      // it first, so that it is never another server's.
      r.RecordMsgID = files_.AllocateNewFile(name);
      created = true;
    }
    int32_t code = DRV_ER_NONE;
    try {
      code = driver_.StartRecordFile(r.SegID, r.ResID, name);
    } catch (...) {
      if (created) files_.RemoveEmptyFile(*r.RecordMsgID, name);
      throw;
    }
    if (code != DRV_ER_NONE && created) files_.RemoveEmptyFile(*r.RecordMsgID, name);
    if (code == DRV_ER_NONE) {
      r.RecordRunning = true;
      if (stats_) stats_->recordsStarted.Add();
      LogWrite(Format("Успешный старт записи файла (ResourseID: %d): ", r.ResID));
      return;
    }
    LogWrite(Format("Ошибка старта записи в файл (ResourseID: %d, Error=%d): ", r.ResID, code));
    SendRecord(r, opRecord, code);
    if (code == DRV_ER_FILE_OPEN)
      ReleaseRecord(r);
    else
      ResetRecord(r);
  } catch (const std::exception& e) {
    SendRecord(r, opRecord, stFailure);
    ReleaseRecord(r);
    LogWrite(Format("Ошибка старта записи в файл (ResourseID: %d): ", r.ResID) + e.what());
  }
}

void TVoiceProcessor::RecordEnded(TResourceRecord& r, int32_t error) {
  // Only a running recording ends, once: a doubled or stale end is dropped.
  if (r.RecordOwner == kNobody || !r.RecordRunning) return;
  r.RecordRunning = false;
  // The driver wrote the file in place: on the disk before the kernel hears
  // of its end.
  if (r.RecordMsgID) {
    try {
      std::string name;
      if (files_.FindMessageFile(*r.RecordMsgID, false, name)) SyncFileAndFolder(name);
    } catch (const std::exception& e) {
      LogWrite(Format("Ошибка записи файла (ResourseID: %d): ", r.ResID) + e.what());
      if (error == DRV_ER_NONE) error = stFailure;
    }
  }
  if (stats_) (error == DRV_ER_NONE ? stats_->recordsOk : stats_->recordsFailed).Add();
  SendRecord(r, opRecord, error);
  if (error == DRV_ER_FILE_OPEN || error == DRV_ER_RESOURCE_BUSY)
    ReleaseRecord(r);
  else if (error == DRV_ER_NOT_MAPPED)
    ResetRecord(r);
}

void TVoiceProcessor::RecordReleased(TResourceRecord& r, int32_t error) {
  if (!r.RecordReleasing) return;  // no release was asked
  SendRecord(r, opStop, error);
  ResetRecord(r);
}

void TVoiceProcessor::ReleaseRecord(TResourceRecord& r, bool answer) {
  r.RecordReleasing = true;
  try {
    const int32_t code = driver_.FreeRecordChannel(r.SegID, r.ResID);
    if (code == DRV_ER_NONE) {
      r.RecordRefused = {};
    } else {
      if (answer) SendRecord(r, opStop, code);
      if (code == DRV_ER_NOT_MAPPED || Refused(r, r.RecordRefused, code, "записи")) ResetRecord(r);
    }
    LogWrite(Format("Канал для записи файла освобожден (ResourseID: %d): ", r.ResID));
  } catch (const std::exception& e) {
    SendRecord(r, opStop, stFailure);
    ResetRecord(r);
    LogWrite(Format("Ошибка освобождения канала для записи файла (ResourseID: %d): ", r.ResID) + e.what());
  }
}

void TVoiceProcessor::ResetRecord(TResourceRecord& r) {
  // A recording given back before its end was stopped.
  if (r.RecordRunning && stats_) stats_->recordsStopped.Add();
  r.RecordOwner = kNobody;
  r.RecordMsgID.reset();
  r.RecordReleasing = false;
  r.RecordCaught = false;
  r.RecordRunning = false;
  r.RecordRefused = {};
  Resume(r);
}

void TVoiceProcessor::StopRecord(const TTask& task, const VoiceCommand& c) {
  LogWrite(Format("cmRecordVoice, Node=%d, Mode=%d", c.node, c.mode));
  TResourceRecord* r = table_.Find(c.node);
  if (!r) {
    LogWrite(Format("Ошибка останова записи файла (ResourseID: %d, Error=%d): ", c.node, stNoResource));
    Send(task.Client, BuildRecordResult(c.node, opStop, stNoResource));
    return;
  }
  if (r->RecordOwner == task.Client) {
    LogWrite(Format("Запись файла остановлена (ResourseID: %d): ", r->ResID));
    ReleaseRecord(*r);
    return;
  }
  LogWrite(Format("Ошибка останова записи файла (ResourseID: %d, Error=%d): ", r->ResID, stBusy));
  // Another kernel's message is not disclosed: the short form.
  Send(task.Client, BuildRecordResult(c.node, opStop, stBusy));
}

void TVoiceProcessor::DeleteMessages(const TTask& task, const VoiceCommand& c) {
  LogWrite(Format("cmRecordVoice, Node=%d, Mode=%d", c.node, c.mode));
  const bool done = fsrv::DeleteMessages(files_, c.ids, [](const std::string& line) { LogWrite(line); }, true);
  // Messages that were not there change nothing in the answer.
  Send(task.Client, BuildRecordResult(c.node, opDelete, done ? stOk : stFailure, c.ids.front()));
}

}  // namespace fsrv
