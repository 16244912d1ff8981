// One ICQ agent logged in to the tests' OSCAR server receives N messages
// while a kernel on the kernel control point accepts each one it is told
// about. Reports messages/s (first server send to last announcement) and
// the latency from the server's send to the kernel's announcement (p50, p99).
//
// Two bursts, each with a server of its own in a scratch folder of its own:
// first under the temporary folder as it comes, then ("received:") under a
// parent that asks the file system to place it away from other folders. An
// ext4 without a journal passes over every inode freed in the last minutes
// of the folder's block group each time it makes a file, so a burst made
// beside what an earlier run (or anything else) just deleted is measured
// against that clean-up rather than against the server; the second burst is
// not, and each run's figure stands by itself.
//
//   icq_bench [messages=10000]   (TMPDIR, when set, in place of /tmp)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/keyvalue.h"
#include "icq/icq_gateway.h"
#include "icq/icq_agent.h"
#include "kernel/kernel_connection_manager.h"
#include "log/log.h"
#include "platform/file_handle.h"
#include "store/file_manager.h"
#include "tests/icq/oscar_server.h"
#include "tests/support/net.h"
#include "tools/kernclient/kern_client.h"

using namespace fsrv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct TBurst {
  size_t announced = 0;
  int accepted = 0;
  double received = 0;    // messages/s, first send to last announcement
  double acceptRate = 0;  // messages/s, first send to last accept reply
  double p50 = 0, p99 = 0, max = 0;
};

std::optional<fs::path> ScratchIn(const std::string& parent) {
  std::string tmpl = parent + "/fs_icq_bench_XXXXXX";
  if (!mkdtemp(tmpl.data())) return std::nullopt;
  return fs::path(tmpl);
}

// A folder whose subfolders ext4 spreads over its block groups as it does
// the root's (the "top of a hierarchy" flag); elsewhere a plain folder.
void SpreadSubfolders(const fs::path& dir) {
  platform::TFileHandle fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (fd && ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_TOPDIR_FL;
    (void)::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags);
  }
}

// One server in `dir` (made, and removed by the caller), one burst.
std::optional<TBurst> RunBurst(const fs::path& dir, int count) {
  test::OscarTestServer server;
  server.AddAccount(1001, "secret");
  const int port = test::FreePort();
  const std::string config = (dir / "FileServer.ini").string();
  std::ofstream(config) << "[FILESERVER]\r\nRootDir=" << (dir / "store").string()
                        << "\r\n[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" << port
                        << "\r\n[ICQAlias:Default]\r\nICQServer=127.0.0.1\r\nICQPort=" << server.LoginPort()
                        << "\r\nUIN=1001\r\nPassword=secret\r\n";
  TFileManager files(config);
  TICQAgentList list(config, files);
  TICQGateway gateway(list);
  TCpuManager manager(config, files, {&gateway});
  manager.SetStarted(true);
  if (!test::WaitUntil([&] { return server.Online(1001); })) {
    std::fprintf(stderr, "the agent did not log in\n");
    return std::nullopt;
  }
  TKernClient kernel("127.0.0.1", port);
  test::WaitUntil([&] { return manager.KernelCount() == 1; });

  const auto origin = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count();
      const std::string text = std::to_string(ns);
      server.SendChannel1(1001, "2001", 0x0000, std::vector<uint8_t>(text.begin(), text.end()));
    }
  });
  std::vector<double> latencyMs;
  latencyMs.reserve(size_t(count));
  TBurst b;
  bool stalled = false;
  Clock::time_point lastAnnounce = origin;
  while (b.accepted < count) {
    auto rec = kernel.Next(std::chrono::seconds(30));
    if (!rec) {
      std::fprintf(stderr, "stalled after %zu announcements, %d accepts\n", latencyMs.size(), b.accepted);
      stalled = true;
      break;
    }
    if (rec->size() < 2 || (*rec)[0] != 0x83) continue;
    const TKeyValueList keys(UnpackTexts(rec->data() + 2, int64_t(rec->size()) - 2));
    if ((*rec)[1] == 4) {
      lastAnnounce = Clock::now();
      const double sentNs = std::atof(keys.Value("Msg").c_str());
      latencyMs.push_back((std::chrono::duration<double, std::nano>(lastAnnounce - origin).count() - sentNs) / 1e6);
      std::vector<std::string> accept{"UIDL=" + keys.Value("UIDL")};
      std::vector<uint8_t> cmd{0x83, 5};
      const std::string packed = PackToText(accept);
      cmd.insert(cmd.end(), packed.begin(), packed.end());
      kernel.Send(cmd);
    } else if ((*rec)[1] == 5) {
      if (keys.Value("Error") != "0") std::fprintf(stderr, "accept failed: %s\n", keys.Value("Error").c_str());
      ++b.accepted;
    }
  }
  const auto done = Clock::now();
  sender.join();
  manager.SetStarted(false);
  if (stalled) return std::nullopt;
  std::sort(latencyMs.begin(), latencyMs.end());
  const auto pct = [&](double p) { return latencyMs.empty() ? 0.0 : latencyMs[size_t(p * double(latencyMs.size() - 1))]; };
  b.announced = latencyMs.size();
  b.received = double(b.announced) / std::chrono::duration<double>(lastAnnounce - origin).count();
  b.acceptRate = b.accepted / std::chrono::duration<double>(done - origin).count();
  b.p50 = pct(0.5);
  b.p99 = pct(0.99);
  b.max = pct(1.0);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = tmp && *tmp ? tmp : "/tmp";
  const auto logs = ScratchIn(parent);
  const auto plain = ScratchIn(parent);
  const auto spread = ScratchIn(parent);
  if (!logs || !plain || !spread) return 1;
  SpreadSubfolders(*spread);
  LogOpenAt(logs->string() + "/", "icq_bench", "");
  std::optional<TBurst> asItComes, apart;
  if (const auto dir = ScratchIn(plain->string())) {
    asItComes = RunBurst(*dir, count);
    fs::remove_all(*dir);
  }
  if (const auto dir = ScratchIn(spread->string())) {
    apart = RunBurst(*dir, count);
    fs::remove_all(*dir);
  }
  LogClose();
  for (const auto& d : {*logs, *plain, *spread}) fs::remove_all(d);
  if (!asItComes || !apart) return 1;
  std::printf("messages: %zu announced, %d accepted\n", apart->announced, apart->accepted);
  std::printf("received: %.0f messages/s\n", apart->received);
  std::printf("accepted: %.0f messages/s (until the last accept reply)\n", apart->acceptRate);
  std::printf("server send -> kernel announcement: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", apart->p50, apart->p99,
              apart->max);
  std::printf("in a folder beside earlier clean-ups (the figure until now): received %.0f messages/s, accepted %.0f "
              "messages/s, p50 %.2f ms, p99 %.2f ms\n",
              asItComes->received, asItComes->acceptRate, asItComes->p50, asItComes->p99);
  return 0;
}
