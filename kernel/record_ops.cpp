// Record side of a resource (capture, record, stop, release) and deletion.
#include <exception>

#include "common/error.h"
#include "kernel/voice_processor.h"
#include "log/log.h"

namespace fsrv {

using namespace kern;

// Unlike a play's stop, each answer built here carries the message id if the record has one. Owner
// and id are read from the record, so this must run before Reset clears them.
void TVoiceProcessor::SendRecord(TResourceRecord& r, uint8_t operation, int32_t status) {
  Send(r.Record.Owner,
       BuildRecordResult(static_cast<uint16_t>(r.ResID), operation, StatusByte(status), r.RecordMsgID));
}

// Captures the record side for the kernel; the file is chosen or created later, in BeginRecord.
// Refusals go to task.Client with the id from the command, because the record may hold none or
// another kernel's.
void TVoiceProcessor::StartRecord(const TTask& task, const TVoiceCommand& c) {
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
    // Only the record side is looked at: a play on the same resource does not defer this command.
    if (r->Record.Held()) {
      if (Defer(*r, task, c))
        LogWrite(Format("Отложена операция захвата ресурса (ResourseID: %d): Предыдущая операция не завершена", c.node));
      return;
    }
    const int32_t code = driver_.CatchRecordChannel(r->SegID, r->ResID);
    if (code == DRV_ER_NONE) {
      // Set before the side is taken, so that the handler gives the channel back if a later step
      // throws.
      captured = true;
      r->Record.Take(task.Client);
      // With no id in the command the field stays empty, as the last Reset left it, and
      // BeginRecord then has the store allocate one.
      if (c.msgId) r->RecordMsgID = c.msgId;
      LogWrite(Format("Успех захвата канала для записи файла (ResourseID: %d): ", c.node));
    } else {
      Send(task.Client, BuildRecordResult(c.node, opRecord, StatusByte(code), c.msgId));
      if (code == DRV_ER_RESOURCE_BUSY) {
        // The client has just been answered, so the side is taken for nobody and the release's own
        // answers do not reach it.
        r->Record.Take(kNobody);
        Release(*r, kRecordSide);
      }
      LogWrite(Format("Ошибка захвата канала для записи файла (ResourseID: %d, Error=%d): ", c.node, code));
    }
  } catch (const std::exception& e) {
    Send(task.Client, BuildRecordResult(c.node, opRecord, stFailure, c.msgId));
    if (r && captured) Release(*r, kRecordSide);
    LogWrite(Format("Ошибка захвата канала для записи файла (ResourseID: %d): ", c.node) + e.what());
  }
}

// Records into the message the kernel named, or into a new one from the store whose id is kept in
// the record for later answers. Whatever fails, the owner is told first and the side given up
// after.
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
      // Remembers that this attempt made the file: a failed start removes only such a file, never
      // one the kernel named.
      created = true;
    }
    int32_t code = DRV_ER_NONE;
    try {
      code = driver_.StartRecordFile(r.SegID, r.ResID, name);
    } catch (...) {
      // Cleans up the new file, then passes the exception to the outer handler, which answers and
      // releases.
      if (created) files_.RemoveEmptyFile(*r.RecordMsgID, name);
      throw;
    }
    // The id stays in the record, so the failure answer below still names it.
    if (code != DRV_ER_NONE && created) files_.RemoveEmptyFile(*r.RecordMsgID, name);
    if (code == DRV_ER_NONE) {
      r.Record.Start();
      if (stats_) stats_->recordsStarted.Add();
      LogWrite(Format("Успешный старт записи файла (ResourseID: %d): ", r.ResID));
      return;
    }
    LogWrite(Format("Ошибка старта записи в файл (ResourseID: %d, Error=%d): ", r.ResID, code));
    SendRecord(r, opRecord, code);
    if (code == DRV_ER_FILE_OPEN)
      Release(r, kRecordSide);
    else
      Reset(r, kRecordSide);
  } catch (const std::exception& e) {
    SendRecord(r, opRecord, stFailure);
    Release(r, kRecordSide);
    LogWrite(Format("Ошибка старта записи в файл (ResourseID: %d): ", r.ResID) + e.what());
  }
}

// Flushes the file, then lets Ended count and answer. The side is not marked ended as a play's is,
// because StopRecord releases for the owner without looking at the state.
void TVoiceProcessor::RecordEnded(TResourceRecord& r, int32_t error) {
  // Only a running recording ends, once: a doubled or stale end is dropped.
  if (!r.Record.End()) return;
  // The driver wrote the file in place: on the disk before the kernel hears
  // of its end.
  if (r.RecordMsgID) {
    try {
      std::string name;
      if (files_.FindMessageFile(*r.RecordMsgID, false, name)) SyncFileAndFolder(name);
    } catch (const std::exception& e) {
      LogWrite(Format("Ошибка записи файла (ResourseID: %d): ", r.ResID) + e.what());
      // A failed flush turns a success into stFailure, but a driver error is kept, since Ended
      // chooses between keeping, releasing and resetting the side by that code.
      if (error == DRV_ER_NONE) error = stFailure;
    }
  }
  Ended(r, kRecordSide, error);
}

// The owner's stop is never deferred: it releases at once, even while recording. Any other client
// is answered stBusy, also when the side is free.
void TVoiceProcessor::StopRecord(const TTask& task, const TVoiceCommand& c) {
  LogWrite(Format("cmRecordVoice, Node=%d, Mode=%d", c.node, c.mode));
  TResourceRecord* r = table_.Find(c.node);
  if (!r) {
    LogWrite(Format("Ошибка останова записи файла (ResourseID: %d, Error=%d): ", c.node, stNoResource));
    Send(task.Client, BuildRecordResult(c.node, opStop, stNoResource));
    return;
  }
  if (r->Record.Owner == task.Client) {
    LogWrite(Format("Запись файла остановлена (ResourseID: %d): ", r->ResID));
    // The answer follows from Released or from a refusal. If the side is still Running when it is
    // reset, the recording is counted as stopped.
    Release(*r, kRecordSide);
    return;
  }
  LogWrite(Format("Ошибка останова записи файла (ResourseID: %d, Error=%d): ", r->ResID, stBusy));
  // Another kernel's message is not disclosed: the short form.
  Send(task.Client, BuildRecordResult(c.node, opStop, stBusy));
}

// Works on the store alone: the node is not looked up, only returned in the answer. The id list
// must not be empty, because the answer names its first id, whatever the number deleted.
void TVoiceProcessor::DeleteMessages(const TTask& task, const TVoiceCommand& c) {
  LogWrite(Format("cmRecordVoice, Node=%d, Mode=%d", c.node, c.mode));
  // The qualifier selects the free function; the bare name would find this member instead.
  const bool done = fsrv::DeleteMessages(files_, c.ids, [](const std::string& line) { LogWrite(line); }, true);
  // Messages that were not there change nothing in the answer.
  Send(task.Client, BuildRecordResult(c.node, opDelete, done ? stOk : stFailure, c.ids.front()));
}

}  // namespace fsrv
