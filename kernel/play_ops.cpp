// Play side of a resource: capture, list play, end, stop and release.
#include <exception>

#include "common/error.h"
#include "kernel/voice_processor.h"
#include "log/log.h"
#include "platform/driver_text.h"

namespace fsrv {

using namespace kern;

namespace {
// Joins the ids with commas for the log: {7, 12} gives "7,12", an empty list an empty string.
std::string IdText(const std::vector<uint32_t>& ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s;
}
}  // namespace

// Addresses the answer from the record itself, its owner and its list, so it has to run before
// Reset, which clears both. ResID is cut to 16 bits for the reply.
void TVoiceProcessor::SendPlay(TResourceRecord& r, uint8_t operation, int32_t status) {
  // A play's result names its messages; a stop's names none.
  static const std::vector<uint32_t> kNone;
  Send(r.Play.Owner, BuildPlayResult(static_cast<uint16_t>(r.ResID), operation, StatusByte(status),
                                     operation == opPlay ? r.PlayList : kNone));
}

// Only captures the channel and remembers who asked and for what; the files are started by
// BeginPlay. Every refusal is answered to task.Client, because the side may not be taken yet, or
// may belong to another kernel.
void TVoiceProcessor::StartPlay(const TTask& task, const TVoiceCommand& c) {
  LogWrite(Format("cmPlayVoice, Node=%d, Mode=%d, MsgIDList=", c.node, c.mode) + IdText(c.ids));
  TResourceRecord* r = nullptr;
  bool captured = false;
  try {
    bool missing = false;
    std::string name;
    // The first missing file settles it, but the outcome is held back until the resource is known
    // and free: an unknown node is answered stNoResource even if files are missing, and a held
    // side defers the command without looking at the result.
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
    // Held covers a side whose release is still pending too, so a new capture never overlaps the
    // old one's confirmation.
    if (r->Play.Held()) {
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
      // Set before the record is filled: should copying the list throw, the handler below still
      // gives the channel back.
      captured = true;
      r->Play.Take(task.Client);
      r->PlayMode = c.mode;
      r->PlayList = c.ids;
      LogWrite(Format("Успех захвата канала для проигывания файла (ResourseID: %d): ", c.node));
    } else {
      Send(task.Client, BuildPlayResult(c.node, opPlay, StatusByte(code), c.ids));
      if (code == DRV_ER_RESOURCE_BUSY) {
        // Taken after all, as far as the driver is concerned: given back
        // with nobody to tell.
        r->Play.Take(kNobody);
        Release(*r, kPlaySide);
      }
      LogWrite(Format("Ошибка захвата канала для проигывания файла (ResourseID: %d, Error=%d): ", c.node, code));
    }
  } catch (const std::exception& e) {
    Send(task.Client, BuildPlayResult(c.node, opPlay, stFailure, c.ids));
    // Only a channel this command took is given back.
    if (r && captured) Release(*r, kPlaySide);
    LogWrite(Format("Ошибка захвата канала для проигывания файла (ResourseID: %d): ", c.node) + e.what());
  }
}

// Turns the stored ids into paths again, since the record keeps only ids and a file may have gone
// since StartPlay checked it. The list plays whole or not at all: with ids 4, 5, 6 and 5 missing,
// nothing is started.
void TVoiceProcessor::BeginPlay(TResourceRecord& r) {
  try {
    std::vector<std::string> paths;
    for (uint32_t id : r.PlayList) {
      std::string name;
      if (!files_.FindMessageFile(id, false, name)) {
        LogWrite(Format("Ошибка старта проигрывания файла (ResourseID: %d, Error=%d): ", r.ResID, stFileMissing));
        // Answered before the release, which may reset the side and so lose the owner and the
        // list.
        SendPlay(r, opPlay, stFileMissing);
        // As when the driver cannot open a file: the channel goes back.
        Release(r, kPlaySide);
        return;
      }
      paths.push_back(name);
    }
    const int32_t code = driver_.StartPlayMessageList(r.SegID, r.ResID, platform::JoinFileList(paths), r.PlayMode);
    if (code == DRV_ER_NONE) {
      r.Play.Start();
      if (stats_) stats_->playsStarted.Add();
      LogWrite(Format("Успешный старт проигрывания файла (ResourseID: %d): ", r.ResID));
      return;
    }
    LogWrite(Format("Ошибка старта проигрывания файла (ResourseID: %d, Error=%d): ", r.ResID, code));
    SendPlay(r, opPlay, code);
    // A file that would not open leaves a channel to hand back through the driver; after any other
    // code the side is reset without a driver call.
    if (code == DRV_ER_FILE_OPEN)
      Release(r, kPlaySide);
    else
      Reset(r, kPlaySide);
  } catch (const std::exception& e) {
    SendPlay(r, opPlay, stFailure);
    Release(r, kPlaySide);
    LogWrite(Format("Ошибка старта проигрывания файла (ResourseID: %d): ", r.ResID) + e.what());
  }
}

void TVoiceProcessor::PlayEnded(TResourceRecord& r, int32_t error) {
  // Only a running play ends, once: a doubled or stale end is dropped.
  if (!r.Play.End()) return;
  // Over, with success or not: the owner's stop releases at once.
  if (Ended(r, kPlaySide, error)) r.Play.MarkEnded();
  // Comes after the mark, so that a stop deferred while the play was running finds the side Ended.
  Resume(r);
}

// The outcome depends on who holds the side. The owner's stop releases an ended play and is
// deferred at any earlier stage; a free side is answered stOk, as there is nothing to stop; a side
// held for anyone else, or for nobody while its release is pending, is answered stBusy.
void TVoiceProcessor::StopPlay(const TTask& task, const TVoiceCommand& c) {
  LogWrite(Format("cmPlayVoice, Node=%d", c.node));
  TResourceRecord* r = table_.Find(c.node);
  if (!r) {
    LogWrite(Format("Ошибка останова проигрыша файла (ResourseID: %d, Error=%d): ", c.node, stNoResource));
    Send(task.Client, BuildPlayResult(c.node, opStop, stNoResource));
    return;
  }
  if (r->Play.Owner == task.Client && r->Play.State == TChannelSide::TState::Ended) {
    LogWrite(Format("Проигрыш файла остановлен (ResourseID: %d): ", r->ResID));
    // No answer is sent here: the owner hears from Released once the driver confirms, or from
    // Release if it refuses. An accepted release turns Ended back into Caught, so a repeated stop
    // is deferred instead of releasing twice.
    Release(*r, kPlaySide);
  } else if (r->Play.Owner == task.Client) {
    if (Defer(*r, task, c)) LogWrite(Format("Отложена остановка проигрыша файла (ResourseID: %d): ", r->ResID));
  } else if (!r->Play.Held()) {
    Send(task.Client, BuildPlayResult(c.node, opStop, stOk));
  } else {
    LogWrite(Format("Ошибка останова проигрыша файла (ResourseID: %d, Error=%d): ", r->ResID, stBusy));
    Send(task.Client, BuildPlayResult(c.node, opStop, stBusy));
  }
}

}  // namespace fsrv
