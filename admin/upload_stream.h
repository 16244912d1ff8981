// TUploadStream: the bytes of one upload on the data point: the 8-byte head
// (the identifier of the save reply and the byte count), then the message,
// which goes through the store's TWaveStream (the WAV header to A-law, or,
// for a save as sent, the bytes themselves). Fed the bytes as the network
// delivers them, in pieces of any size; yields what to append to the message
// and, at the end, how the upload ended. Pure: no files, no sockets, no log;
// one object per save, used from one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "admin/admin_format.h"
#include "store/wave_stream.h"

namespace fsrv::admin {

enum class TUploadState : uint8_t {
  More,           // waiting for more bytes
  Done,           // the announced count has arrived and is all in the output
  WrongId,        // the head names another identifier (status 132)
  TooShort,       // a WAV upload announcing fewer than 44 bytes (133)
  NotWave,        // no WAV header, or a format that cannot become A-law (133)
  ConvertFailed,  // the conversion failed on the samples (134)
};

struct TUploadStep {
  TUploadState State = TUploadState::More;
  uint32_t HeadId = 0;   // identifier of the head, once it has arrived
  int32_t Code = 0;      // the sound routines' code for ConvertFailed
  uint64_t Surplus = 0;  // bytes of this feed beyond the announced count, dropped
};

class TUploadStream {
 public:
  // `wave`: a save of type 1 (converted) rather than 101 (stored as sent);
  // `id`: the identifier of the save reply, which the head must repeat.
  TUploadStream(bool wave, uint32_t id) : wave_(wave), id_(id) {}

  // Appends `length` bytes, runs the stages as far as they go and appends
  // what the message gains to `out`. Once a state other than More has been
  // returned the stream is over: later feeds return it again and add nothing.
  TUploadStep Feed(const uint8_t* data, size_t length, Bytes& out);

 private:
  const bool wave_;
  const uint32_t id_;
  uint8_t head_[kFileHeadSize] = {};
  size_t headGot_ = 0;
  uint32_t headId_ = 0;
  bool wrongId_ = false;
  std::optional<TWaveStream> message_;
};

}  // namespace fsrv::admin
