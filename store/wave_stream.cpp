#include "store/wave_stream.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "store/riff.h"

namespace fsrv {

namespace {

// A prefix this long that does not parse, and is not a RIFF form still
// arriving, is not worth waiting on.
constexpr size_t kGiveUpOnGarbage = 90;

}  // namespace

TWaveStream::TWaveStream(bool wave, uint64_t length)
    : stage_(wave ? Stage::WaveHeader : Stage::Copying), expected_(length) {
  if (wave && length < kMinWaveBytes) {
    stage_ = Stage::Over;
    ended_ = TWaveState::TooShort;
  }
}

void TWaveStream::End(TWaveStep& step, TWaveState state) {
  step.State = ended_ = state;
  stage_ = Stage::Over;
  std::vector<uint8_t>().swap(buffer_);
  start_ = 0;
}

void TWaveStream::Append(const uint8_t* data, size_t length) {
  // The consumed front is dropped only once it outweighs what is left, so
  // each byte is moved a bounded number of times however it arrives.
  if (start_ > 0 && start_ >= Pending()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + length);
}

void TWaveStream::Consume(size_t n) {
  start_ += n;
  if (start_ >= buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

TWaveStep TWaveStream::Feed(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  TWaveStep step;
  if (stage_ == Stage::Over) {
    step.State = ended_;
    return step;
  }
  // Bytes beyond the announced count do not belong to the message.
  const uint64_t room = expected_ - std::min(expected_, received_);
  if (length > room) {
    step.Surplus = length - room;
    length = static_cast<size_t>(room);
  }
  if (length > 0) Append(data, length);
  received_ += length;
  for (;;) {
    bool again = false;
    switch (stage_) {
      case Stage::WaveHeader: again = StageWaveHeader(step); break;
      case Stage::Converting: again = StageConverting(step, out); break;
      case Stage::Copying: StageCopying(step, out); break;
      case Stage::Over: break;
    }
    if (!again) break;
  }
  return step;
}

bool TWaveStream::StageWaveHeader(TWaveStep& step) {
  if (Pending() < kMinWaveBytes) {
    if (Complete()) End(step, TWaveState::NotWave);
    return false;
  }
  const uint8_t* front = Front();
  uint32_t headerLength = static_cast<uint32_t>(std::min<size_t>(Pending(), UINT32_MAX));
  uint32_t dataSize = 0, samples = 0;
  std::memset(format_, 0, sizeof(format_));
  const int32_t rc = ReadWaveHeader(front, headerLength, format_, sizeof(format_), dataSize, &samples);
  if (rc != vrOk) {
    // A RIFF form that reaches beyond what has arrived may still hold its
    // sample chunk further on (chunks of any size may come first); waiting
    // for it is bounded by the size a header may have.
    const bool riff = std::memcmp(front, "RIFF", 4) == 0 && std::memcmp(front + 8, "WAVE", 4) == 0;
    const uint32_t riffSize = le::Get32(front + 4);
    const uint64_t riffEnd = (riffSize == 0 || riffSize == kStreamedSize) ? UINT64_MAX : 8ull + riffSize;
    const bool partial = riff && (rc == vrChunkNotFound || rc == vrCannotRead) && riffEnd > Pending();
    if (Complete() || Pending() > kMaxWaveHeader || (!partial && Pending() > kGiveUpOnGarbage))
      End(step, TWaveState::NotWave);
    return false;
  }
  // A format that cannot become A-law is refused here, before anything is written.
  TSoundBuffer probe{Format().nBlockAlign, nullptr}, size{};
  if (converter_.Convert(&Format(), &ALawFormat(), probe, 2, size) != vrOk) {
    End(step, TWaveState::NotWave);
    return false;
  }
  // The samples start at the data chunk's body, whatever chunks come before it.
  Consume(samples);
  if (dataSize != 0 && dataSize != kStreamedSize) samplesLeft_ = dataSize;
  stage_ = Stage::Converting;
  return true;
}

bool TWaveStream::StageConverting(TWaveStep& step, std::vector<uint8_t>& out) {
  const TWaveFormat& fmt = Format();
  // Chunks after the samples are no sound.
  if (Pending() > samplesLeft_) buffer_.resize(start_ + static_cast<size_t>(samplesLeft_));
  const size_t whole = Pending() / fmt.nBlockAlign * fmt.nBlockAlign;
  // Every conversion starts afresh: each seam between two costs a little
  // noise, a block of one step of the rate conversion gets no context at its
  // edges, and the resampler's filter is designed anew, which costs about
  // what converting a third of a second does. So arrivals are gathered to a
  // second of sound (at most kMaxGather bytes) first. A step that is not
  // whole yet gives nothing; tried again on every arrival it would cost a
  // size query per piece, so twice as much is awaited.
  const size_t second = size_t(fmt.nSamplesPerSec) * fmt.nBlockAlign;
  const size_t gather = std::max(convertAt_, std::min(second, kMaxGather));
  if (whole > 0 && (whole >= gather || Complete())) {
    TSoundBuffer src{static_cast<uint32_t>(std::min<size_t>(whole, UINT32_MAX / 2)), Front()};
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
        Consume(std::min<size_t>(src.Count, whole));
        samplesLeft_ -= std::min<uint64_t>(samplesLeft_, src.Count);
      }
    }
    if (rc != vrOk) {
      step.Code = rc;
      End(step, TWaveState::ConvertFailed);
      return false;
    }
  }
  if (Complete()) End(step, TWaveState::Done);  // a partial step left over is dropped
  return false;
}

void TWaveStream::StageCopying(TWaveStep& step, std::vector<uint8_t>& out) {
  out.insert(out.end(), Front(), Front() + Pending());
  buffer_.clear();
  start_ = 0;
  if (Complete()) End(step, TWaveState::Done);
}

std::optional<std::string> ALawOfWave(const std::string& bytes) {
  // The converter takes at most this much in one call.
  if (bytes.size() > UINT32_MAX / 2) return std::nullopt;
  TWaveStream stream(true, bytes.size());
  std::vector<uint8_t> out;
  if (stream.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out).State != TWaveState::Done)
    return std::nullopt;
  return std::string(out.begin(), out.end());
}

}  // namespace fsrv
