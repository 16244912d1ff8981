/*
 * Walks RIFF chunks in memory and writes them to a file, with one running position on each side.
 * The reader's Descend moves that position into a chunk, from where Read copies and Ascend leaves.
 * The writer puts out a zero size first, stacks the offset of that field, and fills it in when the
 * chunk is closed, innermost first.
 */
#include "store/riff.h"

#include <cstring>

#include "common/byte_order.h"

namespace fsrv {

int32_t TRiffMemReader::Open(const uint8_t* bytes, uint32_t length) {
  if (!bytes) return vrCannotOpen;
  bytes_ = bytes;
  length_ = length;
  pos_ = 0;
  return vrOk;
}

// Steps from header to header without entering unwanted chunks. A failed search leaves the
// position where it stopped, so looking for an earlier chunk needs a Seek first.
int32_t TRiffMemReader::Descend(TRiffChunk& ck, const TRiffChunk* parent, uint32_t id, RiffFind how) {
  if (!bytes_) return vrCannotRead;
  const uint64_t limit = parent ? parent->End() : UINT64_MAX;
  const uint32_t riffId = FourCC("RIFF");
  // Positions are 64-bit: absurd 32-bit sizes cannot wrap around.
  for (;;) {
    if (pos_ + 8 > limit || pos_ + 8 > length_) return vrChunkNotFound;
    TRiffChunk c;
    c.Id = le::Get32(bytes_ + pos_);
    c.Size = le::Get32(bytes_ + pos_ + 4);
    c.DataOffset = pos_ + 8;
    const bool wanted = how == RiffFind::Riff ? c.Id == riffId : c.Id == id;
    if (wanted && how == RiffFind::Riff) {
      // Written by a recorder that could not seek back to fill in the size.
      if (c.Size == 0) c.Size = kStreamedSize;
      if (c.Size < 4 || c.DataOffset + 4 > length_) return vrChunkNotFound;
      c.FormType = le::Get32(bytes_ + c.DataOffset);
    }
    if (wanted && (how == RiffFind::Chunk || c.FormType == id)) {
      // Only the parent's end is checked here. A body may run past the memory, where Read stops
      // short.
      if (c.End() > limit && c.Size != kStreamedSize) return vrMalformed;
      ck = c;
      pos_ = c.DataOffset + (how == RiffFind::Riff ? 4 : 0);
      return vrOk;
    }
    // Bodies are padded to even length: one of 5 bytes at offset 20 puts the next header at 26.
    pos_ = c.End() + (c.Size & 1);
  }
}

int32_t TRiffMemReader::Ascend(const TRiffChunk& ck) {
  pos_ = ck.End() + (ck.Size & 1);
  return vrOk;
}

int32_t TRiffMemReader::Seek(uint64_t offset) {
  if (!bytes_ || offset > length_) return vrCannotSeek;
  pos_ = offset;
  return vrOk;
}

uint32_t TRiffMemReader::Read(uint8_t* out, uint32_t count) {
  // Ascend can leave the position past the end, where the subtraction below would wrap.
  if (!bytes_ || pos_ >= length_) return 0;
  const uint64_t n = std::min<uint64_t>(count, length_ - pos_);
  std::memcpy(out, bytes_ + pos_, n);
  pos_ += n;
  return uint32_t(n);
}

int32_t TRiffFileWriter::Create(const std::string& fileName) {
  file_.reset(std::fopen(fileName.c_str(), "wb"));
  open_.clear();
  pos_ = 0;
  return file_ ? vrOk : vrCannotOpen;
}

int32_t TRiffFileWriter::CreateChunk(uint32_t id, uint32_t formType) {
  uint8_t head[12];
  le::Put32(head, id);
  le::Put32(head + 4, 0);
  le::Put32(head + 8, formType);
  const uint32_t n = formType ? 12 : 8;
  // Taken before Write advances the position past the header.
  const uint64_t sizeField = pos_ + 4;
  if (Write(head, n) != n) return vrCannotWrite;
  open_.push_back(sizeField);
  return vrOk;
}

uint32_t TRiffFileWriter::Write(const uint8_t* data, uint32_t count) {
  if (!file_ || count == 0) return 0;
  const size_t n = std::fwrite(data, 1, count, file_.get());
  pos_ += n;
  return uint32_t(n);
}

int32_t TRiffFileWriter::Ascend() {
  if (!file_ || open_.empty()) return vrCannotWrite;
  const uint64_t sizeField = open_.back();
  open_.pop_back();
  // The form type counts as body, the pad byte does not. With the field at 16 and the position at
  // 25, the size is 5. The pad still advances the position, so an enclosing chunk includes it.
  const uint64_t size = pos_ - (sizeField + 4);
  if (size > UINT32_MAX) return vrCannotWrite;
  if (size & 1) {
    const uint8_t pad = 0;
    if (Write(&pad, 1) != 1) return vrCannotWrite;
  }
  uint8_t field[4];
  le::Put32(field, uint32_t(size));
  // Bypasses Write so that the position keeps meaning the end of the file, where the last seek
  // returns for further appends.
  if (std::fseek(file_.get(), long(sizeField), SEEK_SET) != 0 ||
      std::fwrite(field, 1, 4, file_.get()) != 4 || std::fseek(file_.get(), 0, SEEK_END) != 0)
    return vrCannotWrite;
  return vrOk;
}

int32_t TRiffFileWriter::Close() {
  if (!file_) return vrOk;
  // Close every chunk still open, then flush through fclose.
  int32_t rc = vrOk;
  while (!open_.empty() && rc == vrOk) rc = Ascend();
  // The close comes first in the condition, so it runs even after a failed Ascend, whose error is
  // kept.
  if (!platform::CloseStdFile(file_) && rc == vrOk) rc = vrCannotWrite;
  return rc;
}

}  // namespace fsrv
