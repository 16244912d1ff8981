// TSaveTarget: where an upload's bytes go, as they arrive. A new message is
// written in place; an existing one is replaced only when the upload
// completes (a hidden temporary beside it is renamed over it), so a broken
// upload leaves the earlier message as it was. A message that did not exist
// is created exclusively, an existing one is record-locked for the whole
// upload, so a second writer of the same message is refused, also from
// another server on a shared store.
// One object per upload, used from one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_handle.h"

namespace fsrv {

class TFileManager;

class TSaveTarget {
 public:
  // Opens the target of `id`: `named` when the caller gave the identifier
  // (the message may exist), otherwise `path` is the new message's file,
  // created here and never opened over an existing one. False when it cannot
  // be created or another upload holds it.
  bool Open(TFileManager& files, uint32_t id, bool named, std::string& path);
  // Appends; false (errno set) when the file cannot take them.
  bool Write(const uint8_t* data, size_t length);
  // Drops what was written into a new message (a failed conversion).
  void Empty();
  // Puts a whole upload in place; false (errno set) when that fails.
  bool Commit();
  // Closes everything; an upload not committed leaves the earlier message.
  // False (errno set) when closing the written file failed.
  bool Close();
  // True while an existing message waits to be replaced by a temporary.
  bool Replacing() const { return !temp_.empty(); }

 private:
  platform::TFileHandle file_;
  platform::TFileHandle lock_;  // the existing message, locked against a second writer
  std::string path_;
  std::string temp_;  // the temporary file; empty when writing the message itself
};

}  // namespace fsrv
