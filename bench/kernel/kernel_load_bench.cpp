// Load on the kernel link: K kernels, each driving C channels of the
// simulated driver (instant speed) through capture, play, end and release as
// fast as the answers come. Reports completed plays per second and the p99
// latency of a command (play: until its end result; stop: until released).
//
// The reference in the same run: the same kernels against a bare
// single-threaded epoll peer that answers each play and each stop at once,
// so the ratio shows what the server costs over the network path alone.
// The store holds full leaves (1,000 files each), as a busy store does.
// A third run per round has a client fetch /metrics from the web console
// every 100 ms meanwhile.
//
//   kernel_load_bench [seconds=5] [kernels=16] [channels=16] [runs=3]
//   kernel_load_bench syscalls [seconds=3] [kernels=16] [channels=16]
//
// The second form counts the server's system calls per completed play with
// `strace -c -f` on this process, the kernels driven from a forked child so
// that their own calls are not counted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "bench/transport/epoll_peer.h"
#include "console/console_config.h"
#include "console/status_source.h"
#include "console/web_console.h"
#include "kernel/kern_records.h"
#include "kernel/kernel_connection_manager.h"
#include "log/log.h"
#include "store/file_manager.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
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

// Files per leaf folder of the store, and the leaves the bench fills.
constexpr uint32_t kLeafFiles = 1000;
constexpr uint32_t kLeaves = 4;

struct RunResult {
  long plays = 0;
  double playsPerSecond = 0;
  double p50 = 0, p99 = 0;
};

// The reference peer: answers a play with its end result and a stop with its
// release, at once, with nothing between.
void AnswerPlays(const uint8_t* record, size_t length, std::vector<uint8_t>& out) {
  const TVoiceCommand c = DecodeVoiceCommand(record + 4, length - 4);
  Bytes answer;
  if (c.kind == TVoiceCommand::Play) answer = BuildPlayResult(c.node, opPlay, 0, c.ids);
  if (c.kind == TVoiceCommand::StopPlay) answer = BuildPlayResult(c.node, opStop, 0);
  if (answer.empty()) return;
  const size_t total = answer.size() + 4;
  out.insert(out.end(), {3, 0, uint8_t(total >> 8), uint8_t(total & 0xFF)});
  out.insert(out.end(), answer.begin(), answer.end());
}

