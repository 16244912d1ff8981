// The whole server started from the build's binaries in a temporary program
// folder, for the mail tests that drive it over real TCP as a kernel and as
// the administrator would.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/file_manager.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/log_file.h"
#include "tools/kernclient/kern_client.h"

namespace fsrv::test {

using Bytes = std::vector<uint8_t>;

// The items, each followed by its terminator byte 0.
inline std::string Items(std::initializer_list<std::string> items) {
  std::string s;
  for (const auto& i : items) s += i + std::string(1, '\0');
  return s;
}
inline Bytes Record(const std::string& prefix, std::initializer_list<std::string> items) {
  const std::string s = prefix + Items(items);
  return Bytes(s.begin(), s.end());
}
inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The key=value items of a reply after its `prefix` bytes.
inline std::map<std::string, std::string> ReplyItems(const Bytes& reply, size_t prefix = 2) {
  std::map<std::string, std::string> out;
  size_t pos = prefix;
  while (pos < reply.size()) {
    size_t end = pos;
    while (end < reply.size() && reply[end] != 0) ++end;
    const std::string item(reply.begin() + long(pos), reply.begin() + long(end));
    const size_t eq = item.find('=');
    out.emplace(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    pos = end + 1;
  }
  return out;
}

// Sends `record` and waits for the first record beginning with `first`
// (and `second` when given).
inline Bytes Ask(TKernClient& c, const Bytes& record, uint8_t first, int second = -1) {
  EXPECT_TRUE(c.Send(record));
  auto got = c.WaitFor(
      [&](const Bytes& b) { return b.size() >= 2 && b[0] == first && (second < 0 || b[1] == second); },
      std::chrono::seconds(30));
  EXPECT_TRUE(got) << "no reply " << int(first) << "/" << second;
  return got.value_or(Bytes{});
}

class RunningServer {
 public:
  // Starts the server with the control points on free ports, the store in
  // "store" and `sections` added to its configuration.
  RunningServer(const TempDir& dir, const std::string& sections) : dir_(dir) {
    namespace fs = std::filesystem;
    const fs::path bin = FS_BIN_DIR;
    for (const char* f : {"FileServer.bin", "srv_ZELO_TPKT_Transport.so", "LogClient.so"})
      fs::copy_file(bin / f, dir_.Path() / f, fs::copy_options::overwrite_existing);
    kern_ = FreePort();
    control_ = FreePort();
    data_ = FreePort();
    WriteFile(dir_.Slash() + "FileServer.ini",
              "[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(kern_) +
                  "\r\n[ADMIN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(control_) +
                  "\r\n[ADMIN_DATA_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(data_) +
                  "\r\n[FILESERVER]\r\nRootDir=store\r\n" + sections);
    process_ = std::make_unique<ChildProcess>(dir_.Slash() + "FileServer.bin", std::vector<std::string>{"RUN"},
                                              dir_.Slash());
    running_ = process_->WaitFor("Running as application - OK", std::chrono::seconds(20));
  }
  ~RunningServer() {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(20));
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  bool Running() const { return running_; }
  int KernPort() const { return kern_; }
  int ControlPort() const { return control_; }
  int DataPort() const { return data_; }
  std::string Output() const { return process_->Output(); }

  // A kernel connection, retried while the control point opens.
  std::unique_ptr<TKernClient> ConnectKernel(int port = 0) const {
    std::unique_ptr<TKernClient> client;
    WaitUntil([&] {
      try {
        client = std::make_unique<TKernClient>("127.0.0.1", port ? port : kern_);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    return client;
  }

  // Every log file of the server, concatenated.
  std::string Log() const {
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.Path() / "Logs", ec))
      if (e.is_regular_file()) all += test::ReadLogFile(e.path().string());
    return all;
  }

  // A store over the server's folder, for putting and finding messages.
  std::unique_ptr<TFileManager> Store() const {
    auto files = std::make_unique<TFileManager>(dir_.Slash() + "FileServer.ini");
    files->SetRootDir(dir_.Slash() + "store");
    return files;
  }

 private:
  const TempDir& dir_;
  int kern_ = 0, control_ = 0, data_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool running_ = false;
};

}  // namespace fsrv::test
