// TUploadStream: the bytes of one upload on the data point, from the 8-byte
// head through the WAV header to the A-law (or, for a save as sent, the bytes
// themselves). Fed the bytes as the network delivers them, in pieces of any
// size; yields what to append to the message and, at the end, how the upload
// ended. Pure: no files, no sockets, no log; one object per save, used from
// one thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "admin/admin_format.h"
#include "store/voice_lib.h"

namespace fsrv::admin {

enum class UploadState : uint8_t {
  More,           // waiting for more bytes
  Done,           // the announced count has arrived and is all in the output
  WrongId,        // the head names another identifier (status 132)
  TooShort,       // a WAV upload announcing fewer than 44 bytes (133)
  NotWave,        // no WAV header, or a format that cannot become A-law (133)
  ConvertFailed,  // the conversion failed on the samples (134)
};

struct TUploadStep {
  UploadState State = UploadState::More;
  uint32_t HeadId = 0;   // identifier of the head, once it has arrived
  int32_t Code = 0;      // the sound routines' code for ConvertFailed
  uint64_t Surplus = 0;  // bytes of this feed beyond the announced count, dropped
};

class TUploadStream {
 public:
  // `wave`: a save of type 1 (converted) rather than 101 (stored as sent);
  // `id`: the identifier of the save reply, which the head must repeat.
  TUploadStream(bool wave, uint32_t id);

  // Appends `length` bytes, runs the stages as far as they go and appends
  // what the message gains to `out`. Once a state other than More has been
  // returned the stream is over: later feeds return it again and add nothing.
  TUploadStep Feed(const uint8_t* data, size_t length, Bytes& out);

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
  enum class Stage { Head, WaveHeader, Converting, Copying, Over };

  bool StageHead(TUploadStep& step);
  bool StageWaveHeader(TUploadStep& step);
  bool StageConverting(TUploadStep& step, Bytes& out);
  void StageCopying(TUploadStep& step, Bytes& out);
  bool Complete() const { return headDone_ && received_ >= expected_; }
  void End(TUploadStep& step, UploadState state);
  // The bytes not consumed yet start at start_ in buffer_.
  uint8_t* Front() { return buffer_.data() + start_; }
  size_t Pending() const { return buffer_.size() - start_; }
  void Append(const uint8_t* data, size_t length);
  void Consume(size_t n);

  const bool wave_;
  const uint32_t id_;
  Stage stage_ = Stage::Head;
  UploadState ended_ = UploadState::More;
  uint32_t headId_ = 0;
  bool headDone_ = false;
  uint64_t expected_ = 0;
  uint64_t received_ = 0;   // bytes after the head, including the WAV header
  uint64_t samplesLeft_ = UINT64_MAX;  // of the data chunk, when its size is known
  size_t convertAt_ = 0;  // whole bytes to wait for after a step gave nothing
  Bytes buffer_;
  size_t start_ = 0;
  alignas(TWaveFormat) uint8_t format_[kFormatBufferSize] = {};
  TSoundConverter converter_;  // to A-law, kept from block to block
};

}  // namespace fsrv::admin
