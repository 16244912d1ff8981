// Fuzz entry for the upload stream. The first byte chooses the kind (bit 0:
// WAV), a wrong identifier in the head (bit 1) and the size of the pieces
// (the rest); the other bytes are the file, sent after a head announcing
// them. Built into the libFuzzer target and into the corpus replay test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "admin/upload_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fsrv::admin;
  if (size < 1 || size > (1u << 20)) return 0;
  const bool wave = data[0] & 1;
  const bool wrongId = data[0] & 2;
  const size_t piece = 1 + size_t(data[0] >> 2) * 23;
  const uint32_t id = 900;
  Bytes upload(kFileHeadSize);
  PutFileHead(upload.data(), TFileHead{wrongId ? id + 1 : id, uint32_t(size - 1)});
  upload.insert(upload.end(), data + 1, data + size);

  TUploadStream stream(wave, id);
  Bytes out;
  TUploadState state = TUploadState::More;
  for (size_t at = 0; at < upload.size() && state == TUploadState::More; at += piece)
    state = stream.Feed(upload.data() + at, std::min(piece, upload.size() - at), out).State;
  // A file sent as it is comes out as it went in.
  if (!wave && state == TUploadState::Done && out != Bytes(upload.begin() + kFileHeadSize, upload.end()))
    std::abort();
  if (wrongId && state != TUploadState::WrongId) std::abort();
  // Once over, it stays over and adds nothing.
  const size_t before = out.size();
  if (state != TUploadState::More && (stream.Feed(upload.data(), 1, out).State != state || out.size() != before))
    std::abort();
  return 0;
}
