#include "store/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/byte_order.h"
#include "log/log.h"
#include "platform/file_handle.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "store/durable_file.h"
#include "store/record_lock.h"

namespace fsrv {

namespace fs = std::filesystem;

namespace {

const char* const kNoRoot = "Не задана корневая папка для файлового сервера.";
const char* const kCounterFile = "fsf.bin";

bool AllDigits(const std::string& s, size_t count) {
  return s.size() == count && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsDir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

bool IsPlainFile(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec) && e.path().filename().string().rfind('.', 0) != 0;
}

// The greatest (ordinal) entry name of `dir` accepted by `pick`; "" when none.
template <class Pick>
std::string Greatest(const fs::path& dir, Pick pick) {
  std::string best;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !pick(*it, name)) continue;
    if (best.empty() || name > best) best = name;
  }
  return best;
}

// Ten digits split as d/ddd/ddd/ddd (no extension).
std::string RelativeStem(uint32_t id) {
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010u", id);
  std::string d(digits);
  return d.substr(0, 1) + "/" + d.substr(1, 3) + "/" + d.substr(4, 3) + "/" + d.substr(7, 3);
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool IsRegular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file of `stem` with an extension this server writes: looked at directly,
// since a leaf the callers write into changes too often for its listing.
bool HasOwnFile(const std::string& stem) {
  for (const char* ext : {".fsf", ".mail", ".http", ".icq"})
    if (IsRegular(stem + ext)) return true;
  return false;
}

// Leaves kept in memory at most; the least recently used goes first.
constexpr size_t kMaxLeaves = 4096;
// Coarser than any file system's timestamps (FAT's 2 s included) and the
// kernel's coarse clock: a folder changed within it may change again unseen.
constexpr long long kTimestampSlackNs = 2'000'000'000LL;

long long Ns(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

bool FolderMtime(const std::string& folder, timespec& mtime) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    mtime = {-1, 0};
    return false;
  }
  mtime = st.st_mtim;
  return true;
}

[[noreturn]] void Raise(const std::string& what, const std::error_code& ec) {
  throw EFileServerError(what + ": " + ec.message());
}

[[noreturn]] void RaiseErrno(const std::string& what, int err) {
  throw EFileServerError(what + ": " + std::strerror(err));
}

// The counter in the first 4 bytes of the open fsf.bin; `longer` tells
// whether the file holds more. A shorter file is a damaged store: never
// taken for 0.
uint32_t ReadCounter(int fd, const std::string& path, bool& longer) {
  uint8_t b[5] = {};
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::pread(fd, b + got, sizeof b - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseErrno("Ошибка ввода/вывода: " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < 4)
    throw EFileServerError(Format("Ошибка ввода/вывода: файл %s должен содержать 4 байта (прочитано %lld)",
                                  path.c_str(), static_cast<long long>(got)));
  longer = got > 4;
  return le::Get32(b);
}

// Writes the counter in place and flushes it. Four bytes at offset 0 lie in
// one sector, so a crash leaves the old value or the new, never a torn one;
// the inode stays, so a lock on it keeps excluding the next writer (a
// rename would swap it).
void WriteCounterAt(int fd, const std::string& path, uint32_t value, bool truncate) {
  uint8_t b[4];
  le::Put32(b, value);
  ssize_t n;
  do n = ::pwrite(fd, b, sizeof b, 0);
  while (n < 0 && errno == EINTR);
  int err = n == ssize_t(sizeof b) ? 0 : (n < 0 ? errno : EIO);
  // A longer file (grown by an outside tool) goes back to its 4 bytes.
  if (!err && truncate && ::ftruncate(fd, sizeof b) != 0) err = errno;
  if (!err && ::fdatasync(fd) != 0) err = errno;
  if (err) RaiseErrno("Ошибка записи файла " + path, err);
}

}  // namespace

