// RIFF chunk routines: a reader over bytes held in memory and a writer to a
// file. Both keep a current position and work chunk by chunk (descend into a
// chunk, read or write its body, ascend past it and its pad byte).
//
// Neither keeps global state; one object belongs to one thread at a time.
// Every call returns 0 or one of the TVoiceResult codes.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_handle.h"
#include "store/voice_result.h"

namespace fsrv {

// Four-character code as stored in the file ("fmt " -> 'f' in the low byte).
constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

struct TRiffChunk {
  uint32_t Id = 0;
  uint32_t Size = 0;        // body size as stored (without the pad byte)
  uint32_t FormType = 0;    // RIFF and LIST chunks only
  uint64_t DataOffset = 0;  // offset of the body (for RIFF/LIST: of the form type)
  uint64_t End() const { return DataOffset + Size; }
};

enum class RiffFind { Chunk, Riff };

// The size a streaming writer leaves in a chunk it cannot seek back to: the
// chunk runs to the end of what follows. A RIFF size of 0 reads as this too.
constexpr uint32_t kStreamedSize = 0xFFFFFFFF;

// Reader over memory. The bytes are borrowed: they must outlive the reader.
class TRiffMemReader {
 public:
  int32_t Open(const uint8_t* bytes, uint32_t length);
  // Searches from the current position for a chunk `id` (RiffFind::Chunk) or
  // a RIFF chunk of form type `id` (RiffFind::Riff), within `parent` when
  // given. On success the position is the start of the body (after the form
  // type for RIFF). A chunk reaching past its parent's end is vrMalformed,
  // unless its size is kStreamedSize.
  int32_t Descend(TRiffChunk& ck, const TRiffChunk* parent, uint32_t id, RiffFind how);
  // Moves past the end of `ck` and its pad byte.
  int32_t Ascend(const TRiffChunk& ck);
  int32_t Seek(uint64_t offset);
  // Returns the number of bytes copied (fewer at the end of the memory).
  uint32_t Read(uint8_t* out, uint32_t count);
  uint64_t Position() const { return pos_; }

 private:
  const uint8_t* bytes_ = nullptr;
  uint64_t length_ = 0;
  uint64_t pos_ = 0;
};

// Writer to a file, created or truncated by Create. Chunks nest; each
// CreateChunk is matched by an Ascend that patches its size and pads it to
// an even length. The file is closed by Close or the destructor.
class TRiffFileWriter {
 public:
  int32_t Create(const std::string& fileName);
  // formType != 0 makes a RIFF/LIST-style chunk whose body starts with it.
  int32_t CreateChunk(uint32_t id, uint32_t formType = 0);
  // Returns the number of bytes written.
  uint32_t Write(const uint8_t* data, uint32_t count);
  int32_t Ascend();
  int32_t Close();

 private:
  platform::StdFile file_;
  std::vector<uint64_t> open_;  // offsets of the size fields of open chunks
  uint64_t pos_ = 0;
};

}  // namespace fsrv
