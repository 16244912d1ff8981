// HTTP gateway benchmarks, each next to a reference in the same run:
//   server  wrk against a server agent whose requests a kernel accepts at once,
//           against a minimal Beast server that answers at once, and against
//           nginx as a reverse proxy (one process, keep-alive upstream) in
//           front of that minimal server
//   held    1,000 requests held at once: memory per held request, time to
//           answer them all when the kernel accepts
//   client  a client agent's requests/s against a local nginx, and curl's
//           own loop over the same URL
// Usage: http_bench [server|held|client|all] [seconds=10] [blocking-peer]
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_gateway.h"
#include "http/http_agent_lists.h"
#include "kernel/kernel_connection_manager.h"
#include "platform/transport/tpkt_format.h"
#include "store/file_manager.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tools/kernclient/kern_client.h"

namespace fsrv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

// Reads this process's resident memory in KiB from its status file. "VmRSS:" is six characters, so
// the number is parsed from there; stol skips the blanks before it and stops at the unit. Returns
// 0 when the line is not found.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string l;
  while (std::getline(in, l))
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  return 0;
}

// Runs a program to its end, for at most 600 seconds, and hands back its output. The exit status
// is not passed on, so callers judge success by what the text holds.
std::string Run(const std::string& program, const std::vector<std::string>& args) {
  test::ChildProcess p(program, args);
  p.Wait(600s);
  return p.Output();
}

// wrk's requests/s and 99th percentile latency.
void Wrk(const char* name, int port, int seconds) {
  // The 64 connections set the load that the callers size their limits and upstream pool by.
  // Without --latency wrk prints no percentile table, and the p99 pattern below would find
  // nothing.
  const std::string out = Run("/usr/bin/wrk", {"-t2", "-c64", "-d" + std::to_string(seconds) + "s", "--latency",
                                               "http://127.0.0.1:" + std::to_string(port) + "/?Msg=hi"});
  std::smatch rps, p99;
  // From "Requests/sec:  51234.56" the group keeps "51234.56"; from "99%    3.42ms" the next
  // pattern keeps "3.42ms", unit included. A figure that is not found prints as "?".
  std::regex_search(out, rps, std::regex("Requests/sec:\\s+([0-9.]+)"));
  std::regex_search(out, p99, std::regex("99%\\s+([0-9.]+[a-z]+)"));
  std::printf("%-34s %10s req/s   p99 %s\n", name, rps.size() > 1 ? rps[1].str().c_str() : "?",
              p99.size() > 1 ? p99[1].str().c_str() : "?");
  if (rps.size() < 2) std::cout << out;
}

// The reference: one I/O thread answering every request at once.
class MinimalServer {
 public:
  // Port 0 lets the system pick a free port, which Port() reads back. The first accept has to be
  // queued before the thread starts, because run() returns at once when the context has no work.
  MinimalServer() : acceptor_(ioc_, {net::ip::address_v4::loopback(), 0}) {
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~MinimalServer() {
    // stop() makes run() return even with connections still open. The join must come before the
    // members go, since the thread works on ioc_ until then.
    ioc_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  // One connection, kept alive only by the shared pointer in the handler of its pending read or
  // write. When a handler returns without starting another operation, the last reference goes and
  // the socket closes. Operations never overlap on a connection, so its members need no lock.
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    void Read() {
      // The request starts empty for each round, while buf is kept: a read may already have taken
      // in bytes of the next request.
      req = {};
      bhttp::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->res = {};
        self->res.result(200);
        self->res.version(self->req.version());
        self->res.set(bhttp::field::content_type, "text/plain");
        self->res.body() = "ok";
        self->res.keep_alive(self->req.keep_alive());
        // Sets Content-Length from the body, 2 for "ok", so that the client can tell where the
        // answer ends on a connection that stays open.
        self->res.prepare_payload();
        // The write refers to res until it completes, which is why the response is a member and
        // not a local.
        bhttp::async_write(self->stream, self->res, [self](beast::error_code e, size_t) {
          if (!e && self->res.keep_alive()) self->Read();
        });
      });
    }
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    bhttp::response<bhttp::string_body> res;
  };
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Conn>(std::move(s))->Read();
      // Queued again after a failed accept too, so one error does not end the listening, and run()
      // always has work until stop().
      Accept();
    });
  }
  net::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A kernel that accepts every announced request (when allowed) and counts
