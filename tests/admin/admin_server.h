// A running administrator manager over a real store in a temporary folder,
// listening on free loopback ports (shared by the tests and the benchmark).
#pragma once
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "admin/admin_manager.h"
#include "store/file_manager.h"
#include "tests/support/net.h"
#include "tests/support/temp_dir.h"
#include "tools/fsadmin/admin_client.h"

namespace fsrv::test {

// Two ports kept for the administrator's points (see FreePort).
inline std::pair<uint16_t, uint16_t> FreePorts() {
  const int control = FreePort();
  return {static_cast<uint16_t>(control), static_cast<uint16_t>(FreePort())};
}

// How many descriptors of this process are open on `path`.
inline int OpenCount(const std::string& path) {
  int n = 0;
  std::error_code ec;
  const auto want = std::filesystem::weakly_canonical(path, ec);
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    char target[PATH_MAX];
    const ssize_t len = ::readlink(e.path().c_str(), target, sizeof(target) - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == want.string()) ++n;
  }
  return n;
}

// Holds the data clients' workers (of connections made from now on) before
// they handle received bytes, or with `store` the store worker before each
// command, until opened, at the latest when it goes.
class HeldWorkers {
 public:
  explicit HeldWorkers(TAdminManager& admin, bool store = false) {
    auto hold = [s = state_] {
      std::unique_lock g(s->lock);
      s->cv.wait(g, [&] { return s->open; });
    };
    if (store)
      admin.SetStoreHook(hold);
    else
      admin.SetDataHook(hold);
  }
  ~HeldWorkers() { Open(); }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;

  void Open() {
    {
      std::lock_guard g(state_->lock);
      state_->open = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

class AdminServer {
 public:
  AdminServer() {
    std::tie(controlPort_, dataPort_) = FreePorts();
    config_ = dir_.Slash() + "FileServer.ini";
    WriteConfig("");
    std::filesystem::create_directories(dir_.Path() / "store");
    files_ = std::make_unique<TFileManager>(config_);
    admin_ = std::make_unique<TAdminManager>(config_, *files_);
    admin_->SetStarted(true);
  }
  // Restarts the manager with more settings of [ADMIN_DATA_POINT] ("Key=value\n" lines).
  void Restart(const std::string& dataSettings) {
    admin_->SetStarted(false);
    WriteConfig(dataSettings);
    admin_->SetStarted(true);
  }
  ~AdminServer() {
    admin_.reset();
    files_.reset();
  }

  TAdminManager& Admin() { return *admin_; }
  TFileManager& Files() { return *files_; }
  std::string Folder() const { return dir_.Slash(); }

  admin::TAdminClient::Options ClientOptions() const {
    admin::TAdminClient::Options o;
    o.ControlPort = controlPort_;
    o.DataPort = dataPort_;
    o.Timeout = std::chrono::seconds(10);
    return o;
  }
  std::unique_ptr<admin::TAdminClient> Client(bool withData = true) const {
    auto o = ClientOptions();
    o.OpenData = withData;
    return std::make_unique<admin::TAdminClient>(o);
  }
  uint16_t ControlPort() const { return controlPort_; }
  uint16_t DataPort() const { return dataPort_; }

  std::string PathOf(uint32_t id) const {
    std::string name;
    files_->FindMessageFile(id, true, name);
    return name;
  }
  void Store(uint32_t id, const std::string& bytes) const { WriteFile(PathOf(id), bytes); }
  std::string Stored(uint32_t id) const { return ReadFile(PathOf(id)); }
  // What an upload under way has written so far (into its hidden temporary).
  std::string PartialPathOf(uint32_t id) const {
    const std::string path = PathOf(id);
    const size_t slash = path.rfind('/') + 1;
    return path.substr(0, slash) + "." + path.substr(slash) + ".part";
  }
  std::string Partial(uint32_t id) const { return ReadFile(PartialPathOf(id)); }
  bool Exists(uint32_t id) const {
    std::string name;
    return files_->FindMessageFile(id, false, name);
  }

 private:
  void WriteConfig(const std::string& dataSettings) {
    WriteFile(config_, "[FILESERVER]\nRootDir=" + dir_.Slash() + "store\n"
                       "[ADMIN_CONTROL_POINT]\nIP=127.0.0.1\nPort=" + std::to_string(controlPort_) +
                       "\n[ADMIN_DATA_POINT]\nIP=127.0.0.1\nPort=" + std::to_string(dataPort_) + "\n" +
                       dataSettings);
  }

  TempDir dir_;
  std::string config_;
  uint16_t controlPort_ = 0, dataPort_ = 0;
  std::unique_ptr<TFileManager> files_;
  std::unique_ptr<TAdminManager> admin_;
};

}  // namespace fsrv::test
