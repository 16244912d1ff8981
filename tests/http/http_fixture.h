// The HTTP gateway over real sockets: a kernel link on 127.0.0.1 with the
// gateway lists built from a configuration in a temporary folder, kernels
// as TPKT clients, HTTP callers as raw sockets or curl, and the log in a
// temporary folder that tests read lines from.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/keyvalue.h"
#include "http/http_gateway.h"
#include "http/http_agent_lists.h"
#include "kernel/kernel_connection_manager.h"
#include "log/log.h"
#include "store/file_manager.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/log_file.h"
#include "tools/kernclient/kern_client.h"

namespace fsrv::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

inline const TempDir& HttpLogFolder() {
  static const TempDir* dir = [] {
    auto* d = new TempDir();
    LogOpenAt(d->Slash(), "http_test", "");
    return d;
  }();
  return *dir;
}

// Every log line (time stamps removed) of every file, tagged ones included.
inline Lines LogLines() {
  Lines out;
  for (auto& e : fs::recursive_directory_iterator(HttpLogFolder().Path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string l;
    while (std::getline(in, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      l = InCodePage(l);
      out.push_back(l.size() >= 13 ? l.substr(13) : l);
    }
  }
  return out;
}
inline bool Logged(const std::string& text) {
  for (const auto& l : LogLines())
    if (l == text) return true;
  return false;
}
inline bool WaitLogged(const std::string& text) { return WaitUntil([&] { return Logged(text); }); }

// A plain TCP caller that writes raw bytes and reads what comes back; it
// calls `host` (IPv4) from `source` when given (any 127.x.y.z is local).
class RawHttp {
 public:
  explicit RawHttp(int port, const char* host = "127.0.0.1", const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &s.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawHttp() { Close(); }
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;
  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Reads until one whole response (headers and Content-Length body) is in,
  // the peer closes or time runs out; returns it and keeps what follows.
  std::string Response(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t head = in_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        const size_t cl = Lower(in_.substr(0, head)).find("content-length:");
        if (cl != std::string::npos) length = std::stoul(in_.substr(cl + 15));
        if (in_.size() >= head + 4 + length) {
          std::string r = in_.substr(0, head + 4 + length);
          in_.erase(0, r.size());
          return r;
        }
      }
      if (closed_ || std::chrono::steady_clock::now() > end) {
        std::string r = in_;
        in_.clear();
        return r;
      }
      Fill(50ms);
    }
  }
  // Whether the server closes the connection within `limit`.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < end) Fill(50ms);
    return closed_;
  }
  static std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

 private:
  void Fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
      closed_ = true;
    else
      in_.append(buf, static_cast<size_t>(n));
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

inline int StatusOf(const std::string& response) {
  return response.size() > 12 && response.compare(0, 5, "HTTP/") == 0 ? std::stoi(response.substr(9, 3)) : 0;
}
inline std::string BodyOf(const std::string& response) {
  const size_t h = response.find("\r\n\r\n");
  return h == std::string::npos ? std::string() : response.substr(h + 4);
}

// Runs curl to the end; its output is the body (with -w, the status too).
inline std::string Curl(const std::vector<std::string>& args, int* exitCode = nullptr) {
  ChildProcess p("/usr/bin/curl", args);
  const int st = p.Wait(30s);
  if (exitCode) *exitCode = st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return p.Output();
}

// Number of threads in this process. One thread is started and joined first:
// ThreadSanitizer's runtime starts a helper thread of its own with the
// process's first thread, and that one is not the code's to stop.
inline int ThreadCount() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  std::ifstream in("/proc/self/status");
  std::string l;
  while (std::getline(in, l))
    if (l.rfind("Threads:", 0) == 0) return std::stoi(l.substr(8));
  return -1;
}

