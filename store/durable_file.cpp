#include "store/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/error.h"

namespace fsrv {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void RaiseErrno(const std::string& what, int err) {
  throw EFileServerError(what + ": " + std::strerror(err));
}

// A hidden name beside `target`, so that neither the identifier search nor a
// listing takes it for a message.
std::string HiddenBeside(const fs::path& target, const std::string& suffix) {
  return (target.parent_path() / ("." + target.filename().string() + suffix)).string();
}

void SyncFolderOf(const fs::path& target) {
  SyncPath(target.parent_path().empty() ? std::string(".") : target.parent_path().string());
}

// Writes all of `bytes` to `fd`; 0 or the errno of the failure.
int WriteAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

platform::TFileHandle CreateNewFile(const std::string& path) {
  platform::TFileHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) RaiseErrno(path, errno);
  return fd;
}

// CreateNewFile, with the inode made unnamed first (O_TMPFILE) and then
// linked as `path`: allocating an inode can take long (ext4 passes over every
// recently freed one), and this way the folder stays unlocked meanwhile for
// the lookups, links and removals of other threads. The link comes before the
// first write, so the flush of the written data writes the inode with its
// link. Where anything of that fails (no unnamed files on this file system,
// no /proc, the name taken) the named create runs and reports as it would.
platform::TFileHandle CreateLinkedFile(const std::string& path) {
  const std::string dir = fs::path(path).parent_path().string();
  platform::TFileHandle fd(::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
  }
  return CreateNewFile(path);
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::string data;
  bool opened = false;
  if (!ReadWholeFileInto(path, data, 0, opened)) RaiseErrno(path, errno);
  return data;
}

bool ReadWholeFileInto(const std::string& path, std::string& into, size_t offset, bool& opened) {
  platform::TFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  opened = bool(fd);
  if (!fd) return false;
  struct stat st {};
  // One byte more than the size: the read that returns 0 there is the end;
  // a file that grows meanwhile is read to its end.
  size_t size = offset + (::fstat(fd.Get(), &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0) + 1;
  into.resize(size);
  size_t n = offset;
  for (;;) {
    const ssize_t got = ::read(fd.Get(), into.data() + n, size - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      fd.Close();
      errno = err;
      return false;
    }
    if (got == 0) break;
    n += size_t(got);
    if (n == size) into.resize(size += 64 * 1024);
  }
  into.resize(n);
  return true;
}

void WriteNewFile(const std::string& path, const std::string& bytes, bool flush) {
  int err = 0;
  platform::TFileHandle fd;
  if (flush) {
    fd = CreateNewFile(path);
    err = WriteAll(fd.Get(), bytes);
    if (!err && ::fdatasync(fd.Get()) != 0) err = errno;
  } else {
    fd = StartNewFile(path, bytes);
  }
  if (!fd.Close() && !err) err = errno;
  if (err) {
    ::unlink(path.c_str());
    RaiseErrno(path, err);
  }
}

platform::TFileHandle StartNewFile(const std::string& path, const std::string& bytes) {
  platform::TFileHandle fd = bytes.empty() ? CreateNewFile(path) : CreateLinkedFile(path);
  if (const int err = WriteAll(fd.Get(), bytes)) {
    fd.Close();
    ::unlink(path.c_str());
    RaiseErrno(path, err);
  }
  // Started now, the flush at the end of a batch finds little left to wait for.
  (void)::sync_file_range(fd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return fd;
}

void FlushFile(const platform::TFileHandle& fd, const std::string& path) {
  if (::fdatasync(fd.Get()) != 0) RaiseErrno(path, errno);
}

void SyncPath(const std::string& path) {
  platform::TFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.Get(), &st) != 0) RaiseErrno(path, errno);
  // A folder's entries need fsync; a file's data only fdatasync.
  const int rc = S_ISDIR(st.st_mode) ? ::fsync(fd.Get()) : ::fdatasync(fd.Get());
  if (rc != 0) RaiseErrno(path, errno);
}

bool PublishFile(const std::string& temp, const std::string& path, bool replace, bool syncFolder) {
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) RaiseErrno(path, errno);
  } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    // A file system without the flag (FUSE ones among them): a link refuses
    // an existing name as well.
    if (err == EINVAL) {
      if (::link(temp.c_str(), path.c_str()) == 0) {
        ::unlink(temp.c_str());
        err = 0;
      } else {
        err = errno;
      }
    }
    if (err == EEXIST) return false;
    if (err) RaiseErrno(path, err);
  }
  if (syncFolder) SyncFolderOf(fs::path(path));
  return true;
}

void SyncFileAndFolder(const std::string& path) {
  SyncPath(path);
  SyncFolderOf(fs::path(path));
}

void WriteFileDurably(const std::string& path, const std::string& bytes) {
  const fs::path target(path);
  const std::string temp = HiddenBeside(target, ".part");
  ::unlink(temp.c_str());  // left by an interrupted write of the same file
  WriteNewFile(temp, bytes, true);
  try {
    PublishFile(temp, path, true);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

bool TryCreateFileDurably(const std::string& path, const std::string& bytes) {
  const fs::path target(path);
  std::random_device random;
  const std::string temp = HiddenBeside(target, Format(".%08x%08x.part", unsigned(random()), unsigned(random())));
  WriteNewFile(temp, bytes, true);
  try {
    if (PublishFile(temp, path, false)) return true;
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  ::unlink(temp.c_str());
  return false;
}

TLinked TryLinkFileDurably(const std::string& from, const std::string& path) {
  if (::link(from.c_str(), path.c_str()) != 0) return errno == EEXIST ? TLinked::Taken : TLinked::NotLinked;
  SyncFolderOf(fs::path(path));
  return TLinked::Linked;
}

void CreateFileDurably(const std::string& path, const std::string& bytes) {
  if (!TryCreateFileDurably(path, bytes)) RaiseErrno(path, EEXIST);
}

}  // namespace fsrv