TFileManager::TFileManager(const std::string& configPath) {
  platform::TIniFile ini(configPath);
  std::string dir = platform::Trim(ini.ReadString("FILESERVER", "RootDir", "FileServer"));
  if (dir.empty()) dir = "FileServer";
  cluster_ = ReadClusterConfig(ini);
  rangeSize_ = cluster_.IdLease;
  SetRootDir(dir);
}

void TFileManager::SetRootDir(const std::string& dir) {
  std::lock_guard<std::mutex> g(lock_);
  if (dir.empty() || dir == root_) return;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(dir), ec);
  if (ec) Raise("Не удалось определить корневую папку " + dir, ec);
  std::string root = abs.lexically_normal().string();
  if (root.empty() || root.back() != '/') root += '/';
  std::string previous = root_;
  root_ = root;
  try {
    LoadNextId();
  } catch (...) {
    root_ = previous;
    throw;
  }
  leased_ = false;  // nothing leased in the new root yet
  std::lock_guard<std::mutex> c(cacheLock_);
  leaves_.clear();
}

std::string TFileManager::RootDir() const {
  std::lock_guard<std::mutex> g(lock_);
  return root_;
}

uint32_t TFileManager::NextId() const {
  std::lock_guard<std::mutex> g(lock_);
  return next_;
}

void TFileManager::LoadNextId() {
  const std::string counter = root_ + kCounterFile;
  platform::TFileHandle fd(::open(counter.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) {
    bool longer = false;
    next_ = ReadCounter(fd.Get(), counter, longer);
    if (longer) {
      std::error_code sec;
      const auto size = fs::file_size(counter, sec);
      LogWrite(Format("Файл %s длиннее 4 байт (%lld): счётчик (%u) взят из первых 4 байт", counter.c_str(),
                      sec ? -1LL : static_cast<long long>(size), next_));
    }
    return;
  }
  if (errno != ENOENT) throw EFileServerError("Ошибка ввода/вывода: не удалось открыть файл " + counter);
  // No counter: one past the highest voice message in the tree.
  auto dirNamed = [](size_t width) {
    return [width](const fs::directory_entry& e, const std::string& n) { return AllDigits(n, width) && IsDir(e); };
  };
  fs::path p(root_);
  std::string top = Greatest(p, [](const fs::directory_entry& e, const std::string& n) {
    return n.size() == 1 && n[0] >= '0' && n[0] <= '2' && IsDir(e);
  });
  uint32_t value = 0;
  if (top.empty()) {
    next_ = 0;
    return;
  }
  value = uint32_t(top[0] - '0') * 1000000000u;
  p /= top;
  std::string second = Greatest(p, dirNamed(3));
  if (!second.empty()) {
    value += uint32_t(std::stoul(second)) * 1000000u;
    p /= second;
    std::string third = Greatest(p, dirNamed(3));
    if (!third.empty()) {
      value += uint32_t(std::stoul(third)) * 1000u;
      p /= third;
      std::string file = Greatest(p, [](const fs::directory_entry& e, const std::string& n) {
        return n.size() == 7 && AllDigits(n.substr(0, 3), 3) && Lower(n.substr(3)) == ".fsf" && IsPlainFile(e);
      });
      if (!file.empty()) value += uint32_t(std::stoul(file.substr(0, 3))) + 1u;
    }
  }
  next_ = value;
}

TFileManager::TLeaf& TFileManager::ListLeaf(const std::string& folder, uint32_t key) const {
  TLeaf leaf;
  leaf.range = ranges_.load();  // before the listing: what it shows is that old
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The mtime before the listing: a change during it shows up as a new mtime.
  const bool exists = FolderMtime(folder, leaf.mtime);
  leaf.trusted = !exists || Ns(leaf.mtime) + kTimestampSlackNs < Ns(now);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 4 || name[3] != '.' || !AllDigits(name.substr(0, 3), 3)) continue;
    // Only regular files hold messages; folders and other entries are passed over.
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    leaf.names.Add(uint16_t(std::stoi(name.substr(0, 3))), name);
  }
  if (leaves_.size() >= kMaxLeaves && !leaves_.count(key)) {
    auto oldest = std::min_element(leaves_.begin(), leaves_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    leaves_.erase(oldest);
  }
  return leaves_[key] = std::move(leaf);
}