// Drives `kernels` connections to `port` for `seconds`; each channel plays
// one of the store's files, spread over the full leaves. `connected` returns
// once the peer has taken every connection.
RunResult Drive(int port, int kernels, int channels, int seconds, const std::function<void()>& connected) {
  std::atomic<long> plays{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(kernels));
  std::vector<std::unique_ptr<TKernClient>> clients;
  for (int k = 0; k < kernels; ++k) clients.push_back(std::make_unique<TKernClient>("127.0.0.1", port));
  connected();
  {
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int k = 0; k < kernels; ++k)
      threads.emplace_back([&, k] {
        TKernClient& c = *clients[size_t(k)];
        std::vector<Channel> ch(static_cast<size_t>(channels));
        auto& lat = latencies[size_t(k)];
        uint32_t nextFile = static_cast<uint32_t>(k) * 7919u;
        auto play = [&](Channel& x) {
          x.playing = true;
          x.sent = Clock::now();
          nextFile = (nextFile + 7) % (kLeafFiles * kLeaves);
          c.Send(BuildPlay(x.node, 0, {nextFile + 1}));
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
          if (!r || r->kind != TResult::PlayResult) continue;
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
    RunResult r;
    r.plays = plays.load();
    r.playsPerSecond = plays.load() / elapsed;
    r.p50 = all.empty() ? 0 : all[all.size() / 2];
    r.p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
  }
}

// One GET /metrics on a new connection; the bytes of the answer.
size_t FetchMetrics(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[16384];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return total;
}

void Print(const char* who, const RunResult& r) {
  std::printf("  %-38s %9.0f plays/s; command latency p50 %6.0f us, p99 %6.0f us\n", who, r.playsPerSecond, r.p50,
              r.p99);
}

// The server in this process under `strace -c -f`, the kernels in a child
// forked before the server's threads exist; prints the calls per play.
int CountSyscalls(const fs::path& dir, const std::string& config, int port, int kernels, int channels,
                  int seconds) {
  int go[2], done[2];
  if (::pipe(go) != 0 || ::pipe(done) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    char b = 0;
    if (::read(go[0], &b, 1) != 1) ::_exit(1);
    const RunResult r = Drive(port, kernels, channels, seconds, [] {});
    const long plays = r.plays;
    ::_exit(::write(done[1], &plays, sizeof plays) == sizeof plays ? 0 : 1);
  }
  long plays = 0;
  const std::string traceFile = (dir / "strace.txt").string();
  {
    TFileManager files(config);
    TCpuManager manager(config, files);
    manager.SetStarted(true);
    test::ChildProcess strace("/usr/bin/strace", {"-f", "-c", "-o", traceFile, "-p", std::to_string(::getpid())});
    // Attached once this process shows a tracer; the other threads follow at once.
    for (int i = 0; i < 500; ++i) {
      std::ifstream st("/proc/self/status");
      std::string l;
      bool traced = false;
      while (std::getline(st, l))
        if (l.rfind("TracerPid:", 0) == 0) traced = std::atol(l.c_str() + 10) != 0;
      if (traced) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const char b = 1;
    if (::write(go[1], &b, 1) != 1 || ::read(done[0], &plays, sizeof plays) != sizeof plays) plays = 0;
    strace.Signal(SIGINT);
    strace.Wait(std::chrono::seconds(30));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (plays <= 0) {
    std::fprintf(stderr, "no plays\n");
    return 1;
  }
  // strace -c: "% time seconds usecs/call calls [errors] syscall", then a total row.
  std::ifstream in(traceFile);
  std::string line;
  std::multimap<long, std::string, std::greater<>> calls;
  long total = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
    const long n = std::atol(w[3].c_str());
    if (w.back() == "total")
      total = n;
    else
      calls.emplace(n, w.back());
  }
  std::printf("%d kernels x %d channels: %ld plays, %ld system calls of the server\n", kernels, channels, plays, total);
  for (const auto& [n, name] : calls)
    if (double(n) / double(plays) >= 0.05) std::printf("  %-16s %7.2f per play\n", name.c_str(), double(n) / double(plays));
  std::printf("system calls per play: %.2f\n", double(total) / double(plays));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool syscalls = argc > 1 && std::string(argv[1]) == "syscalls";
  if (syscalls) {
    --argc;
    ++argv;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : (syscalls ? 3 : 5);
  const int kernels = argc > 2 ? std::atoi(argv[2]) : 16;
  const int channels = argc > 3 ? std::atoi(argv[3]) : 16;
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;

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
  // Identifiers 1..kLeaves*1000 - 1 and the last leaf's 000: every leaf full.
  for (uint32_t id = 1; id <= kLeafFiles * kLeaves; ++id) {
    char name[32];
    std::snprintf(name, sizeof name, "0/000/%03u/%03u.fsf", id / kLeafFiles, id % kLeafFiles);
    const fs::path file = dir / "store" / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << std::string(160, '\xD5');
  }
  const std::string config = (dir / "FileServer.ini").string();
  std::ofstream(config) << "[FILESERVER]\r\nRootDir=" << (dir / "store").string()
                        << "\r\n[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" << port << "\r\n[DLL]\r\n0="
                        << (dir / "SimBench.so").string() << "\r\n";
  if (syscalls) {
    const int rc = CountSyscalls(dir, config, port, kernels, channels, seconds);
    LogClose();
    fs::remove_all(dir);
    return rc;
  }

  std::printf("%d kernels x %d channels, %d s per run, store of %u full leaves\n", kernels, channels, seconds,
              kLeaves);
  std::vector<double> ratios;
  for (int run = 1; run <= runs; ++run) {
    RunResult bare, ours, polled;
    {
      bench::TEpollPeer peer(AnswerPlays);
      bare = Drive(peer.Port(), kernels, channels, seconds, [] {});
    }
    {
      TFileManager files(config);
      TCpuManager manager(config, files);
      manager.SetStarted(true);
      ours = Drive(port, kernels, channels, seconds, [&] {
        while (manager.KernelCount() < size_t(kernels)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    {
      // The same with a scraper fetching /metrics every 100 ms: reading the
      // numbers must cost the kernels nothing.
      TFileManager files(config);
      TCpuManager manager(config, files);
      manager.SetStarted(true);
      TManagersStatusSource status("bench", {&manager});
      const int webPort = test::FreePort();
      const auto web = ConsoleConfigFromText("[WEB_CONSOLE]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(webPort) + "\r\n");
      TWebConsole console(*web, {.files = &files, .status = &status, .logDir = dir.string() + "/"});
      std::atomic<bool> stop{false};
      size_t bytes = 0;
      std::thread poller([&] {
        while (!stop) {
          bytes += FetchMetrics(webPort);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      polled = Drive(port, kernels, channels, seconds, [&] {
        while (manager.KernelCount() < size_t(kernels)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      stop = true;
      poller.join();
      if (bytes < 1000) std::fprintf(stderr, "no metrics read\n");
    }
    std::printf("run %d\n", run);
    Print("bare peer", bare);
    Print("server", ours);
    Print("server, /metrics fetched every 100 ms", polled);
    ratios.push_back(bare.playsPerSecond > 0 ? ours.playsPerSecond / bare.playsPerSecond : 0);
    std::printf("  %.0f%% of the bare peer\n", 100.0 * ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio to the bare peer, min/median/max of %d: %.0f%% / %.0f%% / %.0f%%\n", runs, 100 * ratios.front(),
              100 * ratios[ratios.size() / 2], 100 * ratios.back());
  LogClose();
  fs::remove_all(dir);
  return 0;
}
