#include "admin/upload_stream.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "store/riff.h"

namespace fsrv::admin {

namespace {

// A prefix this long that does not parse, and is not a RIFF form still
// arriving, is not worth waiting on.
constexpr size_t kGiveUpOnGarbage = 90;

}  // namespace

TUploadStream::TUploadStream(bool wave, uint32_t id) : wave_(wave), id_(id) {}

void TUploadStream::End(TUploadStep& step, UploadState state) {
  step.State = ended_ = state;
  stage_ = Stage::Over;
  Bytes().swap(buffer_);
}

TUploadStep TUploadStream::Feed(const uint8_t* data, size_t length, Bytes& out) {
  TUploadStep step;
  step.HeadId = headId_;
  if (stage_ == Stage::Over) {
    step.State = ended_;
    return step;
  }
  if (headDone_) {
    // Bytes beyond the announced count do not belong to the message.
    const uint64_t room = expected_ - std::min(expected_, received_);
    if (length > room) {
      step.Surplus = length - room;
      length = static_cast<size_t>(room);
    }
  }
  if (length > 0) buffer_.insert(buffer_.end(), data, data + length);
  received_ += length;
  for (;;) {
    bool again = false;
    switch (stage_) {
      case Stage::Head: again = StageHead(step); break;
      case Stage::WaveHeader: again = StageWaveHeader(step); break;
      case Stage::Converting: again = StageConverting(step, out); break;
      case Stage::Copying: StageCopying(step, out); break;
      case Stage::Over: break;
    }
    if (!again) break;
  }
  step.HeadId = headId_;
  return step;
}

bool TUploadStream::StageHead(TUploadStep& step) {
  if (buffer_.size() < kFileHeadSize) return false;
  const TFileHead head = GetFileHead(buffer_.data());
  headId_ = head.Id;
  if (head.Id != id_) {
    End(step, UploadState::WrongId);
    return false;
  }
  if (wave_ && head.Size < kMinWaveSize) {
    End(step, UploadState::TooShort);
    return false;
  }
  expected_ = head.Size;
  buffer_.erase(buffer_.begin(), buffer_.begin() + kFileHeadSize);
  received_ -= kFileHeadSize;
  headDone_ = true;
  if (received_ > expected_) {
    const uint64_t excess = received_ - expected_;
    step.Surplus += excess;
    buffer_.resize(buffer_.size() - static_cast<size_t>(excess));
    received_ = expected_;
  }
  stage_ = wave_ ? Stage::WaveHeader : Stage::Copying;
  return true;
}

bool TUploadStream::StageWaveHeader(TUploadStep& step) {
  if (buffer_.size() < kMinWaveSize) {
    if (Complete()) End(step, UploadState::NotWave);
    return false;
  }
  uint32_t headerLength = static_cast<uint32_t>(std::min<size_t>(buffer_.size(), UINT32_MAX));
  uint32_t dataSize = 0, samples = 0;
  std::memset(format_, 0, sizeof(format_));
  const int32_t rc = ReadWaveHeader(buffer_.data(), headerLength, format_, sizeof(format_), dataSize, &samples);
  if (rc != vrOk) {
    // A RIFF form that reaches beyond what has arrived may still hold its
    // sample chunk further on (chunks of any size may come first); waiting
    // for it is bounded by the size a header may have.
    const bool riff = std::memcmp(buffer_.data(), "RIFF", 4) == 0 &&
                      std::memcmp(buffer_.data() + 8, "WAVE", 4) == 0;
    const uint32_t riffSize = le::Get32(buffer_.data() + 4);
    const uint64_t riffEnd = (riffSize == 0 || riffSize == kStreamedSize) ? UINT64_MAX : 8ull + riffSize;
    const bool partial = riff && (rc == vrChunkNotFound || rc == vrCannotRead) && riffEnd > buffer_.size();
    if (Complete() || buffer_.size() > kMaxWaveHeader || (!partial && buffer_.size() > kGiveUpOnGarbage))
      End(step, UploadState::NotWave);
    return false;
  }
  // A format that cannot become A-law is refused here, before anything is written.
  TSoundBuffer probe{Format().nBlockAlign, nullptr}, size{};
  if (converter_.Convert(&Format(), &ALawFormat(), probe, 2, size) != vrOk) {
    End(step, UploadState::NotWave);
    return false;
  }
  // The samples start at the data chunk's body, whatever chunks come before it.
  buffer_.erase(buffer_.begin(), buffer_.begin() + samples);
  if (dataSize != 0 && dataSize != kStreamedSize) samplesLeft_ = dataSize;
  stage_ = Stage::Converting;
  return true;
}

bool TUploadStream::StageConverting(TUploadStep& step, Bytes& out) {
  const TWaveFormat& fmt = Format();
  // Chunks after the samples are no sound.
  if (buffer_.size() > samplesLeft_) buffer_.resize(static_cast<size_t>(samplesLeft_));
  const size_t whole = buffer_.size() / fmt.nBlockAlign * fmt.nBlockAlign;
  // Every conversion starts afresh, so each seam between two costs a little
  // noise, and a block of one step of the rate conversion gets no context
  // at its edges: small arrivals are gathered to 100 ms of sound first. A
  // step that is not whole yet gives nothing; tried again on every arrival it
  // would cost a size query per piece, so twice as much is awaited.
  const size_t gather = std::max<size_t>(convertAt_, size_t(fmt.nSamplesPerSec) / 10 * fmt.nBlockAlign);
  if (whole > 0 && (whole >= gather || Complete())) {
    TSoundBuffer src{static_cast<uint32_t>(std::min<size_t>(whole, UINT32_MAX / 2)), buffer_.data()};
    TSoundBuffer dst{};
    int32_t rc = converter_.Convert(&fmt, &ALawFormat(), src, 2, dst);
    // Fewer bytes than one step of the rate conversion give nothing yet:
    // they stay for the next arrival.
    convertAt_ = rc == vrOk && dst.Count == 0 ? 2 * whole : 0;
    if (rc == vrOk && dst.Count > 0) {
      const size_t at = out.size();
      out.resize(at + dst.Count);
      dst.Data = out.data() + at;
      rc = converter_.Convert(&fmt, &ALawFormat(), src, 0, dst);
      out.resize(rc == vrOk ? at + dst.Count : at);
      if (rc == vrOk) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::min<size_t>(src.Count, whole));
        samplesLeft_ -= std::min<uint64_t>(samplesLeft_, src.Count);
      }
    }
    if (rc != vrOk) {
      step.Code = rc;
      End(step, UploadState::ConvertFailed);
      return false;
    }
  }
  if (Complete()) End(step, UploadState::Done);  // a partial step left over is dropped
  return false;
}

void TUploadStream::StageCopying(TUploadStep& step, Bytes& out) {
  out.insert(out.end(), buffer_.begin(), buffer_.end());
  buffer_.clear();
  if (Complete()) End(step, UploadState::Done);
}

}  // namespace fsrv::admin
