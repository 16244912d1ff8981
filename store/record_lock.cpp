#include "store/record_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "store/file_manager.h"

namespace fsrv {

namespace {

int SetLock(int fd, int cmd, short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;  // start 0, length 0: the whole file; l_pid 0 as open-file-description locks need
  return ::fcntl(fd, cmd, &fl);
}

}  // namespace

TRecordLock::TRecordLock(int fd, const std::string& path) : fd_(fd), cmd_(F_OFD_SETLKW) {
  for (;;) {
    if (SetLock(fd_, cmd_, F_WRLCK) == 0) return;
    if (errno == EINTR) continue;
    if (errno == EINVAL && cmd_ == F_OFD_SETLKW) {
      cmd_ = F_SETLKW;
      continue;
    }
    throw EFileServerError("Не удалось заблокировать файл " + path + ": " + std::strerror(errno));
  }
}

TRecordLock::~TRecordLock() { (void)SetLock(fd_, cmd_ == F_OFD_SETLKW ? F_OFD_SETLK : F_SETLK, F_UNLCK); }

int TryWriteLock(int fd) {
  if (SetLock(fd, F_OFD_SETLK, F_WRLCK) == 0) return 0;
  if (errno == EINVAL && SetLock(fd, F_SETLK, F_WRLCK) == 0) return 0;
  return errno;
}

}  // namespace fsrv
