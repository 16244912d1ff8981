// Load client for the TPKT transport.
//
// 1. Memory: 10,000 idle connections (opened by a child process, so each
//    side has its own descriptor limit); the server's RSS growth per connection.
// 2. Throughput: N kernels, each with one 8-byte record outstanding, against
//    a TTPKTServer that queues every record to a worker which answers it (as
//    the server does), and against a minimal single-threaded epoll echo
//    server as the limit. Round trips per second and p50/p99 latency.
//
// Usage: transport_bench [seconds per run, default 3] [idle connections, default 10000]
//                        [kernel counts, default 1,16,256] [which: both (default), ours, echo]
// One kernel count and one server make a run to count system calls on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/task.h"
#include "common/task_handler.h"
#include "transport/tpkt_server.h"
#include "bench/transport/epoll_peer.h"
#include "tests/support/net.h"

using namespace fsrv;
using fsrv::test::FreePort;
using Clock = std::chrono::steady_clock;

namespace {

// Exits the process on a refused connect, so callers get a usable descriptor without checking.
int ConnectTo(int port, bool nonBlocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // Set only after connect has returned: on a non-blocking socket connect would report an
  // unfinished handshake as an error, and the check above would exit.
  if (nonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Resident memory of this process. The second field of statm counts pages, so with 4096-byte pages
// 2500 pages give 2500 * 4 = 10000 KiB. An unreadable file gives 0.
long RssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// ---- the limit: a single-threaded epoll echo of TPKT records ----

class EpollEcho {
 public:
  // The record comes back unchanged, header included, so 12 bytes in are 12 bytes out.
  EpollEcho()
      : peer_([](const uint8_t* record, size_t length, std::vector<uint8_t>& out) {
          out.insert(out.end(), record, record + length);
        }) {}
  int Port() const { return peer_.Port(); }

 private:
  bench::TEpollPeer peer_;
};

// ---- the server as it will run: transport callback -> task -> worker -> send ----
// As the voice link does: a record that comes while the worker is idle is
// answered at once on the transport thread; others queue behind the worker.

class TaskEcho {
 public:
  explicit TaskEcho(int port)
      : worker_(false, -1, [this](TTask& t, bool& stop) {
          if (t.Kind == tkStop) {
            stop = true;
            return;
          }
          {
            std::lock_guard<std::mutex> turn(turn_);
            Answer(t);
          }
          queued_.fetch_sub(1);
        }) {
    server_.SetOnReceive([this](TTPKTServer& s, int32_t client, const uint8_t* data, int32_t length) {
      TaskPtr task = MakeTask(tkKernelRecord, &s, client, data, static_cast<size_t>(length));
      {
        std::unique_lock<std::mutex> turn(turn_, std::try_to_lock);
        if (turn && queued_.load() == 0) return Answer(*task);
      }
      queued_.fetch_add(1);
      worker_.PostTask(std::move(task));
    });
    server_.SetParams("127.0.0.1");
    server_.SetPort(port);
    server_.SetActive(true);
  }
  ~TaskEcho() {
    server_.SetActive(false);
    worker_.Stop();
  }

 private:
  static void Answer(const TTask& t) { t.Point->SendToClient(t.Client, t.Data.data(), t.Length()); }
  std::mutex turn_;
  std::atomic<size_t> queued_{0};
  TTaskHandler worker_;
  TTPKTServer server_;
};

// Rate and latencies cover only round trips that end after the warm-up.
struct LoadResult {
  double perSecond;
  double p50us, p99us;
};

// `kernels` connections, one 8-byte record each in flight, for `seconds`.
LoadResult RunLoad(int port, int kernels, double seconds) {
  const int ep = ::epoll_create1(0);
  std::vector<int> fds;
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(kernels));
  std::vector<int> got(static_cast<size_t>(kernels), 0);
  // The header's last two bytes hold the record length, high byte first and header included: 4 + 8
  // = 12.
  const uint8_t frame[12] = {3, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < kernels; ++i) {
    const int fd = ConnectTo(port, true);
    fds.push_back(fd);
    epoll_event e{};
    e.events = EPOLLIN;
    // The event carries the index, not the descriptor, so fds, sentAt and got are reached without
    // a search.
    e.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }
  std::vector<uint32_t> latencies;
  // Room for 1,048,576 samples up front keeps reallocation out of the measured loop until that
  // many are stored.
  latencies.reserve(1 << 20);
  const auto start = Clock::now();
  const auto warm = start + std::chrono::milliseconds(300);
  const auto end = warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // One frame per connection starts the exchange. Later frames go out only when an answer is
  // complete, which keeps exactly one in flight on each.
  for (int i = 0; i < kernels; ++i) {
    sentAt[size_t(i)] = Clock::now();
    ::write(fds[size_t(i)], frame, sizeof frame);
  }
  size_t trips = 0;
  std::vector<epoll_event> events(512);
  uint8_t buf[4096];
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    // The 100 ms timeout brings the loop back to its clock check even when no answers arrive.
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      const size_t i = events[k].data.u32;
      const ssize_t r = ::read(fds[i], buf, sizeof buf);
      // The socket was reported ready, so end of stream or an error counts as a lost connection
      // and ends the whole run, not just this client.
      if (r <= 0) {
        std::fprintf(stderr, "connection %zu lost\n", i);
        std::exit(1);
      }
      // TCP may split an answer, say into 5 and 7 bytes; the count is carried across reads and a
      // trip is complete only at 12.
      got[i] += static_cast<int>(r);
      while (got[i] >= 12) {
        got[i] -= 12;
        const auto t = Clock::now();
        if (t >= warm) {
          ++trips;
          // Stored in tenths of a microsecond to fit 32 bits: 25,340 ns becomes 253, which pct
          // later turns into 25.3 us.
          latencies.push_back(static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(t - sentAt[i]).count() / 100));
        }
        // The arrival time of this answer doubles as the send time of the next frame.
        sentAt[i] = t;
        ::write(fds[i], frame, sizeof frame);
      }
    }
  }
  for (int fd : fds) ::close(fd);
  ::close(ep);
  std::sort(latencies.begin(), latencies.end());
  // Needs the sorted list. Five samples at p = 0.50 give index 2, the middle one; min keeps the
  // index inside the list, and no samples give 0.
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))] / 10.0;
  };
  return {trips / seconds, pct(0.50), pct(0.99)};
}

