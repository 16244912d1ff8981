// TSaveTarget: where the bytes of a message streamed in (an upload on the
// data point or the console) go, as they arrive. They are written to a
// hidden temporary beside the message's file, which takes its place only
// when the message completes, with its data and the folder flushed first;
// so a broken upload leaves the earlier message as it was, or no file at all
// for a new one, and a crash at any point leaves the old content or the new.
// The temporary of a new message and an existing message are record-locked
// for the whole upload, so a second writer of the same message is refused,
// also from another server on a shared store.
//
// A taken identifier (the store's rule for every new message): a new
// message is never written over a file that appeared under its identifier;
// the identifier is passed over and the next free one taken, unless the
// writer has told its identifier already (Commit's `keepId`).
//
// One object per upload, used from one thread; the store outlives it.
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
  // never written over an existing one. False (errno set) when it cannot be
  // created or another upload holds it.
  bool Open(TFileManager& files, uint32_t id, bool named, std::string& path);
  // Opens a new message under the store's next identifier, passing over
  // those taken (a file there, or another upload's temporary). False (errno
  // set) when the target cannot be created; throws EFileServerError when
  // the store cannot hand out an identifier.
  bool OpenNew(TFileManager& files);
  // Appends; false (errno set) when the file cannot take them.
  bool Write(const uint8_t* data, size_t length);
  // Drops what was written (a failed conversion).
  void Empty();
  // Puts a whole upload in place, durably; false (errno set) when that
  // fails, and then the earlier message (or none) stays. A new message whose
  // name was taken meanwhile moves on to the next free identifier, or fails
  // with EEXIST when `keepId`.
  bool Commit(bool keepId = true);
  // Closes everything; an upload not committed leaves the earlier message
  // (or none) and no temporary. False (errno set) when closing failed.
  bool Close();

  uint32_t Id() const { return id_; }
  const std::string& Path() const { return path_; }

 private:
  // Opens the temporary of path_, locked; false (errno set) when it cannot be
  // made, another upload holds it or (a new message) path_ exists.
  bool OpenTemporary();

  TFileManager* files_ = nullptr;
  platform::TFileHandle file_;  // the temporary
  platform::TFileHandle lock_;  // the existing message, locked against a second writer
  uint32_t id_ = 0;
  std::string path_;
  std::string temp_;  // empty once committed or closed
  bool existed_ = false;
  bool taken_ = false;  // the last open failed on another's temporary or file
};

}  // namespace fsrv
