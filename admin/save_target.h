// TSaveTarget: where an upload's bytes go, as they arrive. They are written
// to a hidden temporary beside the message's file, which takes its place
// only when the upload completes, with its data and the folder flushed
// first; so a broken upload leaves the earlier message as it was, or no file
// at all for a new one, and a crash at any point leaves the old content or
// the new. A message that did not exist is published only where no file has
// appeared meanwhile; the temporary of a new message and an existing message
// are record-locked for the whole upload, so a second writer of the same
// message is refused, also from another server on a shared store.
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
  // never written over an existing one. False when it cannot be created or
  // another upload holds it.
  bool Open(TFileManager& files, uint32_t id, bool named, std::string& path);
  // Appends; false (errno set) when the file cannot take them.
  bool Write(const uint8_t* data, size_t length);
  // Drops what was written (a failed conversion).
  void Empty();
  // Puts a whole upload in place, durably; false (errno set) when that
  // fails, and then the earlier message (or none) stays.
  bool Commit();
  // Closes everything; an upload not committed leaves the earlier message
  // (or none) and no temporary. False (errno set) when closing failed.
  bool Close();
  // True while an upload waits to be put in place.
  bool Replacing() const { return !temp_.empty(); }

 private:
  platform::TFileHandle file_;  // the temporary
  platform::TFileHandle lock_;  // the existing message, locked against a second writer
  std::string path_;
  std::string temp_;  // empty once committed or closed
  bool existed_ = false;
};

}  // namespace fsrv
