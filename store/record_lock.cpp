#include "store/record_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "store/file_server_error.h"

namespace fsrv {

namespace {

// The one place that picks the kind of lock: an open-file-description lock,
// or a classic process lock once those are refused (EINVAL), remembered in
// `ofd`. 0 or the errno.
int SetWholeFileLock(int fd, bool wait, short type, bool& ofd) {
  for (;;) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;  // start 0, length 0: the whole file; l_pid 0 as open-file-description locks need
    const int cmd = ofd ? (wait ? F_OFD_SETLKW : F_OFD_SETLK) : (wait ? F_SETLKW : F_SETLK);
    if (::fcntl(fd, cmd, &fl) == 0) return 0;
    if (errno == EINTR && wait) continue;
    if (errno == EINVAL && ofd) {
      ofd = false;
      continue;
    }
    return errno;
  }
}

}  // namespace

TRecordLock::TRecordLock(int fd, const std::string& path) : fd_(fd) {
  if (const int err = SetWholeFileLock(fd_, true, F_WRLCK, ofd_))
    throw EFileServerError("Не удалось заблокировать файл " + path + ": " + std::strerror(err));
}

TRecordLock::~TRecordLock() { (void)SetWholeFileLock(fd_, false, F_UNLCK, ofd_); }

int TryWriteLock(int fd) {
  bool ofd = true;
  return SetWholeFileLock(fd, false, F_WRLCK, ofd);
}

}  // namespace fsrv