bool TFileManager::FindCached(const std::string& root, uint32_t id, uint64_t range, std::string& fileName) const {
  const std::string stem = root + RelativeStem(id);
  const std::string folder = fs::path(stem).parent_path().string();
  const uint32_t key = id / 1000;
  const uint16_t slot = uint16_t(id % 1000);
  std::lock_guard<std::mutex> g(cacheLock_);
  auto it = leaves_.find(key);
  TLeaf* leaf = it == leaves_.end() ? nullptr : &it->second;
  if (leaf) {
    if (!leaf->names.Empty(slot)) {
      for (const std::string& name : leaf->names.Names(slot))
        if (IsRegular(folder + "/" + name)) {
          leaf->used = ++uses_;
          fileName = folder + "/" + name;
          return true;
        }
      leaf = nullptr;  // a cached file vanished: the listing is out of date
    } else {
      timespec mtime{};
      FolderMtime(folder, mtime);
      const bool unchanged = leaf->trusted && Ns(mtime) == Ns(leaf->mtime);
      if (!unchanged && !(range != 0 && leaf->range == range)) leaf = nullptr;
    }
  }
  if (!leaf) leaf = &ListLeaf(folder, key);
  leaf->used = ++uses_;
  if (!leaf->names.Empty(slot)) {
    fileName = folder + "/" + leaf->names.Names(slot).front();
    return true;
  }
  fileName = stem + ".fsf";
  return false;
}

void TFileManager::Remember(uint32_t id, const std::string& fileName, bool present) const {
  std::lock_guard<std::mutex> g(cacheLock_);
  auto it = leaves_.find(id / 1000);
  if (it == leaves_.end()) return;  // listed when first asked
  const std::string name = fs::path(fileName).filename().string();
  if (present)
    it->second.names.Add(uint16_t(id % 1000), name);
  else
    it->second.names.Remove(uint16_t(id % 1000), name);
}

bool TFileManager::FindMessageFile(uint32_t id, bool createFolders, std::string& fileName) const {
  std::string root;
  {
    std::lock_guard<std::mutex> g(lock_);
    root = root_;
  }
  if (root.empty()) throw EFileServerError(kNoRoot);
  const std::string stem = root + RelativeStem(id);
  const fs::path folder = fs::path(stem).parent_path();
  if (createFolders) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) Raise("Не удалось создать папку " + folder.string(), ec);
  }
  // Most messages are voice: one stat, no listing.
  if (IsRegular(stem + ".fsf")) {
    fileName = stem + ".fsf";
    return true;
  }
  return FindCached(root, id, 0, fileName);
}

void TFileManager::TakeLease() {
  const std::string path = root_ + kCounterFile;
  for (;;) {
    platform::TFileHandle fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
      if (errno != ENOENT) RaiseErrno("Ошибка ввода/вывода: не удалось открыть файл " + path, errno);
      // Created from what this server knows; one made first by another wins.
      std::error_code ec;
      fs::create_directories(root_, ec);
      if (ec) Raise("Не удалось создать папку " + root_, ec);
      uint8_t b[4];
      le::Put32(b, next_);
      (void)TryCreateFileDurably(path, std::string(reinterpret_cast<const char*>(b), sizeof b));
      continue;
    }
    const TRecordLock lock(fd.Get(), path);
    struct stat st{};
    if (::fstat(fd.Get(), &st) != 0) RaiseErrno(path, errno);
    if (st.st_nlink == 0) continue;  // removed while waiting for the lock
    bool longer = false;
    if (cluster_.SharedStore) (void)::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_DONTNEED);  // a fresher hint
    uint32_t start = ReadCounter(fd.Get(), path, longer);
    if (cluster_.SharedStore) start = ClaimLease(start);
    const uint32_t end = start + rangeSize_;  // past 2^32 it wraps, as identifiers do
    WriteCounterAt(fd.Get(), path, end, longer);
    leased_ = true;
    leaseStart_ = start;
    leaseEnd_ = end;
    ++ranges_;
    leases_.Add();
    return;
  }
}

