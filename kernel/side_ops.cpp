// The steps the play and the record side of a channel share: a capture's
// confirmation, the end's tail, the release and its confirmation, the reset.
#include <exception>

#include "common/error.h"
#include "kernel/voice_processor.h"
#include "log/log.h"

namespace fsrv {

using namespace kern;

// What the shared steps need to act on the play side: its state, driver call, answer, counters,
// cleanup and log words. The entries are positional and must follow the order of the fields in
// TSideOps.
const TVoiceProcessor::TSideOps TVoiceProcessor::kPlaySide{
    &TResourceRecord::Play,
    &TVoiceDriver::FreePlayChannel,
    &TVoiceProcessor::SendPlay,
    opPlay,
    &TVoiceStats::playsOk,
    &TVoiceStats::playsFailed,
    &TVoiceStats::playsStopped,
    [](TResourceRecord& r) { r.PlayList.clear(); },
    "проигывания",
    "проигрывания",
};

const TVoiceProcessor::TSideOps TVoiceProcessor::kRecordSide{
    &TResourceRecord::Record,
    &TVoiceDriver::FreeRecordChannel,
    &TVoiceProcessor::SendRecord,
    opRecord,
    &TVoiceStats::recordsOk,
    &TVoiceStats::recordsFailed,
    &TVoiceStats::recordsStopped,
    [](TResourceRecord& r) { r.RecordMsgID.reset(); },
    "записи",
    "записи",
};

void TVoiceProcessor::Captured(TResourceRecord& r, const TSideOps& ops, int32_t status,
                               void (TVoiceProcessor::*begin)(TResourceRecord&)) {
  TChannelSide& side = r.*ops.side;
  // Drops a doubled confirmation, or one that arrives during a release, before it can start
  // anything.
  if (!side.AwaitsCapture()) return;
  if (status == DRV_ST_COMPLETED) {
    // Confirmed before begin runs, since begin itself moves the side on to Running, a release or a
    // reset.
    side.Confirm();
    (this->*begin)(r);
    return;
  }
  // The kernel that asked is told; the channel is given back with nobody
  // told of the release.
  (this->*ops.answer)(r, ops.resultOp, status);
  LogWrite(Format("Ошибка захвата канала для %s файла (ResourseID: %d, Error=%d): ", ops.catchWord, r.ResID, status));
  // Follows the answer, which still needs the owner, and precedes the release, whose answers must
  // reach nobody.
  side.Abandon();
  Release(r, ops);
}

// Counts the end and answers the owner, then returns true only if the side is still held with no
// release asked; on false it has already been released or reset here.
bool TVoiceProcessor::Ended(TResourceRecord& r, const TSideOps& ops, int32_t error) {
  if (stats_) (error == DRV_ER_NONE ? stats_->*ops.ok : stats_->*ops.failed).Add();
  (this->*ops.answer)(r, ops.resultOp, error);
  if (error == DRV_ER_FILE_OPEN || error == DRV_ER_RESOURCE_BUSY) {
    Release(r, ops);
    return false;
  }
  if (error == DRV_ER_NOT_MAPPED) {
    Reset(r, ops);
    return false;
  }
  return true;
}

void TVoiceProcessor::Released(TResourceRecord& r, const TSideOps& ops, int32_t error) {
  if (!(r.*ops.side).Releasing) return;  // no release was asked
  (this->*ops.answer)(r, opStop, error);
  // Last, because the answer takes its owner and message ids from the record.
  Reset(r, ops);
}

// Marks the side as releasing, then asks the driver. If accepted, the side stays held and the
// answer waits for Released. If refused, it is reset at once for DRV_ER_NOT_MAPPED or when Refused
// gives up; otherwise it stays marked. With answer false a refusal is not reported.
void TVoiceProcessor::Release(TResourceRecord& r, const TSideOps& ops, bool answer) {
  TChannelSide& side = r.*ops.side;
  side.AskRelease();
  try {
    const int32_t code = (driver_.*ops.free)(r.SegID, r.ResID);
    if (code == DRV_ER_NONE) {
      side.ReleaseTaken();
    } else {
      if (answer) (this->*ops.answer)(r, opStop, code);
      if (code == DRV_ER_NOT_MAPPED || Refused(r, side.Refused, code, ops.word)) Reset(r, ops);
    }
    LogWrite(Format("Канал для %s файла освобожден (ResourseID: %d): ", ops.word, r.ResID));
  } catch (const std::exception& e) {
    (this->*ops.answer)(r, opStop, stFailure);
    Reset(r, ops);
    LogWrite(Format("Ошибка освобождения канала для %s файла (ResourseID: %d): ", ops.word, r.ResID) + e.what());
  }
}

// The order matters: the counter needs the state before it is cleared, and Resume comes last so
// that waiting commands find a free side with no old message ids.
void TVoiceProcessor::Reset(TResourceRecord& r, const TSideOps& ops) {
  TChannelSide& side = r.*ops.side;
  // A side given back before its end was stopped.
  if (side.Running() && stats_) (stats_->*ops.stopped).Add();
  side.Reset();
  ops.forget(r);
  Resume(r);
}

}  // namespace fsrv
