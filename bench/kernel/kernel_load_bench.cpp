// Load on the kernel link: K kernels, each driving C channels of the
// simulated driver (instant speed) through capture, play, end and release as
// fast as the answers come. Reports completed plays per second and the p99
// latency of a command (play: until its end result; stop: until released).
//
//   kernel_load_bench [seconds=5] [kernels=16] [channels=16]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "kernel/kern_records.h"
#include "kernel/kernel_connection_manager.h"
#include "log/log.h"
#include "store/file_manager.h"
#include "tests/support/net.h"
#include "tools/kernclient/kern_client.h"

using namespace fsrv;
using namespace fsrv::kern;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Channel {
  uint16_t node = 0;
  bool playing = false;  // waiting for the play's end result, else for the release
  Clock::time_point sent;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int kernels = argc > 2 ? std::atoi(argv[2]) : 16;
  const int channels = argc > 3 ? std::atoi(argv[3]) : 16;

  char tmpl[] = "/tmp/fs_kernel_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir(tmpl);
  const int port = test::FreePort();
  LogOpenAt(dir.string() + "/", "kernel_load_bench", "");
  {
    fs::copy_file(fs::path(FS_BIN_DIR) / "SimDriver.so", dir / "SimBench.so");
    std::ofstream ini(dir / "SimBench.ini");
    ini << "[Driver]\r\nSpeed=0\r\nEventDelay=0\r\n[Resources]\r\n";
    for (int r = 1; r <= kernels * channels; ++r) ini << r << "=1\r\n";
  }
  fs::create_directories(dir / "store/0/000/000");
  std::ofstream(dir / "store/0/000/000/001.fsf") << std::string(160, '\xD5');
  const std::string config = (dir / "FileServer.ini").string();
  std::ofstream(config) << "[FILESERVER]\r\nRootDir=" << (dir / "store").string()
                        << "\r\n[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" << port << "\r\n[DLL]\r\n0="
                        << (dir / "SimBench.so").string() << "\r\n";

  std::atomic<long> plays{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(kernels));
  {
    TFileManager files(config);
    TCpuManager manager(config, files);
    manager.SetStarted(true);
    std::vector<std::unique_ptr<TKernClient>> clients;
    for (int k = 0; k < kernels; ++k) clients.push_back(std::make_unique<TKernClient>("127.0.0.1", port));
    while (manager.KernelCount() < size_t(kernels)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int k = 0; k < kernels; ++k)
      threads.emplace_back([&, k] {
        TKernClient& c = *clients[size_t(k)];
        std::vector<Channel> ch(static_cast<size_t>(channels));
        auto& lat = latencies[size_t(k)];
        auto play = [&](Channel& x) {
          x.playing = true;
          x.sent = Clock::now();
          c.Send(BuildPlay(x.node, 0, {1}));
        };
        for (int i = 0; i < channels; ++i) {
          ch[size_t(i)].node = uint16_t(k * channels + i + 1);
          play(ch[size_t(i)]);
        }
        int open = channels;
        while (open > 0) {
          auto got = c.Next(std::chrono::seconds(10));
          if (!got) {
            std::fprintf(stderr, "kernel %d: no answer\n", k);
            return;
          }
          auto r = DecodeResult(got->data(), got->size());
          if (!r || r->kind != Result::PlayResult) continue;
          Channel& x = ch[size_t(r->node - 1 - k * channels)];
          lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - x.sent).count());
          if (r->status != 0) std::fprintf(stderr, "node %u: status %u\n", r->node, r->status);
          if (x.playing && r->operation == opPlay) {
            x.playing = false;
            x.sent = Clock::now();
            c.Send(BuildStopPlay(x.node));
          } else if (!x.playing && r->operation == opStop) {
            ++plays;
            if (Clock::now() < end)
              play(x);
            else
              --open;
          }
        }
      });
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double p50 = all.empty() ? 0 : all[all.size() / 2];
    const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::printf("%d kernels x %d channels, %.1f s: %ld plays, %.0f plays/s; command latency p50 %.0f us, p99 %.0f us\n",
                kernels, channels, elapsed, plays.load(), plays.load() / elapsed, p50, p99);
    clients.clear();
  }
  LogClose();
  fs::remove_all(dir);
  return 0;
}
