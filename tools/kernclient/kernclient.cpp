// kernclient: a command-line kernel. Connects to a kernel control point,
// sends one command and prints every record received until it goes quiet.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/kernclient/kern_client.h"
#include "kernel/kern_records.h"

using namespace fsrv;
using namespace fsrv::kern;

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: kernclient [-w ms] host port command\n"
               "  resources [node]          list the resources\n"
               "  play node mode id...      play messages on a channel\n"
               "  stop node                 stop playing\n"
               "  record node [id]          record into a new or given message\n"
               "  stoprec node              stop recording\n"
               "  delete node id...         delete messages\n"
               "  hex XX XX ...             send any record\n"
               "  listen                    only print what arrives\n"
               "Records are printed until nothing arrives for -w ms (default 2000); the gateways'\n"
               "announcements, which reach every kernel, are printed but do not extend the wait\n"
               "of a voice command.\n");
}

uint32_t Num(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); }

std::vector<uint32_t> Ids(int argc, char** argv, int from) {
  std::vector<uint32_t> ids;
  for (int i = from; i < argc; ++i) ids.push_back(Num(argv[i]));
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  int wait = 2000;
  int a = 1;
  if (argc > 2 && std::string(argv[1]) == "-w") {
    wait = std::atoi(argv[2]);
    a = 3;
  }
  if (argc - a < 3) {
    Usage();
    return 2;
  }
  const std::string host = argv[a], cmd = argv[a + 2];
  const int port = std::atoi(argv[a + 1]);
  const int p = a + 3;  // first command argument
  auto arg = [&](int i) { return p + i < argc ? Num(argv[p + i]) : 0u; };
  Bytes record;
  if (cmd == "resources") record = BuildGetResources(uint16_t(arg(0)));
  else if (cmd == "play" && argc - p >= 3) record = BuildPlay(uint16_t(arg(0)), uint8_t(arg(1)), Ids(argc, argv, p + 2));
  else if (cmd == "stop" && argc - p >= 1) record = BuildStopPlay(uint16_t(arg(0)));
  else if (cmd == "record" && argc - p >= 1)
    record = BuildRecord(uint16_t(arg(0)), argc - p >= 2 ? std::optional<uint32_t>(arg(1)) : std::nullopt);
  else if (cmd == "stoprec" && argc - p >= 1) record = BuildStopRecord(uint16_t(arg(0)));
  else if (cmd == "delete" && argc - p >= 2) record = BuildDelete(uint16_t(arg(0)), Ids(argc, argv, p + 1));
  else if (cmd == "hex") {
    for (int i = p; i < argc; ++i) record.push_back(uint8_t(std::strtoul(argv[i], nullptr, 16)));
  } else if (cmd != "listen") {
    Usage();
    return 2;
  }
  try {
    TKernClient client(host, port);
    if (!record.empty() || cmd == "hex") {
      std::printf("-> %s\n", HexBytes(record.data(), record.size()).c_str());
      if (!client.Send(record)) {
        std::fprintf(stderr, "send failed\n");
        return 1;
      }
    }
    // A busy gateway announces to every kernel all the time: only records of
    // the voice command's own kind restart the quiet time it waits for.
    const bool voice = cmd != "hex" && cmd != "listen";
    auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto got = client.Next(left);
      if (!got) break;
      auto r = DecodeResult(got->data(), got->size());
      std::printf("<- %s%s%s\n", HexBytes(got->data(), got->size()).c_str(), r ? " " : "",
                  r ? Describe(*r).c_str() : "");
      std::fflush(stdout);
      if (!voice || got->empty() || (*got)[0] < 0x80)
        quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    }
    if (client.Closed()) std::printf("connection closed\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
