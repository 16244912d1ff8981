// A server of the tests in a program folder of its own, on ports of its own:
// the simulated driver ends each recording after `recordBytes` bytes of the
// server's own `sound` byte, so a message file written by two servers shows.
#pragma once
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kern_records.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/kernclient/kern_client.h"

namespace fsrv::test {

struct TRecordingServer {
  // `cluster` is more of the [CLUSTER] section, after ServerName=`name`.
  TRecordingServer(const std::string& name, char sound, size_t recordBytes, const std::string& store,
                   const std::string& cluster)
      : name(name), sound(sound) {
    namespace fs = std::filesystem;
    const fs::path bin = FS_BIN_DIR;
    for (const char* f : {"FileServer.bin", "srv_ZELO_TPKT_Transport.so", "LogClient.so", "SimDriver.so"})
      fs::copy_file(bin / f, dir.Path() / f);
    std::string sim = ReadFile((bin / "SimDriver.ini").string());
    const auto pos = sim.find("\n[Driver]");
    if (pos != std::string::npos)
      sim.insert(pos + 9, "\nSpeed=0\nRecordSource=source.al\nRecordMaxBytes=" + std::to_string(recordBytes));
    WriteFile(dir.Slash() + "SimDriver.ini", sim);
    WriteFile(dir.Slash() + "source.al", std::string(recordBytes, sound));
    kern = FreePort();
    control = FreePort();
    data = FreePort();
    WriteFile(dir.Slash() + "FileServer.ini",
              "[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(kern) +
                  "\r\n[ADMIN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(control) +
                  "\r\n[ADMIN_DATA_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(data) +
                  "\r\n[DLL]\r\n0=SimDriver.so\r\n[FILESERVER]\r\nRootDir=" + store + "\r\n[CLUSTER]\r\nServerName=" +
                  name + "\r\n" + cluster);
  }
  ~TRecordingServer() {
    if (process) Kill();
  }
  TRecordingServer(const TRecordingServer&) = delete;
  TRecordingServer& operator=(const TRecordingServer&) = delete;

  void Start(std::chrono::seconds limit = std::chrono::seconds(30)) {
    process = std::make_unique<ChildProcess>(dir.Slash() + "FileServer.bin", std::vector<std::string>{"RUN"});
    ASSERT_TRUE(process->WaitFor("Running as application - OK", limit)) << name << process->Output();
  }
  void Kill() {
    process->Signal(SIGKILL);
    process->Wait(std::chrono::seconds(10));
    process.reset();
  }
  void Stop() {
    process->Signal(SIGINT);
    const int status = process->Wait(std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << process->Output();
    process.reset();
  }

  std::string name;
  char sound;
  TempDir dir;
  int kern = 0, control = 0, data = 0;
  std::unique_ptr<ChildProcess> process;
};

// A kernel recording on channel `node` of `server` into new messages until
// `until`, reconnecting while the server is away; `recorded` gets each new
// identifier. A reply not within `replyWait` ends the connection.
inline void RecordUntil(const TRecordingServer& server, uint16_t node, std::chrono::steady_clock::time_point until,
                        const std::function<void(uint32_t)>& recorded, std::chrono::milliseconds replyWait) {
  using Clock = std::chrono::steady_clock;
  while (Clock::now() < until) {
    std::unique_ptr<TKernClient> kernel;
    try {
      kernel = std::make_unique<TKernClient>("127.0.0.1", server.kern);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    auto replyTo = [&](uint8_t operation) {
      auto reply = kernel->WaitFor(
          [&](const kern::Bytes& r) {
            auto d = kern::DecodeResult(r.data(), r.size());
            return d && d->kind == kern::TResult::RecordResult && d->node == node && d->operation == operation;
          },
          replyWait);
      return reply ? kern::DecodeResult(reply->data(), reply->size()) : std::nullopt;
    };
    while (Clock::now() < until && !kernel->Closed()) {
      // The start's reply carries the new identifier; the recording ends at
      // its limit at once, and the stop frees the channel.
      if (!kernel->Send(kern::BuildRecord(node, std::nullopt))) break;
      const auto started = replyTo(5);
      if (!started) break;
      if (started->status == 0 && started->msgId && *started->msgId != 0) recorded(*started->msgId);
      if (!kernel->Send(kern::BuildStopRecord(node)) || !replyTo(7)) break;
      kernel->Drain();
    }
  }
}

}  // namespace fsrv::test
