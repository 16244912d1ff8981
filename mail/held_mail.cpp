#include "mail/held_mail.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/error.h"
#include "common/keyvalue.h"

namespace fsrv {

namespace {

constexpr char kTempPrefix[] = ".part-";

[[noreturn]] void ThrowErrno(const std::string& what, int err) {
  throw Exception(what + ": " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace

bool IsPlainMailName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;  // ".", ".." and hidden files
  return name.find_first_of(std::string("\\/:\0", 4)) == std::string::npos;
}

THoldingDir::THoldingDir(std::string dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0) std::filesystem::remove(e.path(), ec);
  }
}

std::vector<std::string> THoldingDir::List() const {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!IsPlainMailName(name)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  ::closedir(d);
  return names;
}

bool THoldingDir::Holds(const std::string& name) const {
  if (!IsPlainMailName(name)) return false;
  struct stat st{};
  return ::lstat((dir_ + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string THoldingDir::Hold(const std::string& mail) {
  std::string uidl = NewUidl();
  const std::string temp = dir_ + kTempPrefix + uidl;
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) ThrowErrno(temp, errno);
    const char* p = mail.data();
    size_t left = mail.size();
    while (left > 0) {
      ssize_t n = ::write(fd.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        ::unlink(temp.c_str());
        ThrowErrno(temp, err);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // Start writing the mail out now: the sync before anything is deleted
    // on the mail server then finds little left to wait for.
    (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd.release()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      ThrowErrno(temp, err);
    }
  }
  // Never over a mail already held: two UIDLs made in one millisecond
  // differ only by chance.
  for (int attempt = 0;; ++attempt) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, (dir_ + uidl).c_str(), RENAME_NOREPLACE) == 0) {
      unsynced_.push_back(uidl);
      return uidl;
    }
    const int err = errno;
    if (err != EEXIST || attempt >= 1000) {
      ::unlink(temp.c_str());
      ThrowErrno(dir_ + uidl, err);
    }
    uidl = NewUidl();
  }
}

void THoldingDir::Sync() {
  // Only the mails held since the last sync, each by itself, so the wait is
  // for this folder's data and not for everything else on the disk.
  for (const auto& name : unsynced_) {
    const std::string path = dir_ + name;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fdatasync(fd.get()) != 0) ThrowErrno(path, errno);
  }
  Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) ThrowErrno(dir_, errno);
  unsynced_.clear();
}

}  // namespace fsrv
