/*
 * Lets one server at a time serve an alias by holding a write lock on a file in a shared leases
 * folder. The lock is the lease; the text in the file merely tells the other servers who holds it.
 * Check is meant to be called again and again: without a descriptor it tries to take the lock,
 * with one it verifies that the lease still stands, and after a loss the next call tries afresh.
 * The mutex covers just the held flag and the holder's name for readers on other threads, so Check
 * and Release must not run at the same time.
 */
#include "store/alias_lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/error.h"
#include "log/log.h"
#include "store/record_lock.h"

namespace fsrv {

namespace {

// Long enough for any alias a configuration names; a longer one is cut and
// tagged so that "<kind>-<name>.lock" stays within a file name's 255 bytes.
constexpr size_t kMaxSafeName = 200;
constexpr size_t kHolderBytes = 4096;

// Bytes kept as they are in a file name; '/', '%' and '~' are not among them, so a name cannot
// leave the folder or imitate an escape or a cut name's tag. A leading dot is refused as well.
bool SafeByte(unsigned char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         (c == '.' && !first);
}

// FNV-1a: stable across builds and machines, which share the lock files.
uint64_t Digest(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The holder's name from the file's "Server=" line, one printable line.
std::string HolderOf(const std::string& text) {
  // The line counts at the very start of the text or right after a newline, so "Server=" inside
  // another value is not taken for it.
  size_t at = text.rfind("Server=", 0) == 0 ? 0 : text.find("\nServer=");
  if (at == std::string::npos) return "";
  at = text.find('=', at) + 1;
  std::string name;
  for (size_t i = at; i < text.size() && text[i] != '\n' && name.size() < kMaxSafeName; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != 0x7F) name += text[i];
  return name;
}

std::string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Maps an alias to its lock file: kind "mail" and name "Info@x", case-blind, give
// "mail-info%40x.lock". Servers must agree on this mapping, or they would lock different files for
// one alias.
std::string AliasLeaseFileName(const std::string& kind, const std::string& name, bool caseBlind) {
  std::string safe;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (SafeByte(c, i == 0))
      safe += caseBlind && c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
    else
      safe += Format("%%%02X", c);
  }
  if (safe.size() > kMaxSafeName) {
    // The digest covers the whole escaped name, so long names with the same beginning still
    // differ. The tag is '~' and 16 hex digits, 17 characters, which leaves 183 of the name and
    // 200 in total.
    const std::string tag = Format("~%016llx", static_cast<unsigned long long>(Digest(safe)));
    safe.resize(kMaxSafeName - tag.size());
    safe += tag;
  }
  return kind + "-" + safe + ".lock";
}

// Shares the lock file's naming, with ".held/" in place of ".lock". `root` must end with a slash,
// as it is joined directly.
std::string AliasHoldingFolder(const std::string& root, const std::string& kind, const std::string& name,
                               bool caseBlind) {
  std::string file = AliasLeaseFileName(kind, name, caseBlind);
  file.resize(file.size() - 5);  // ".lock"
  return root + "leases/" + file + ".held/";
}

TAliasLease::TAliasLease(const std::string& root, std::string kind, std::string name, bool caseBlind,
                         std::string serverName)
    : kind_(std::move(kind)),
      name_(std::move(name)),
      server_(std::move(serverName)),
      folder_(root + "leases"),
      path_(folder_ + "/" + AliasLeaseFileName(kind_, name_, caseBlind)) {}

TAliasLease::~TAliasLease() {
  try {
    Release();
  } catch (...) {
    // The descriptor closed regardless; only the log line may be missing.
  }
}

bool TAliasLease::Held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return held_;
}

std::string TAliasLease::Holder() const {
  std::lock_guard<std::mutex> guard(lock_);
  return holder_;
}

// An open descriptor is the mark of a lease taken and not yet lost or released.
bool TAliasLease::Check() { return fd_ ? Reassert() : Take(); }

void TAliasLease::Release() {
  if (!fd_) return;
  fd_.Close();  // closing the descriptor drops the lock
  {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = false;
    holder_.clear();
  }
  Note(TNoted::Released, "");
}

bool TAliasLease::Take() {
  std::error_code ec;
  // The error is not looked at, since a folder that could not be made shows in the open below,
  // which reports it.
  std::filesystem::create_directories(folder_, ec);
  // Opened without O_TRUNC, because the file may carry the current holder's name; it is emptied
  // only once the lock is ours.
  platform::TFileHandle fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) {
    Note(TNoted::Failed, path_ + ": " + std::strerror(errno));
    return false;
  }
  const int e = TryWriteLock(fd.Get());
  // Either code means that another holder has the lock, which is an expected outcome and not a
  // failure.
  if (e == EAGAIN || e == EACCES) {
    std::string text(kHolderBytes, '\0');
    const ssize_t n = ::pread(fd.Get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? size_t(n) : 0);
    const std::string other = HolderOf(text);
    {
      std::lock_guard<std::mutex> guard(lock_);
      holder_ = other;
    }
    // The holder writes its name just after taking the lock; until then
    // there is nobody to name.
    if (!other.empty()) Note(TNoted::Other, other);
    return false;
  }
  if (e != 0) {
    Note(TNoted::Failed, path_ + ": " + std::strerror(e));
    return false;
  }
  // Flushed, so that the other servers of a shared file system read it.
  const std::string text = "Server=" + server_ + "\nPid=" + std::to_string(::getpid()) + "\nTaken=" + NowText() + "\n";
  // A failed write is logged but does not cost the lease, because the lock already keeps the
  // others out.
  if (::ftruncate(fd.Get(), 0) != 0 || ::pwrite(fd.Get(), text.data(), text.size(), 0) != ssize_t(text.size()) ||
      ::fdatasync(fd.Get()) != 0)
    LogWrite(Format("Не удалось записать владельца в файл %s: %s", path_.c_str(), std::strerror(errno)));
  fd_ = std::move(fd);
  {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = true;
    holder_ = server_;
  }
  Note(TNoted::Taken, server_);
  return true;
}

