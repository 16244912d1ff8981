#include "admin/upload_stream.h"

#include <algorithm>
#include <cstring>

namespace fsrv::admin {

namespace {

UploadState StateOf(TWaveState s) {
  switch (s) {
    case TWaveState::More: return UploadState::More;
    case TWaveState::Done: return UploadState::Done;
    case TWaveState::TooShort: return UploadState::TooShort;
    case TWaveState::NotWave: return UploadState::NotWave;
    case TWaveState::ConvertFailed: return UploadState::ConvertFailed;
  }
  return UploadState::NotWave;
}

}  // namespace

TUploadStep TUploadStream::Feed(const uint8_t* data, size_t length, Bytes& out) {
  TUploadStep step;
  if (!message_) {
    step.HeadId = headId_;
    if (wrongId_) {
      step.State = UploadState::WrongId;
      return step;
    }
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
      step.State = UploadState::WrongId;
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
