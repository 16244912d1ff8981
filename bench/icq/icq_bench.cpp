// One ICQ agent logged in to the tests' OSCAR server receives N messages
// while a kernel on the kernel control point accepts each one it is told
// about. Reports messages/s (first server send to last announcement) and
// the latency from the server's send to the kernel's announcement (p50, p99).
//
//   icq_bench [messages=10000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/keyvalue.h"
#include "icq/icq_gateway.h"
#include "icq/icq_agent.h"
#include "kernel/kernel_connection_manager.h"
#include "log/log.h"
#include "store/file_manager.h"
#include "tests/icq/oscar_server.h"
#include "tests/support/net.h"
#include "tools/kernclient/kern_client.h"

using namespace fsrv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fs_icq_bench_XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir(tmpl);
  LogOpenAt(dir.string() + "/", "icq_bench", "");
  int rc = 0;
  {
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
      return 1;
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
    int accepted = 0;
    Clock::time_point lastAnnounce = origin;
    while (accepted < count) {
      auto rec = kernel.Next(std::chrono::seconds(30));
      if (!rec) {
        std::fprintf(stderr, "stalled after %zu announcements, %d accepts\n", latencyMs.size(), accepted);
        rc = 1;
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
        ++accepted;
      }
    }
    const auto done = Clock::now();
    sender.join();
    std::sort(latencyMs.begin(), latencyMs.end());
    const auto pct = [&](double p) { return latencyMs.empty() ? 0.0 : latencyMs[size_t(p * double(latencyMs.size() - 1))]; };
    const double secs = std::chrono::duration<double>(lastAnnounce - origin).count();
    std::printf("messages: %zu announced, %d accepted\n", latencyMs.size(), accepted);
    std::printf("received: %.0f messages/s\n", double(latencyMs.size()) / secs);
    std::printf("accepted: %.0f messages/s (until the last accept reply)\n",
                accepted / std::chrono::duration<double>(done - origin).count());
    std::printf("server send -> kernel announcement: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.5), pct(0.99),
                pct(1.0));
    manager.SetStarted(false);
  }
  LogClose();
  fs::remove_all(dir);
  return rc;
}
