// TFileSend: the body of a file answer (a message as WAV, a held item as it
// is on the disk): an optional head made in memory, the file's bytes and,
// after a WAV's odd data chunk, a pad byte; read a chunk at a time over the
// range asked for. The file is found and opened here, so the session only
// writes what it is given.
//
// Owns the open file; one answer, one thread (the console's I/O thread).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/console_api.h"
#include "platform/file_handle.h"

namespace fsrv {

class TFileSend {
 public:
  // The voice message `idText` as WAV; nullopt with the refusal in `error`.
  static std::optional<TFileSend> Wave(const TConsoleApi& api, const std::string& idText, TApiReply& error);
  // A held mail or ICQ message as stored; nullopt with the refusal in `error`.
  static std::optional<TFileSend> Held(const TConsoleApi& api, const std::string& kind, const std::string& key,
                                       const TQuery& query, TApiReply& error);

  // Head, file and pad together.
  uint64_t Total() const;
  const char* Type() const { return type_; }
  const std::string& Disposition() const { return disposition_; }

  // Sends [first, last] (inclusive) from now on.
  void Select(uint64_t first, uint64_t last) { from_ = first, last_ = last; }
  bool Done() const { return from_ > last_; }
  // The next bytes of the range, up to `most`, into `chunk`; false when the
  // file was cut short meanwhile (the length promised cannot be kept).
  bool Next(std::vector<uint8_t>& chunk, size_t most);

 private:
  TFileSend(platform::TFileHandle fd, std::string head, uint64_t size, const char* type, std::string disposition)
      : file_(std::move(fd)), head_(std::move(head)), data_(size), type_(type), disposition_(std::move(disposition)) {}

  platform::TFileHandle file_;
  std::string head_;
  uint64_t data_ = 0;
  const char* type_;
  std::string disposition_;
  uint64_t from_ = 0, last_ = 0;
};

}  // namespace fsrv