namespace {

constexpr const char* kClaimFolder = "leases/ids/";
// How long a claim stays after its lease was taken: far longer than any
// client cache keeps a counter (seconds), so no server walks from it again.
constexpr auto kClaimKept = std::chrono::minutes(5);

std::string ClaimName(uint32_t start) { return Format("%010u", start); }

// The end a claim file names (its first number); false while it cannot be
// read or holds none.
bool ReadClaimEnd(const std::string& path, uint32_t& end) {
  platform::TFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char b[32] = {};
  const ssize_t n = ::pread(fd.Get(), b, sizeof b - 1, 0);
  if (n <= 0) return false;
  char* stop = nullptr;
  const unsigned long long v = std::strtoull(b, &stop, 10);
  if (stop == b || v > 0xFFFFFFFFull) return false;
  end = uint32_t(v);
  return true;
}

}  // namespace

uint32_t TFileManager::ClaimLease(uint32_t hint) {
  const std::string folder = root_ + kClaimFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) Raise("Не удалось создать папку " + folder, ec);
  if (!claimsSwept_) {
    SweepClaims(folder);
    claimsSwept_ = true;
  }
  uint32_t start = hint;
  // Each claim names the end of its lease, where the next one starts: a
  // stale hint walks the chain of claims to the first start not yet claimed.
  for (uint64_t steps = 0;; ++steps) {
    if (steps > 100000000ull) throw EFileServerError("Ошибка ввода/вывода: цепочка заявок " + folder + " не кончается");
    const std::string claim = folder + ClaimName(start);
    const uint32_t end = start + rangeSize_;
    if (TryCreateFileDurably(claim, Format("%u %s %d\n", end, cluster_.ServerName.c_str(), int(::getpid())))) {
      const auto now = std::chrono::steady_clock::now();
      while (!ownClaims_.empty() && now - ownClaims_.front().second > kClaimKept) {
        ::unlink((folder + ClaimName(ownClaims_.front().first)).c_str());
        ownClaims_.pop_front();
      }
      ownClaims_.emplace_back(start, now);
      return start;
    }
    // Taken by another: its file is published whole, but this client may
    // not see it at once.
    uint32_t next = 0;
    bool read = false;
    for (int tries = 0; tries < 200 && !(read = ReadClaimEnd(claim, next)); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!read || next == start) throw EFileServerError("Ошибка ввода/вывода: не удалось прочитать заявку " + claim);
    start = next;
  }
}

void TFileManager::SweepClaims(const std::string& folder) const {
  // Claims of servers that died or went before their own removed them.
  const auto oldest = fs::file_time_type::clock::now() - kClaimKept * 2;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!AllDigits(name, 10)) continue;
    std::error_code tec;
    const auto written = fs::last_write_time(it->path(), tec);
    if (!tec && written < oldest) fs::remove(it->path(), tec);
  }
}

uint32_t TFileManager::AllocateMessageId(std::string& fileName) {
  std::lock_guard<std::mutex> g(lock_);
  if (root_.empty()) throw EFileServerError(kNoRoot);
  uint32_t id = next_;
  std::string name;
  for (;;) {
    // Past the lease (the first allocation, a used-up range, or identifiers
    // skipped to its end): the next range starts where the counter stands.
    if (!InLease(id)) {
      TakeLease();
      id = leaseStart_;
    }
    // 0 is the identifier a failed reply carries, so it is never handed out;
    // a message 0 stored earlier stays readable.
    if (id != 0 && !HasOwnFile(root_ + RelativeStem(id)) && !FindCached(root_, id, ranges_.load(), name)) break;
    ++id;
  }
  std::error_code ec;
  const fs::path folder = fs::path(name).parent_path();
  fs::create_directories(folder, ec);
  if (ec) Raise("Не удалось создать папку " + folder.string(), ec);
  next_ = id + 1u;
  fileName = name;
  return id;
}

