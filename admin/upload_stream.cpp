/*
 * Runs an upload in two stages, told apart by whether message_ holds a value: first bytes fill
 * head_, then they go straight to the wave stream, whose step is translated for the caller. One
 * feed can cross from the first stage into the second.
 */
#include "admin/upload_stream.h"

#include <algorithm>
#include <cstring>

namespace fsrv::admin {

namespace {

TUploadState StateOf(TWaveState s) {
  switch (s) {
    case TWaveState::More: return TUploadState::More;
    case TWaveState::Done: return TUploadState::Done;
    case TWaveState::TooShort: return TUploadState::TooShort;
    case TWaveState::NotWave: return TUploadState::NotWave;
    case TWaveState::ConvertFailed: return TUploadState::ConvertFailed;
  }
  return TUploadState::NotWave;
}

}  // namespace

TUploadStep TUploadStream::Feed(const uint8_t* data, size_t length, Bytes& out) {
  TUploadStep step;
  if (!message_) {
    step.HeadId = headId_;
    if (wrongId_) {
      step.State = TUploadState::WrongId;
      return step;
    }
    // With 5 head bytes held and 10 fed, 3 complete the head and the other 7 go on to the message.
    const size_t take = std::min(length, kFileHeadSize - headGot_);
    if (take > 0) std::memcpy(head_ + headGot_, data, take);
    headGot_ += take;
    data += take;
    length -= take;
    if (headGot_ < kFileHeadSize) return step;
    const TFileHead head = GetFileHead(head_);
    step.HeadId = headId_ = head.Id;
    if (head.Id != id_) {
      wrongId_ = true;
      step.State = TUploadState::WrongId;
      return step;
    }
    message_.emplace(wave_, head.Size);
  }
  const TWaveStep s = message_->Feed(data, length, out);
  step.State = StateOf(s.State);
  step.HeadId = headId_;
  step.Code = s.Code;
  step.Surplus = s.Surplus;
  return step;
}

}  // namespace fsrv::admin