// the client agents' results.
class AcceptingKernel {
 public:
  explicit AcceptingKernel(int port) : k_("127.0.0.1", port) {
    thread_ = std::thread([this] { Run(); });
  }
  ~AcceptingKernel() {
    stop_ = true;
    thread_.join();
  }
  // Read by the kernel's thread on each pass. While it is false, announcements are still counted
  // and kept, and the first pass that sees it true answers them all.
  std::atomic<bool> accept{true};
  std::atomic<long> announced{0}, results{0};
  TKernClient& Client() { return k_; }

 private:
  void Run() {
    std::vector<std::vector<uint8_t>> waiting;
    while (!stop_) {
      // The short wait lets the loop notice stop_ and accept when nothing arrives. A change of
      // accept may therefore take up to 20 ms to show, and that is part of the time HeldBench
      // prints.
      auto r = k_.Next(20ms);
      if (r && r->size() >= 2 && (*r)[0] == 0x84 && (*r)[1] == 4) {
        ++announced;
        waiting.push_back(std::move(*r));
      } else if (r && r->size() >= 2 && (*r)[0] == 0x84 && (*r)[1] == 2) {
        ++results;
      }
      if (!accept) continue;
      for (auto& rec : waiting) {
        // The texts start after the two leading bytes. The UIDL taken from them goes back in the
        // answer, which ties it to its request: for UIDL 7 the answer is 0x84, 5, "UIDL=7", a zero
        // byte, "Msg=ok" and a zero byte, 16 bytes in all.
        const auto keys = UnpackTexts(rec.data() + 2, int64_t(rec.size()) - 2);
        const std::string uidl = TKeyValueList(keys).Value("UIDL");
        std::vector<uint8_t> a{0x84, 5};
        for (const std::string& kv : {"UIDL=" + uidl, std::string("Msg=ok")}) {
          a.insert(a.end(), kv.begin(), kv.end());
          a.push_back(0);
        }
        k_.Send(a);
      }
      waiting.clear();
    }
  }
  TKernClient k_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The server bench's kernel: a real kernel is another machine, so its side
// of the link should cost this one as little as it can. One thread reads
// whatever has arrived and answers every announcement in it with one send.
class BatchKernel {
 public:
  explicit BatchKernel(int port) : fd_(Connect(port)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~BatchKernel() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  static int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("kernel connect");
    // Without this, a small batch of answers could be held back until earlier data is
    // acknowledged, and that delay would count against the server.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  // Takes one record without its header and appends the framed answer to out_; nothing is sent
  // here. Records other than announcements leave out_ as it was.
  void Answer(const uint8_t* rec, size_t len) {
    if (len < 2 || rec[0] != 0x84 || rec[1] != 4) return;
    const std::string uidl = TKeyValueList(UnpackTexts(rec + 2, int64_t(len) - 2)).Value("UIDL");
    std::vector<uint8_t> a{0x84, 5};
    for (const std::string& kv : {"UIDL=" + uidl, std::string("Msg=ok")}) {
      a.insert(a.end(), kv.begin(), kv.end());
      a.push_back(0);
    }
    // Room for the header is made first and the address taken after the resize, which may move the
    // buffer. The offset is needed because answers to earlier records of the same read may already
    // stand before this one.
    const size_t at = out_.size();
    out_.resize(at + tpkt::kHeaderSize);
    tpkt::EncodeHeader(out_.data() + at, a.size());
    out_.insert(out_.end(), a.begin(), a.end());
  }

  void Run() {
    // Bytes received but not yet handled; they outlive a pass because a read can end in the middle
    // of a record.
    std::vector<uint8_t> in;
    std::vector<uint8_t> buf(64 * 1024);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0) return;
        continue;
      }
      in.insert(in.end(), buf.begin(), buf.begin() + n);
      size_t off = 0;
      // Handles each complete record and keeps the rest. If records of 30 and 50 bytes and the
      // first 10 bytes of a longer one are in, off goes from 0 to 30 to 80, and the erase leaves
      // those 10 bytes at the front for the next read.
      while (in.size() - off >= tpkt::kHeaderSize) {
        const size_t total = tpkt::DecodeHeader(in.data() + off);
        // A total of zero would never move off forward, so the thread ends here instead of
        // looping.
        if (total == 0) return;
        if (in.size() - off < total) break;
        Answer(in.data() + off + tpkt::kHeaderSize, total - tpkt::kHeaderSize);
        off += total;
      }
      in.erase(in.begin(), in.begin() + long(off));
      // A send may take only part of the batch, so it goes on from where the last one stopped.
      // MSG_NOSIGNAL turns a closed link into an error return; otherwise SIGPIPE would end the
      // whole benchmark.
      for (size_t sent = 0; sent < out_.size();) {
        const ssize_t w = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += size_t(w);
      }
      out_.clear();
    }
  }

  const int fd_;
  std::vector<uint8_t> out_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A complete server in this process, with its configuration and store in a temporary folder. The
