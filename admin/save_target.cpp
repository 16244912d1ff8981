#include "admin/save_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "store/file_manager.h"
#include "store/record_lock.h"

namespace fsrv {

bool TSaveTarget::Open(TFileManager& files, uint32_t id, bool named, std::string& path) {
  const bool existed = named && files.FindMessageFile(id, true, path);
  path_ = path;
  // A message that did not exist is created exclusively: one that appears
  // meanwhile is another writer's. An existing one is opened without
  // truncating and record-locked (a lock a shared file system passes on), so
  // that a second writer is refused before it touches the first one's bytes.
  const int create = existed ? 0 : O_CREAT | O_EXCL;
  platform::TFileHandle message(::open(path_.c_str(), O_WRONLY | create | O_CLOEXEC, 0644));
  if (!message || TryWriteLock(message.Get()) != 0) return false;
  if (!existed) {
    file_ = std::move(message);
    return true;
  }
  // A leading dot keeps the store from taking it for a file of the message.
  const size_t slash = path_.rfind('/') + 1;
  temp_ = path_.substr(0, slash) + "." + path_.substr(slash) + ".part";
  platform::TFileHandle temp(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!temp) {
    temp_.clear();
    return false;
  }
  file_ = std::move(temp);
  lock_ = std::move(message);
  return true;
}

bool TSaveTarget::Write(const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(file_.Get(), data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void TSaveTarget::Empty() {
  if (file_ && temp_.empty()) {
    (void)::ftruncate(file_.Get(), 0);
    (void)::lseek(file_.Get(), 0, SEEK_SET);
  }
}

bool TSaveTarget::Commit() {
  if (temp_.empty()) return true;
  if (!file_.Close() || ::rename(temp_.c_str(), path_.c_str()) != 0) return false;
  temp_.clear();
  return true;
}

bool TSaveTarget::Close() {
  const bool closed = file_.Close();
  const int error = errno;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  lock_.Close();
  errno = error;
  return closed;
}

}  // namespace fsrv
