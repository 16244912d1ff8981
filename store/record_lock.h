// Write record locks (fcntl) on whole files: the lock a shared file system
// passes on to its servers and drops when the holder's process or machine
// dies, where flock may stay local to one client. Open-file-description
// locks where there are such (two holders in one process exclude each other,
// and closing another descriptor of the file does not drop them), else
// classic process locks (EINVAL: an older kernel or a file system without
// them).
#pragma once
#include <string>

namespace fsrv {

// A write lock on the whole file `fd`, waited for, held while the object
// lives. Throws EFileServerError naming `path` when it cannot be taken.
// The descriptor must outlive the object.
class TRecordLock {
 public:
  TRecordLock(int fd, const std::string& path);
  ~TRecordLock();
  TRecordLock(const TRecordLock&) = delete;
  TRecordLock& operator=(const TRecordLock&) = delete;

 private:
  int fd_;
  bool ofd_ = true;  // open-file-description locks; false once refused
};

// Tries a write lock on the whole file `fd` without waiting; it lasts until
// the descriptor is closed. 0, or the errno (EAGAIN or EACCES: another holds
// it).
int TryWriteLock(int fd);

}  // namespace fsrv