// parts are built in order of need: the file manager, the two agent lists, the gateway that points
// at both lists, then the manager that points at the gateway. The configuration must be on disk
// before the first of them reads it.
struct Gateway {
  explicit Gateway(const std::string& sections) {
    kernPort = test::FreePort();
    config = dir.Slash() + "FileServer.ini";
    test::WriteFile(config, "[FILESERVER]\r\nRootDir=" + dir.Slash() + "store\r\n[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\n"
                            "Port=" + std::to_string(kernPort) + "\r\n[DLL]\r\n" + sections);
    files = std::make_unique<TFileManager>(config);
    clients = std::make_unique<THTTPClientAgentList>(config, *files);
    servers = std::make_unique<THTTPServerAgentList>(config, *files);
    gateway = std::make_unique<THTTPGateway>(servers.get(), clients.get());
    manager = std::make_unique<TCpuManager>(config, *files, std::vector<TGateway*>{gateway.get()});
    manager->SetStarted(true);
  }
  ~Gateway() {
    // The manager goes first because it holds a plain pointer to the gateway, which in turn points
    // at the lists. The folder is declared first and so is destroyed last, after everything that
    // uses it.
    manager.reset();
    servers.reset();
    clients.reset();
  }
  test::TempDir dir;
  int kernPort = 0;
  std::string config;
  std::unique_ptr<TFileManager> files;
  std::unique_ptr<THTTPClientAgentList> clients;
  std::unique_ptr<THTTPServerAgentList> servers;
  std::unique_ptr<THTTPGateway> gateway;
  std::unique_ptr<TCpuManager> manager;
};

// Every caller here comes from 127.0.0.1: no per-caller limit.
std::string ServerSection(int port, int maxConnection) {
  return "[HTTPServerAlias:bench]\r\nPort=" + std::to_string(port) + "\r\nMaxConnection=" +
         std::to_string(maxConnection) + "\r\nMaxConnectionPerHost=0\r\nProcessTimeOut=0\r\n"
         "Request.1=Msg=%Msg%\r\nRequest.2=DoNotSave=1\r\n";
}

// Declared ahead of its definition because Nginx uses it to find out when its port is open.
int Connect(int port);

// The nginx from the system's package, unprivileged, one process (no master),
// serving until destroyed; `http` is the body of its http block.
class Nginx {
 public:
  // The folder name must end in a slash, since file names are appended to it directly. All
  // temporary paths are set to it because an unprivileged process may be unable to write to the
  // built-in ones. The high keepalive_requests keeps nginx from closing connections during a run.
  Nginx(const std::string& dir, int port, const std::string& http) : port_(port) {
    test::WriteFile(dir + "nginx.conf",
                    "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "nginx.pid;\nerror_log " +
                        dir + "error.log;\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
                        " client_body_temp_path " + dir + "b;\n proxy_temp_path " + dir + "p;\n fastcgi_temp_path " +
                        dir + "f;\n uwsgi_temp_path " + dir + "u;\n scgi_temp_path " + dir + "s;\n"
                        " keepalive_requests 1000000;\n" + http + "}\n");
    proc_.emplace("/usr/sbin/nginx", std::vector<std::string>{"-p", dir, "-e", dir + "error.log", "-c", dir + "nginx.conf"});
    // The process exists before its port does, so the constructor tries to connect until one
    // attempt succeeds.
    test::WaitUntil([&] {
      int fd = Connect(port_);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    });
  }
  ~Nginx() {
    // SIGQUIT asks nginx for a graceful shutdown, which lets requests in progress finish.
    proc_->Signal(SIGQUIT);
    proc_->Wait(10s);
  }
  // "nginx 1.22.1" from `nginx -v`.
  static std::string Version() {
    std::smatch m;
    const std::string out = Run("/usr/sbin/nginx", {"-v"});
    return std::regex_search(out, m, std::regex("nginx/([0-9.]+)")) ? "nginx " + m[1].str() : "nginx";
  }

