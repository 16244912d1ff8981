#include "store/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/byte_order.h"
#include "log/log.h"
#include "platform/file_handle.h"
#include "platform/ini.h"
#include "platform/text.h"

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

}  // namespace

TFileManager::TFileManager(const std::string& configPath) {
  platform::IniFile ini(configPath);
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
  leaseEnd_ = next_;  // nothing leased in the new root yet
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
  const fs::path counter = root_ + kCounterFile;
  std::error_code ec;
  if (fs::exists(counter, ec)) {
    std::ifstream in(counter, std::ios::binary);
    if (!in) throw EFileServerError("Ошибка ввода/вывода: не удалось открыть файл " + counter.string());
    uint8_t b[5] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    // A short counter is a damaged store; a longer one (grown by an outside
    // tool) still holds the counter in its first 4 bytes.
    if (in.gcount() < 4)
      throw EFileServerError(Format("Ошибка ввода/вывода: файл %s должен содержать 4 байта (прочитано %lld)",
                                    counter.string().c_str(), static_cast<long long>(in.gcount())));
    next_ = le::Get32(b);
    if (in.gcount() > 4) {
      std::error_code sec;
      const auto size = fs::file_size(counter, sec);
      LogWrite(Format("Файл %s длиннее 4 байт (%lld): счётчик (%u) взят из первых 4 байт", counter.string().c_str(),
                      sec ? -1LL : static_cast<long long>(size), next_));
    }
    return;
  }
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
    leaf.names[uint16_t(std::stoi(name.substr(0, 3)))].push_back(std::move(name));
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
    auto names = leaf->names.find(slot);
    const bool cached = names != leaf->names.end() && !names->second.empty();
    if (cached) {
      for (const std::string& name : names->second)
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
  auto names = leaf->names.find(slot);
  if (names != leaf->names.end() && !names->second.empty()) {
    fileName = folder + "/" + names->second.front();
    return true;
  }
  fileName = stem + ".fsf";
  return false;
}

void TFileManager::Remember(uint32_t id, const std::string& fileName, bool present) const {
  std::lock_guard<std::mutex> g(cacheLock_);
  auto it = leaves_.find(id / 1000);
  if (it == leaves_.end()) return;  // listed when first asked
  std::vector<std::string>& names = it->second.names[uint16_t(id % 1000)];
  const std::string name = fs::path(fileName).filename().string();
  auto at = std::find(names.begin(), names.end(), name);
  if (present && at == names.end()) names.push_back(name);
  if (!present && at != names.end()) names.erase(at);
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

void TFileManager::WriteCounter(uint32_t value) {
  const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  // Written beside, flushed and renamed over, so a crash never leaves a short
  // counter nor one behind an identifier already handed out.
  try {
    WriteFileDurably(root_ + kCounterFile, std::string(reinterpret_cast<const char*>(b), sizeof b));
  } catch (const EFileServerError& e) {
    throw EFileServerError(std::string("Ошибка записи файла ") + e.what());
  }
}

uint32_t TFileManager::AllocateMessageId(std::string& fileName) {
  std::lock_guard<std::mutex> g(lock_);
  if (root_.empty()) throw EFileServerError(kNoRoot);
  uint32_t id = next_;
  std::string name;
  // 0 is the identifier a failed reply carries, so it is never handed out;
  // a message 0 stored earlier stays readable.
  while (id == 0 || HasOwnFile(root_ + RelativeStem(id)) || FindCached(root_, id, ranges_.load(), name)) ++id;
  std::error_code ec;
  const fs::path folder = fs::path(name).parent_path();
  fs::create_directories(folder, ec);
  if (ec) Raise("Не удалось создать папку " + folder.string(), ec);

  // Outside the leased range (the first allocation, a used-up range, or
  // identifiers skipped past its end): lease the next one first.
  if (id - next_ >= leaseEnd_ - next_) {
    const uint32_t end = id + rangeSize_;
    WriteCounter(end);
    leaseEnd_ = end;
    ++ranges_;
  }
  next_ = id + 1u;
  fileName = name;
  return id;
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
  WriteFileDurably(m.Path, bytes);
  return m;
}

namespace {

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

}  // namespace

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
  platform::TFileHandle fd = CreateNewFile(path);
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

void WriteFileDurably(const std::string& path, const std::string& bytes) {
  const fs::path target(path);
  // Hidden, so neither the identifier search nor a listing takes it for a message.
  std::string hidden = ".";
  hidden += target.filename().string();
  hidden += ".part";
  const std::string temp = (target.parent_path() / hidden).string();
  ::unlink(temp.c_str());  // left by an interrupted write of the same file
  WriteNewFile(temp, bytes, true);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    RaiseErrno(path, err);
  }
  SyncPath(target.parent_path().empty() ? std::string(".") : target.parent_path().string());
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