// Returns true while the lock can be confirmed and the path still leads to the locked file;
// otherwise the lease is given up.
bool TAliasLease::Reassert() {
  std::string why;
  if (const int e = TryWriteLock(fd_.Get()); e != 0) {
    why = std::strerror(e);
  } else {
    // A lock file deleted or replaced would let another server lock a new
    // file of the same name.
    struct stat held {}, named {};
    // Compares the open file with the one now at the path. Inode numbers are unique within one
    // device only, so both must match; a failing stat counts as a loss too.
    if (::fstat(fd_.Get(), &held) != 0 || ::stat(path_.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev)
      why = "файл аренды удалён или заменён";
  }
  if (why.empty()) return true;
  // Closing empties fd_, so the next Check goes through Take and may win the lease back on the
  // file then at the path.
  fd_.Close();
  {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = false;
    holder_.clear();
  }
  Note(TNoted::Lost, why);
  return false;
}

void TAliasLease::Note(TNoted what, const std::string& detail) {
  // Repeated checks with the same outcome log one line: a lease held by "alpha" is noted once, and
  // again when the holder becomes "beta".
  if (what == noted_ && detail == notedDetail_) return;
  noted_ = what;
  notedDetail_ = detail;
  const char* kind = kind_.c_str();
  const char* name = name_.c_str();
  switch (what) {
    case TNoted::Taken:
      LogWrite(Format("Аренда алиаса %s <%s> взята сервером %s", kind, name, server_.c_str()));
      break;
    case TNoted::Other:
      LogWrite(Format("Алиас %s <%s> обслуживается другим сервером: %s", kind, name, detail.c_str()));
      break;
    case TNoted::Released:
      LogWrite(Format("Аренда алиаса %s <%s> освобождена сервером %s", kind, name, server_.c_str()));
      break;
    case TNoted::Lost:
      LogWrite(Format("Аренда алиаса %s <%s> потеряна сервером %s: %s", kind, name, server_.c_str(),
                      detail.c_str()));
      break;
    case TNoted::Failed:
      LogWrite(Format("Ошибка аренды алиаса %s <%s>: %s", kind, name, detail.c_str()));
      break;
    case TNoted::None:
      break;
  }
}

}  // namespace fsrv