 private:
  int port_;
  std::optional<test::ChildProcess> proc_;
};

// `blockingPeer`: the kernel that reads record by record and answers each
// with its own send, as the held and client benches' kernel does.
void ServerBench(int seconds, bool blockingPeer) {
  const int port = test::FreePort();
  Gateway g(ServerSection(port, 200));
  // Exactly one of the two is filled. Both are declared after the gateway, so the kernel's thread
  // is joined before the server is taken down.
  std::optional<AcceptingKernel> blocking;
  std::optional<BatchKernel> batch;
  if (blockingPeer)
    blocking.emplace(g.kernPort);
  else
    batch.emplace(g.kernPort);
  // Load starts only once the manager counts the kernel, as no request can be accepted before
  // that.
  test::WaitUntil([&] { return g.manager->KernelCount() == 1; });
  {
    // The references live in a scope of their own and are gone before the agent is measured. The
    // proxy is declared after its backend and so stops first.
    MinimalServer ref;
    Wrk("minimal Beast server", ref.Port(), seconds);
    // What a site would put in the agent's place: a proxy passing each
    // request over kept-alive connections to a backend that answers at once.
    test::TempDir dir;
    const int proxyPort = test::FreePort();
    // By default nginx speaks HTTP/1.0 to a backend and sends "Connection: close". Version 1.1 and
    // the emptied header are both needed for the upstream connections to be reused; 64 idle ones
    // match wrk's 64 clients.
    Nginx proxy(dir.Slash(), proxyPort,
                " upstream backend {\n  server 127.0.0.1:" + std::to_string(ref.Port()) +
                    ";\n  keepalive 64;\n }\n server {\n  listen 127.0.0.1:" + std::to_string(proxyPort) +
                    ";\n  location / {\n   proxy_pass http://backend;\n   proxy_http_version 1.1;\n"
                    "   proxy_set_header Connection \"\";\n  }\n }\n");
    Wrk((Nginx::Version() + " reverse proxy").c_str(), proxyPort, seconds);
  }
  Wrk("server agent, kernel accepts", port, seconds);
}

// Returns a connected blocking socket that the caller closes, or -1 when the connection fails, so
// that it can be used to poll for a port.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds the kernel's answers back, opens the requests, measures memory, then lets the kernel
// answer and times it. Server, kernel and callers share this process, so the memory figure
// includes the callers' and the kernel's own records, but not the system's socket buffers.
void HeldBench() {
  constexpr int kHeld = 1000;
  const int port = test::FreePort();
  Gateway g(ServerSection(port, kHeld));
  AcceptingKernel k(g.kernPort);
  k.accept = false;
  test::WaitUntil([&] { return g.manager->KernelCount() == 1; });
  // Warm up the allocator and the agent with one exchange.
  {
    k.accept = true;
    int fd = Connect(port);
    const std::string req = "GET /?Msg=warm HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    char buf[512];
    // Reads until the agent closes, which the request asked for, so the warm-up connection takes
    // none of the kHeld places afterwards.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    k.accept = false;
  }
  // Taken after the warm-up, so that memory allocated once at first use is not charged to the held
  // requests.
  const long before = RssKiB();
  std::vector<int> fds;
  for (int i = 0; i < kHeld; ++i) {
    int fd = Connect(port);
    const std::string req = "GET /?Msg=held" + std::to_string(i) + " HTTP/1.1\r\nHost: b\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    fds.push_back(fd);
  }
  // The warm-up was announced too, hence 1,001 announcements for 1,000 held requests. Both
  // conditions count: the agent must hold them all, and the kernel must have been told of each.
  if (!test::WaitUntil([&] { return g.servers->Holder().Count() == size_t(kHeld) && k.announced >= kHeld + 1; }, 60s))
    std::printf("only %zu held\n", g.servers->Holder().Count());
  const long after = RssKiB();
  std::printf("%d requests held: %ld KiB more resident, %.1f KiB per held request (%d threads in the process)\n",
              kHeld, after - before, double(after - before) / kHeld, [] {
                std::ifstream in("/proc/self/status");
                std::string l;
                while (std::getline(in, l))
                  if (l.rfind("Threads:", 0) == 0) return std::stoi(l.substr(8));
                return -1;
              }());
  const auto start = Clock::now();
  k.accept = true;
  int answered = 0;
  std::vector<bool> done(fds.size());
  char buf[1024];
  while (answered < kHeld && Clock::now() - start < 60s) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      pollfd p{fds[i], POLLIN, 0};
      // Neither call waits, so a slow answer does not delay the check of the others. The first
      // bytes of an answer count it, and done keeps later bytes from counting again; a connection
      // closed without an answer is not counted.
      if (::poll(&p, 1, 0) > 0 && ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        done[i] = true;
        ++answered;
      }
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("%d of %d held requests answered %.1f ms after the kernel began accepting\n", answered, kHeld, ms);
  for (int fd : fds) ::close(fd);
}