// A test CA (ca.pem), a server certificate for 127.0.0.1 signed by it
// (server.pem) with its key locked by the password "s3cret" (server.key) and
// the same key unlocked (server-open.key), all in `dir`.
inline bool MakeCertificates(const std::string& d) {
  WriteFile(d + "san.cnf", "subjectAltName=IP:127.0.0.1\n");
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2",
       "-subj", "/CN=Test CA"},
      {"req", "-newkey", "rsa:2048", "-passout", "pass:s3cret", "-keyout", d + "server.key", "-out", d + "server.csr",
       "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key", "-CAcreateserial", "-out",
       d + "server.pem", "-days", "2", "-extfile", d + "san.cnf"},
      {"pkey", "-in", d + "server.key", "-passin", "pass:s3cret", "-out", d + "server-open.key"},
  };
  for (const auto& args : steps) {
    ChildProcess p("/usr/bin/openssl", args);
    if (p.Wait(60s) != 0) {
      ADD_FAILURE() << p.Output();
      return false;
    }
  }
  return true;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpLogFolder();
    kernPort_ = FreePort();
  }
  void TearDown() override { Stop(); }

  // Starts store, client list, server list and kernel link in the shell's
  // order. `sections` holds the gateway sections of the configuration.
  void Start(const std::string& sections, bool link = true) {
    config_ = dir_.Slash() + "FileServer.ini";
    WriteFile(config_, "[FILESERVER]\r\nRootDir=" + dir_.Slash() + "store\r\n[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" +
                           std::to_string(kernPort_) + "\r\n[DLL]\r\n" + sections);
    files_ = std::make_unique<TFileManager>(config_);
    clients_ = std::make_unique<THTTPClientAgentList>(config_, *files_);
    servers_ = std::make_unique<THTTPServerAgentList>(config_, *files_);
    gateway_ = std::make_unique<THTTPGateway>(servers_.get(), clients_.get());
    manager_ = std::make_unique<TCpuManager>(config_, *files_, std::vector<TGateway*>{gateway_.get()});
    if (link) manager_->SetStarted(true);
  }
  // The shell's shutdown order: kernel link, then the lists.
  void Stop() {
    kernels_.clear();
    manager_.reset();
    servers_.reset();
    clients_.reset();
    files_.reset();
  }

  TKernClient& Kernel() {
    const size_t before = manager_->KernelCount();
    kernels_.push_back(std::make_unique<TKernClient>("127.0.0.1", kernPort_));
    EXPECT_TRUE(WaitUntil([&] { return manager_->KernelCount() == before + 1; }));
    return *kernels_.back();
  }

  static Bytes Record(uint8_t code, const Lines& keys) {
    Bytes b{0x84, code};
    for (const auto& k : keys) {
      b.insert(b.end(), k.begin(), k.end());
      b.push_back(0);
    }
    return b;
  }
  static Lines Keys(const Bytes& record) {
    return record.size() < 2 ? Lines{} : UnpackTexts(record.data() + 2, int64_t(record.size()) - 2);
  }
  static std::string Value(const Lines& keys, const std::string& name) { return TKeyValueList(keys).Value(name); }
  // The next HTTP record with the code, its keys; fails the test after `limit`.
  static Lines Expect(TKernClient& k, uint8_t code, std::chrono::milliseconds limit = 10s) {
    auto got = k.WaitFor([&](const Bytes& b) { return b.size() >= 2 && b[0] == 0x84 && b[1] == code; }, limit);
    EXPECT_TRUE(got) << "no HTTP record " << int(code);
    return got ? Keys(*got) : Lines{};
  }
  static Lines Command(TKernClient& k, uint8_t code, const Lines& keys) {
    k.Send(Record(code, keys));
    return Expect(k, code);
  }

  // The stored exchange whose FSID line is `fsid`.
  std::string StoreFile(const std::string& fsid) const {
    if (!fs::exists(dir_.Path() / "store")) return {};
    for (auto& e : fs::recursive_directory_iterator(dir_.Path() / "store"))
      if (e.path().extension() == ".http") {
        std::string text = ReadFile(e.path().string());
        if (text.find("\r\nFSID=" + fsid + "\r\n") != std::string::npos) return text;
      }
    return {};
  }
  size_t StoredCount() const {
    size_t n = 0;
    if (!fs::exists(dir_.Path() / "store")) return 0;
    for (auto& e : fs::recursive_directory_iterator(dir_.Path() / "store"))
      if (e.path().extension() == ".http") ++n;
    return n;
  }

  TempDir dir_;
  int kernPort_ = 0;
  std::string config_;
  std::unique_ptr<TFileManager> files_;
  std::unique_ptr<THTTPClientAgentList> clients_;
  std::unique_ptr<THTTPServerAgentList> servers_;
  std::unique_ptr<THTTPGateway> gateway_;
  std::unique_ptr<TCpuManager> manager_;
  std::vector<std::unique_ptr<TKernClient>> kernels_;
};

}  // namespace fsrv::test
