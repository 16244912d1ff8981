// Helpers for tests over the simulated driver: private copies of SimDriver.so
// with their own .ini in a temporary folder, and a thread-safe event record.
#pragma once
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fsrv::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsdrvXXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the shipped simulated driver to <dir>/<name>.so beside <name>.ini.
inline std::string MakeDriver(const TempDir& dir, const std::string& name, const std::string& ini) {
  const std::string so = dir / (name + ".so");
  std::filesystem::copy_file(FS_BIN_DIR "/SimDriver.so", so, std::filesystem::copy_options::overwrite_existing);
  WriteFile(dir / (name + ".ini"), ini);
  return so;
}

struct Event {
  int32_t segId, event, resId, status, error;
  bool operator==(const Event&) const = default;
};

// Events and log lines as they arrive, from any thread.
class Recorder {
 public:
  void AddEvent(const Event& e) {
    std::lock_guard lk(m_);
    events_.push_back(e);
    cv_.notify_all();
  }
  void AddLine(const std::string& line) {
    std::lock_guard lk(m_);
    lines_.push_back(line);
  }
  std::vector<Event> Events() {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lk(m_);
    events_.clear();
    lines_.clear();
  }
  // Waits (generously) until `pred` holds over the events seen so far.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
  }
  bool WaitCount(size_t n) {
    return WaitFor([n](const std::vector<Event>& v) { return v.size() >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> lines_;
};

}  // namespace fsrv::test