void ClientBench(int seconds) {
  test::TempDir dir;
  const std::string d = dir.Slash();
  const int port = test::FreePort();
  test::WriteFile(d + "nginx.conf",
                  "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "nginx.pid;\nerror_log " + d +
                      "error.log;\nevents { worker_connections 512; }\nhttp {\n access_log off;\n client_body_temp_path " +
                      d + "b;\n proxy_temp_path " + d + "p;\n fastcgi_temp_path " + d + "f;\n uwsgi_temp_path " + d +
                      "u;\n scgi_temp_path " + d + "s;\n keepalive_requests 1000000;\n server {\n  listen 127.0.0.1:" +
                      std::to_string(port) +
                      ";\n  location = /ok { default_type text/xml; return 200 '<answer><status>ok</status></answer>'; }\n"
                      " }\n}\n");
  test::ChildProcess nginx("/usr/sbin/nginx", {"-p", d, "-e", d + "error.log", "-c", d + "nginx.conf"});
  test::WaitUntil([&] {
    int fd = Connect(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ok";
  // The records sent below carry no URL, so the agent takes this default, the same one curl
  // fetches. The condition looks for the status element that nginx returns.
  Gateway g("[HTTPClientAlias:bench]\r\nDefaultURL=" + url +
            "\r\nDefaultMethod=GET\r\nResponse.ResponseCodeOK=200\r\nResponse.Condition.1.Value=xml.answer.status in "
            "(ok)\r\nResponse.Condition.1.Result=0->Error\r\n");
  AcceptingKernel k(g.kernPort);
  test::WaitUntil([&] { return g.manager->KernelCount() == 1; });
  // The work is a fixed number of requests, not a time: 10 seconds stand for 2,000 and 3 for 600.
  // Multiplying first matters, as 3 / 10 alone would be 0 in integers.
  const long n = 2000L * seconds / 10;
  // curl's own loop: one process, one connection, n requests.
  {
    std::string cfg;
    // Each URL needs an output line of its own, since curl pairs them in order and would print the
    // other bodies.
    for (long i = 0; i < n; ++i) cfg += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
    test::WriteFile(d + "curl.cfg", cfg);
    const auto start = Clock::now();
    Run("/usr/bin/curl", {"-s", "-K", d + "curl.cfg"});
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-34s %10.0f req/s\n", "curl loop (one connection)", n / s);
  }
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    std::vector<uint8_t> rec{0x84, 2};
    for (const std::string& kv : {std::string("Alias=bench"), std::string("DoNotSave=1")}) {
      rec.insert(rec.end(), kv.begin(), kv.end());
      rec.push_back(0);
    }
    k.Client().Send(rec);
  }
  // The rate is worked out from the results that came, so a run that reaches the time limit still
  // reports what it completed.
  test::WaitUntil([&] { return k.results >= n; }, 600s);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-34s %10.0f req/s (%ld results)\n", "client agent (send to result)", k.results / s, long(k.results));
  nginx.Signal(SIGQUIT);
  nginx.Wait(10s);
}

}  // namespace
}  // namespace fsrv

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  // Both ends of each held connection are in this process, so 1,000 of them need over 2,000
  // descriptors, more than the usual soft limit of 1024. The soft limit is raised to the hard one,
  // which needs no privilege.
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  // Read only as the third argument, so the seconds must be given before it.
  const bool blockingPeer = argc > 3 && std::string(argv[3]) == "blocking-peer";
  if (what == "server" || what == "all") fsrv::ServerBench(seconds, blockingPeer);
  if (what == "held" || what == "all") fsrv::HeldBench();
  if (what == "client" || what == "all") fsrv::ClientBench(seconds);
  return 0;
}
