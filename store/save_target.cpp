#include "store/save_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/durable_file.h"
#include "store/file_manager.h"
#include "store/record_lock.h"

namespace fsrv {

namespace {

// A leading dot keeps the store from taking it for a file of the message.
// One name per message: its lock refuses a second writer of a new message,
// and a temporary left by a crash is taken over.
std::string TemporaryOf(const std::string& path) {
  const size_t slash = path.rfind('/') + 1;
  return path.substr(0, slash) + "." + path.substr(slash) + ".part";
}

}  // namespace

bool TSaveTarget::Open(TFileManager& files, uint32_t id, bool named, std::string& path) {
  files_ = &files;
  taken_ = false;
  id_ = id;
  existed_ = named && files.FindMessageFile(id, true, path);
  path_ = path;
  if (existed_) {
    // Opened without truncating and record-locked (a lock a shared file
    // system passes on), so that a second writer is refused before it
    // touches the first one's bytes.
    platform::TFileHandle message(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!message) return false;
    if (const int error = TryWriteLock(message.Get())) {
      errno = error;
      return false;
    }
    lock_ = std::move(message);
  }
  if (OpenTemporary()) return true;
  const int error = errno;
  lock_.Close();
  errno = error;
  return false;
}

bool TSaveTarget::OpenNew(TFileManager& files) {
  for (;;) {
    std::string path;
    const uint32_t id = files.AllocateMessageId(path);
    if (Open(files, id, false, path)) return true;
    if (!taken_) return false;
  }
}

bool TSaveTarget::OpenTemporary() {
  const std::string temp = TemporaryOf(path_);
  platform::TFileHandle file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!file) return false;
  if (const int error = TryWriteLock(file.Get())) {
    taken_ = error == EAGAIN || error == EACCES;  // another upload's
    errno = error;
    return false;
  }
  struct stat st{};
  // A new message must still be missing once its temporary is ours.
  taken_ = !existed_ && ::stat(path_.c_str(), &st) == 0;
  if (taken_ || ::ftruncate(file.Get(), 0) != 0) {
    const int error = taken_ ? EEXIST : errno;
    ::unlink(temp.c_str());  // locked: ours to remove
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

bool TSaveTarget::Commit(bool keepId) {
  if (temp_.empty()) return false;
  try {
    FlushFile(file_, temp_);
    // The temporary's lock goes with its name: published, it is the message.
    while (!PublishFile(temp_, path_, existed_)) {
      if (keepId) {
        errno = EEXIST;
        return false;
      }
      // Nobody has heard of this identifier yet: the message takes the next.
      id_ = files_->AllocateMessageId(path_);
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
