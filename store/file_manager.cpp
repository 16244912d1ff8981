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

// The first regular file "<ddd>.*" of `id` below `root`; otherwise false and
// the name a new voice file of `id` gets.
bool FindUnder(const std::string& root, uint32_t id, std::string& fileName) {
  const std::string stem = root + RelativeStem(id);
  const fs::path folder = fs::path(stem).parent_path();
  const std::string prefix = stem.substr(stem.size() - 3) + ".";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // Only regular files hold messages; folders and other entries are passed over.
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    fileName = it->path().string();
    return true;
  }
  fileName = stem + ".fsf";
  return false;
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
  return FindUnder(root, id, fileName);
}

uint32_t TFileManager::AllocateMessageId(std::string& fileName) {
  std::lock_guard<std::mutex> g(lock_);
  if (root_.empty()) throw EFileServerError(kNoRoot);
  uint32_t id = next_;
  std::string name;
  // 0 is the identifier a failed reply carries, so it is never handed out;
  // a message 0 stored earlier stays readable.
  while (id == 0 || FindUnder(root_, id, name)) ++id;
  std::error_code ec;
  const fs::path folder = fs::path(name).parent_path();
  fs::create_directories(folder, ec);
  if (ec) Raise("Не удалось создать папку " + folder.string(), ec);

  const uint32_t next = id + 1u;
  const uint8_t b[4] = {uint8_t(next), uint8_t(next >> 8), uint8_t(next >> 16), uint8_t(next >> 24)};
  // Written beside and renamed over, so a crash never leaves a short counter.
  const std::string counter = root_ + kCounterFile;
  const std::string temp = counter + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b), sizeof b);
    out.close();
    if (!out) throw EFileServerError("Ошибка записи файла " + temp);
  }
  fs::rename(temp, counter, ec);
  if (ec) Raise("Ошибка записи файла " + counter, ec);
  next_ = next;
  fileName = name;
  return id;
}

TFileManager::TNewMessage TFileManager::ReserveMessage(const std::string& extension) {
  TNewMessage m;
  m.Id = AllocateMessageId(m.Path);
  m.Path = fs::path(m.Path).replace_extension(extension).string();
  return m;
}

TFileManager::TNewMessage TFileManager::StoreNewMessage(const std::string& extension, const std::string& bytes) {
  TNewMessage m = ReserveMessage(extension);
  WriteFileDurably(m.Path, bytes);
  return m;
}

void WriteNewFile(const std::string& path, const std::string& bytes, bool flush) {
  platform::TFileHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) RaiseErrno(path, errno);
  const char* p = bytes.data();
  size_t left = bytes.size();
  int err = 0;
  while (left > 0 && !err) {
    const ssize_t n = ::write(fd.Get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
    } else {
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (!err) {
    if (flush) {
      if (::fdatasync(fd.Get()) != 0) err = errno;
    } else {
      // Started now, a later flush finds little left to wait for.
      (void)::sync_file_range(fd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  if (!fd.Close() && !err) err = errno;
  if (err) {
    ::unlink(path.c_str());
    RaiseErrno(path, err);
  }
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
  const std::string temp = (target.parent_path() / ("." + target.filename().string() + ".part")).string();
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