// ---- idle connections: a child process holds the client ends ----

struct IdleClients {
  // The parent's ends of the two pipes: toChild carries the port and later the signal to leave,
  // fromChild the word that all connections are open.
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;
};

// Returns in the parent at once; the child opens nothing until the port arrives, so the caller can
// start its server and take a memory reading first.
IdleClients ForkIdleClients(int count) {
  int down[2], up[2];
  if (::pipe(down) || ::pipe(up)) std::exit(1);
  IdleClients c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    int port = 0;
    // If the parent ends without sending a port, the read meets end of file, because the child has
    // closed its own copy of the write end.
    if (::read(down[0], &port, sizeof port) != sizeof port) ::_exit(1);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(ConnectTo(port, false));
    char b = 1;
    ::write(up[1], &b, 1);
    ::read(down[0], &b, 1);  // until told to leave
    for (int fd : fds) ::close(fd);
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  c.toChild = down[1];
  c.fromChild = up[0];
  return c;
}

// Lifts the soft descriptor limit to the hard one. Called before the fork, so the child inherits
// it and both sides can hold their ends of the connections.
void RaiseFileLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

// Polls every 5 ms and gives up silently after 60 seconds; a shortfall in accepted connections
// shows in the printed count.
void WaitFor(const std::atomic<int>& value, int target) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (value.load() != target && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 10000;
  std::vector<int> counts;
  // strtol stops at the comma and the loop steps over it, so "1,16,256" yields three runs in that
  // order.
  for (const char* p = argc > 3 ? argv[3] : "1,16,256"; *p;) {
    char* next = nullptr;
    counts.push_back(static_cast<int>(std::strtol(p, &next, 10)));
    p = *next == ',' ? next + 1 : next;
  }
  const std::string which = argc > 4 ? argv[4] : "both";
  // Any word other than "ours" or "echo" runs both servers.
  const bool runEcho = which != "ours", runOurs = which != "echo";
  RaiseFileLimit();
  // Forked before any thread exists.
  IdleClients clients = ForkIdleClients(idle);

  {
    // Declared before the server, so they outlive the callbacks that count into them.
    std::atomic<int> connected{0}, disconnected{0};
    TTPKTServer server;
    server.SetOnConnect([&](TTPKTServer&, int32_t, const std::string&, int32_t) { ++connected; });
    server.SetOnDisconnect([&](TTPKTServer&, int32_t, const std::string&, int32_t) { ++disconnected; });
    server.SetParams("127.0.0.1");
    server.SetPort(FreePort());
    server.SetActive(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = RssKiB();
    // Sending the port releases the child, so the baseline has to be read before this.
    const int port = server.Port();
    ::write(clients.toChild, &port, sizeof port);
    // The child's byte says its connects have returned, but the server's callbacks may still be
    // behind, hence the wait on the counter as well.
    char b;
    ::read(clients.fromChild, &b, 1);
    WaitFor(connected, idle);
    const long during = RssKiB();
    ::write(clients.toChild, "x", 1);
    WaitFor(disconnected, idle);
    const long after = RssKiB();
    ::waitpid(clients.pid, nullptr, 0);
    std::printf("Idle connections: %d accepted of %d\n", connected.load(), idle);
    std::printf("  RSS before %ld KiB, with them %ld KiB, after they left %ld KiB\n", before, during, after);
    // Growth of 20,000 KiB over 10,000 connections prints as 2.00 KiB.
    std::printf("  per connection: %.2f KiB\n\n", double(during - before) / idle);
  }

  std::printf("%-8s %-12s %14s %10s %10s\n", "kernels", "server", "round trips/s", "p50 us", "p99 us");
  for (int kernels : counts) {
    LoadResult limit{}, ours{};
    // Each server lives only inside its own block, so the two are never up together and do not
    // compete for the processor.
    if (runEcho) {
      EpollEcho echo;
      limit = RunLoad(echo.Port(), kernels, seconds);
      std::printf("%-8d %-12s %14.0f %10.1f %10.1f\n", kernels, "epoll echo", limit.perSecond, limit.p50us,
                  limit.p99us);
    }
    if (runOurs) {
      const int port = FreePort();
      TaskEcho echo(port);
      ours = RunLoad(port, kernels, seconds);
      std::printf("%-8d %-12s %14.0f %10.1f %10.1f", kernels, "TTPKTServer", ours.perSecond, ours.p50us, ours.p99us);
      // Printed only when the echo server ran for the same kernel count; otherwise limit is still
      // zero.
      if (runEcho) std::printf("   %.0f%% of the limit", 100.0 * ours.perSecond / limit.perSecond);
      std::printf("\n");
    }
  }
  return 0;
}
