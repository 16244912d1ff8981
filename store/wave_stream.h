// TWaveStream: the bytes of one message on their way into the store, as any
// front end receives them: a WAV file to become A-law (the form of every
// stored voice message) or, for a message stored as sent, the bytes
// themselves. Fed in pieces of any size; yields what to append to the
// message and, at the end, how it ended. Pure: no files, no sockets, no log;
// one object per message, used from one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/voice_lib.h"

namespace fsrv {

// The smallest WAV file: its header with no sound.
constexpr uint32_t kMinWaveBytes = 44;

enum class TWaveState : uint8_t {
  More,           // waiting for more bytes
  Done,           // the announced count has arrived and is all in the output
  TooShort,       // a WAV file announcing fewer than kMinWaveBytes
  NotWave,        // no WAV header, or a format that cannot become A-law
  ConvertFailed,  // the conversion failed on the samples
};

struct TWaveStep {
  TWaveState State = TWaveState::More;
  int32_t Code = 0;      // the sound routines' code for ConvertFailed
  uint64_t Surplus = 0;  // bytes of this feed beyond the announced count, dropped
};

class TWaveStream {
 public:
  // `wave`: a WAV file converted to A-law rather than bytes stored as sent;
  // `length`: the bytes the message announces.
  TWaveStream(bool wave, uint64_t length);

  // Appends `length` bytes, runs the stages as far as they go and appends
  // what the message gains to `out`. Once a state other than More has been
  // returned the stream is over: later feeds return it again and add nothing.
  TWaveStep Feed(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

  // The source format, valid once the WAV header has been read.
  const TWaveFormat& Format() const { return *reinterpret_cast<const TWaveFormat*>(format_); }
  uint64_t Expected() const { return expected_; }
  uint64_t Received() const { return received_; }

  // A header may carry chunks of any size before the samples (LIST, cue
  // points, pictures); beyond this it is taken as not a WAV file.
  static constexpr size_t kMaxWaveHeader = 1u << 20;
  // The most sound bytes gathered for one conversion.
  static constexpr size_t kMaxGather = 1u << 20;

 private:
  enum class Stage { WaveHeader, Converting, Copying, Over };

  bool StageWaveHeader(TWaveStep& step);
  bool StageConverting(TWaveStep& step, std::vector<uint8_t>& out);
  void StageCopying(TWaveStep& step, std::vector<uint8_t>& out);
  bool Complete() const { return received_ >= expected_; }
  void End(TWaveStep& step, TWaveState state);
  // The bytes not consumed yet start at start_ in buffer_.
  uint8_t* Front() { return buffer_.data() + start_; }
  size_t Pending() const { return buffer_.size() - start_; }
  void Append(const uint8_t* data, size_t length);
  void Consume(size_t n);

  Stage stage_;
  TWaveState ended_ = TWaveState::More;
  const uint64_t expected_;
  uint64_t received_ = 0;              // including the WAV header
  uint64_t samplesLeft_ = UINT64_MAX;  // of the data chunk, when its size is known
  size_t convertAt_ = 0;               // whole bytes to wait for after a step gave nothing
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  alignas(TWaveFormat) uint8_t format_[kFormatBufferSize] = {};
  TSoundConverter converter_;  // to A-law, kept from block to block
};

// A message held whole (a mail's attachment) through the same stream: its
// A-law when it is a WAV file that can become A-law; otherwise nothing, and
// the bytes are stored as they came.
std::optional<std::string> ALawOfWave(const std::string& bytes);

}  // namespace fsrv