uint32_t TFileManager::AllocateNewFile(std::string& fileName) {
  for (;;) {
    std::string name;
    const uint32_t id = AllocateMessageId(name);
    platform::TFileHandle fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) RaiseErrno(name, errno);
    if (fd) {
      Remember(id, name, true);
      fileName = name;
      return id;
    }
  }
}

bool TFileManager::RemoveEmptyFile(uint32_t id, const std::string& fileName) const {
  struct stat st{};
  if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return false;
  if (::unlink(fileName.c_str()) != 0) return false;
  Remember(id, fileName, false);
  return true;
}

TFileManager::TNewMessage TFileManager::ReserveMessage(const std::string& extension) {
  TNewMessage m;
  m.Id = AllocateMessageId(m.Path);
  m.Path = fs::path(m.Path).replace_extension(extension).string();
  Remember(m.Id, m.Path, true);  // taken before its file is written
  return m;
}

TFileManager::TNewMessage TFileManager::StoreNewMessage(const std::string& extension, const std::string& bytes) {
  TNewMessage m = ReserveMessage(extension);
  StoreReservedMessage(m, [&](uint32_t) { return bytes; });
  return m;
}

TFileManager::TNewMessage TFileManager::StoreMessageFrom(const std::string& extension, const std::string& path) {
  struct stat st{};
  // A second name would let a change made through it change the message.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    return StoreNewMessage(extension, ReadWholeFile(path));
  TNewMessage m = ReserveMessage(extension);
  TLinked linked;
  while ((linked = TryLinkFileDurably(path, m.Path)) == TLinked::Taken) {
    Remember(m.Id, m.Path, true);  // written meanwhile by another: passed over
    m = ReserveMessage(extension);
  }
  if (linked == TLinked::NotLinked) {
    const std::string bytes = ReadWholeFile(path);
    StoreReservedMessage(m, [&](uint32_t) { return bytes; });
  }
  return m;
}

void TFileManager::StoreReservedMessage(TNewMessage& m, const std::function<std::string(uint32_t id)>& bytesOf) {
  const std::string extension = fs::path(m.Path).extension().string();
  while (!TryCreateFileDurably(m.Path, bytesOf(m.Id))) {
    Remember(m.Id, m.Path, true);  // written meanwhile by another: passed over
    m = ReserveMessage(extension);
  }
}

TFileManager::TDeleted TFileManager::DeleteMessage(uint32_t id) const {
  std::string name;
  TDeleted result = TDeleted::NotFound;
  while (FindMessageFile(id, false, name)) {
    std::error_code ec;
    if (!fs::remove(name, ec) || ec) return TDeleted::Failed;
    Remember(id, name, false);
    result = TDeleted::Deleted;
  }
  return result;
}

bool DeleteMessages(const TFileManager& files, const std::vector<uint32_t>& ids,
                    const std::function<void(const std::string&)>& log, bool logDeleted) {
  try {
    for (uint32_t id : ids) {
      if (files.DeleteMessage(id) != TFileManager::TDeleted::Deleted)
        log(Format("Ошибка удаления файла (MessID: %u): ", id));
      else if (logDeleted)
        log(Format("Сообшение удалено (MessID: %u): ", id));
    }
    return true;
  } catch (const std::exception& e) {
    for (uint32_t id : ids) log(Format("Неизвестная ошибка удаления файла (MessID: %u): ", id) + e.what());
    return false;
  }
}

}  // namespace fsrv
