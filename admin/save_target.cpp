#include "admin/save_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/file_manager.h"
#include "store/record_lock.h"

namespace fsrv {

bool TSaveTarget::Open(TFileManager& files, uint32_t id, bool named, std::string& path) {
  existed_ = named && files.FindMessageFile(id, true, path);
  path_ = path;
  if (existed_) {
    // Opened without truncating and record-locked (a lock a shared file
    // system passes on), so that a second writer is refused before it
    // touches the first one's bytes.
    platform::TFileHandle message(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!message || TryWriteLock(message.Get()) != 0) return false;
    lock_ = std::move(message);
  }
  // A leading dot keeps the store from taking it for a file of the message.
  // One name per message: its lock refuses a second writer of a new message,
  // and a temporary left by a crash is taken over.
  const size_t slash = path_.rfind('/') + 1;
  const std::string temp = path_.substr(0, slash) + "." + path_.substr(slash) + ".part";
  platform::TFileHandle file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!file || TryWriteLock(file.Get()) != 0) {
    lock_.Close();
    return false;
  }
  struct stat st{};
  // A new message must still be missing once its temporary is ours.
  if (::ftruncate(file.Get(), 0) != 0 || (!existed_ && ::stat(path_.c_str(), &st) == 0)) {
    const int error = errno;
    ::unlink(temp.c_str());  // locked: ours to remove
    lock_.Close();
    errno = error;
    return false;
  }
  temp_ = temp;
  file_ = std::move(file);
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
  if (file_) {
    (void)::ftruncate(file_.Get(), 0);
    (void)::lseek(file_.Get(), 0, SEEK_SET);
  }
}

bool TSaveTarget::Commit() {
  if (temp_.empty()) return false;
  try {
    FlushFile(file_, temp_);
    // The temporary's lock goes with its name: published, it is the message.
    if (!PublishFile(temp_, path_, existed_)) {
      errno = EEXIST;
      return false;
    }
  } catch (const EFileServerError&) {
    if (errno == 0) errno = EIO;
    return false;
  }
  temp_.clear();
  return true;
}

bool TSaveTarget::Close() {
  // Removed while still locked, so no second writer's temporary goes with it.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  const bool closed = file_.Close();
  const int error = errno;
  lock_.Close();
  errno = error;
  return closed;
}

}  // namespace fsrv
