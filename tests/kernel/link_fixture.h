// A server kernel link over real TCP on 127.0.0.1 with copies of the
// simulated driver in a temporary folder, and a log opened in a temporary
// folder that tests read lines from.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "kernel/kern_records.h"
#include "kernel/kernel_connection_manager.h"
#include "log/log.h"
#include "store/file_manager.h"
#include "tests/support/net.h"
#include "tests/support/log_file.h"
#include "tools/kernclient/kern_client.h"

namespace fsrv::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kern::Bytes;

inline fs::path MakeTempDir(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "_XXXXXX";
  if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
  return t;
}


// The process log is opened once, in its own folder.
inline const fs::path& LogFolder() {
  static const fs::path folder = [] {
    fs::path f = MakeTempDir("fs_kernel_log");
    LogOpenAt(f.string() + "/", "kernel_test", "");
    return f;
  }();
  return folder;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFolder();
    dir_ = MakeTempDir("fs_kernel");
    port_ = test::FreePort();
    marker_ = "---- " + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + " " +
              std::to_string(reinterpret_cast<uintptr_t>(this));
    LogWrite(marker_);
  }
  void TearDown() override {
    clients_.clear();
    manager_.reset();
    files_.reset();
    fs::remove_all(dir_);
  }

  // A copy of the simulated driver named `name` with its own settings.
  std::string Driver(const std::string& name, const std::string& ini) {
    fs::path so = dir_ / (name + ".so");
    fs::copy_file(fs::path(FS_BIN_DIR) / "SimDriver.so", so, fs::copy_options::overwrite_existing);
    std::ofstream(dir_ / (name + ".ini")) << ini;
    return so.string();
  }
  static std::string Instant(const std::string& resources, const std::string& extra = "") {
    return "[Driver]\r\nSpeed=0\r\nEventDelay=0\r\n" + extra + "\r\n[Resources]\r\n" + resources + "\r\n";
  }

  void Start(const std::vector<std::string>& dlls) {
    std::ostringstream ini;
    ini << "[FILESERVER]\r\nRootDir=" << (dir_ / "store").string() << "\r\n[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort="
        << port_ << "\r\n[DLL]\r\n";
    for (size_t i = 0; i < dlls.size(); ++i) ini << i << "=" << dlls[i] << "\r\n";
    config_ = (dir_ / "FileServer.ini").string();
    std::ofstream(config_) << ini.str();
    files_ = std::make_unique<TFileManager>(config_);
    manager_ = std::make_unique<TCpuManager>(config_, *files_, gateways_);
    manager_->SetStarted(true);
  }
  // One instant driver with resources 1..3; recordings end after a second of sound.
  void StartSimple(const std::string& extra = "") {
    Start({Driver("SimA", Instant("1=1\r\n2=1\r\n3=1", "RecordMaxSeconds=1\r\n" + extra))});
  }

  TKernClient& Connect() {
    const size_t before = manager_->KernelCount();
    clients_.push_back(std::make_unique<TKernClient>("127.0.0.1", port_));
    EXPECT_TRUE(WaitUntil([&] { return manager_->KernelCount() == before + 1; }));
    return *clients_.back();
  }
  void Disconnect(TKernClient& c) {
    const size_t before = manager_->KernelCount();
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
      if (it->get() == &c) {
        clients_.erase(it);
        break;
      }
    EXPECT_TRUE(WaitUntil([&] { return manager_->KernelCount() == before - 1; }));
  }

  // The next record of a code and operation (results) or code (others).
  static Bytes Expect(TKernClient& c, uint8_t code, int operation = -1, std::chrono::milliseconds t = 10s) {
    auto got = c.WaitFor([&](const Bytes& b) { return !b.empty() && b[0] == code && (operation < 0 || (b.size() > 3 && b[3] == operation)); }, t);
    EXPECT_TRUE(got) << "no record " << int(code) << "/" << operation;
    return got.value_or(Bytes{});
  }
  // Sends a resource list request and waits for its answer: everything the
  // link handled before it has been handled.
  static void Fence(TKernClient& c, uint16_t node = 0xFE0F) {
    c.Send(kern::BuildGetResources(node));
    auto last = c.WaitFor([&](const Bytes& b) { return b.size() >= 4 && b[0] == 2 && le::Get16(&b[1]) == node && b[3] == 1; }, 10s);
    EXPECT_TRUE(last);
    auto fence = [&](const Bytes& b) { return b.size() >= 4 && b[0] == 2 && le::Get16(&b[1]) == node; };
    while (c.WaitFor(fence, 0ms)) {
    }
  }

  // Log lines (time stamp removed) written since this test began.
  std::vector<std::string> Lines() const {
    LogFlush();
    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(LogFolder()))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    bool on = false;
    for (auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string l;
      while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        l = test::InCodePage(l);
        std::string text = l.size() >= 13 ? l.substr(13) : l;
        if (text == marker_) on = true;
        else if (on) lines.push_back(text);
      }
    }
    return lines;
  }
  bool Logged(const std::string& line) const {
    auto ls = Lines();
    return std::find(ls.begin(), ls.end(), line) != ls.end();
  }
  bool WaitLogged(const std::string& line) const {
    return WaitUntil([&] { return Logged(line); });
  }
  // Index of the first line equal to `line` after `from`; -1 when none.
  int IndexOf(const std::string& line, int from = -1) const {
    auto ls = Lines();
    for (int i = from + 1; i < int(ls.size()); ++i)
      if (ls[i] == line) return i;
    return -1;
  }

  std::string Store(const std::string& rel) const { return (dir_ / "store" / rel).string(); }
  void PutMessage(const std::string& rel, size_t bytes = 80) {
    fs::create_directories(fs::path(Store(rel)).parent_path());
    std::ofstream(Store(rel), std::ios::binary) << std::string(bytes, '\xD5');
  }

  fs::path dir_;
  int port_ = 0;
  std::string marker_;
  std::string config_;
  std::unique_ptr<TFileManager> files_;
  std::vector<TGateway*> gateways_;  // for the next Start; they outlive the manager
  std::unique_ptr<TCpuManager> manager_;
  std::vector<std::unique_ptr<TKernClient>> clients_;
};

}  // namespace fsrv::test
