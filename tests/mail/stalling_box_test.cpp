// A mailbox whose POP3 server answers every command late: its checks are
// spaced by their period from their end, and a stop does not wait for one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/gateway_result.h"
#include "log/log.h"
#include "mail/mail_box.h"
#include "mail/mail_gateway.h"
#include "store/file_manager.h"
#include "tests/support/net.h"
#include "tests/support/temp_dir.h"

namespace fsrv {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A POP3 server on loopback with an empty mailbox that waits `delay` before
// each answer (the greeting too), one connection at a time.
class TSlowPop3 {
 public:
  explicit TSlowPop3(std::chrono::milliseconds delay) : delay_(delay), fd_(test::ListenLoopback(port_, 8)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~TSlowPop3() {
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  TSlowPop3(const TSlowPop3&) = delete;
  TSlowPop3& operator=(const TSlowPop3&) = delete;

  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }
  void SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> g(lock_);
    delay_ = delay;
  }

 private:
  bool Done() {
    std::lock_guard<std::mutex> g(lock_);
    return done_;
  }
  // False when the server ends while waiting; a new delay counts at once.
  bool Wait() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> g(lock_);
    while (std::chrono::steady_clock::now() - start < delay_)
      if (wake_.wait_for(g, 20ms, [this] { return done_; })) return false;
    return true;
  }
  void Serve() {
    while (!Done()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      Talk(c);
      ::close(c);
    }
  }
  void Talk(int c) {
    const auto send = [&](const std::string& s) { return Wait() && ::send(c, s.data(), s.size(), MSG_NOSIGNAL) > 0; };
    if (!send("+OK slow\r\n")) return;
    std::string in;
    while (!Done()) {
      const size_t end = in.find("\r\n");
      if (end == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      const std::string cmd = in.substr(0, std::min<size_t>(4, end));
      in.erase(0, end + 2);
      if (cmd == "CAPA") {
        if (!send("+OK\r\nUSER\r\n.\r\n")) return;
      } else if (cmd == "STAT") {
        if (!send("+OK 0 0\r\n")) return;
      } else if (cmd == "QUIT") {
        send("+OK bye\r\n");
        return;
      } else if (!send("+OK\r\n")) {
        return;
      }
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::chrono::milliseconds delay_;
  int port_ = 0;
  int fd_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class TNoKernels : public TKernelAnnouncer {
 public:
  bool SendTo(int32_t, const std::string&) override { return false; }
  bool SendToAll(const std::string&) override { return false; }
  size_t KernelCount() const override { return 0; }
  void Later(std::function<void()>) override {}
};

class StallingMailBox : public ::testing::Test {
 protected:
  void SetUp() override { LogOpenAt(dir_.Slash(), "FileServer.bin", ""); }
  void TearDown() override {
    boxes_.reset();
    files_.reset();
    LogClose();
  }
  // One POP3 mailbox "slow" on `port`, checked every second.
  void MakeBox(int port) {
    const std::string config = dir_.Slash() + "FileServer.ini";
    test::WriteFile(config, "[FILESERVER]\nRootDir=" + dir_.Slash() + "store\n[BoxAlias:slow]\nBoxType=pop3\n"
                            "BoxServerName=127.0.0.1\nBoxServerPort=" + std::to_string(port) +
                            "\nTLS=none\nUserName=box\nPassword=secret\nCheckTimeOut=1\n");
    files_ = std::make_unique<TFileManager>(config);
    boxes_ = std::make_unique<TMailBoxList>(config, *files_, dir_.Slash());
  }
  TMailBox& Box() { return *boxes_->FindBox("slow"); }

  TempDir dir_;
  std::unique_ptr<TFileManager> files_;
  std::unique_ptr<TMailBoxList> boxes_;
  const TMailBox::TAnnounce none_ = [](const TMailBox&, const TMailInfo&) {};
};

// Six answers of 400 ms each make a check of over two seconds, twice its
// period: the pass right after it must not start the next one.
TEST_F(StallingMailBox, ThePeriodCountsFromTheEndOfACheck) {
  TSlowPop3 server(400ms);
  MakeBox(server.Port());
  std::this_thread::sleep_for(1100ms);
  boxes_->TimerPass(none_);
  ASSERT_EQ(server.Connections(), 1);
  ASSERT_EQ(Box().Stats().checks, 1u);
  EXPECT_EQ(Box().Stats().lastResult, grOk);

  boxes_->TimerPass(none_);
  EXPECT_EQ(Box().Stats().checks, 1u) << "a slow check was due again at once";

  std::this_thread::sleep_for(1100ms);
  boxes_->TimerPass(none_);
  EXPECT_EQ(Box().Stats().checks, 2u);
  EXPECT_EQ(server.Connections(), 2);
}

// A server that never answers in time: the gateway's stop ends the check
// under way instead of waiting out the time-outs (15 s to connect, 60 s per
// command), and the next start checks again.
TEST_F(StallingMailBox, AStopEndsTheCheckUnderWayAndAStartResumes) {
  TSlowPop3 server(10min);
  MakeBox(server.Port());
  TMailGateway gateway(TMailLists{nullptr, boxes_.get()});
  TNoKernels kernels;
  gateway.Start(kernels);
  std::this_thread::sleep_for(1100ms);

  auto idle = std::async(std::launch::async, [&] { gateway.Idle(); });
  ASSERT_TRUE(test::WaitUntil([&] { return server.Connections() == 1; }));
  std::this_thread::sleep_for(200ms);  // inside the wait for the greeting
  ASSERT_EQ(idle.wait_for(0s), std::future_status::timeout);
  const auto stopped = std::chrono::steady_clock::now();
  gateway.Stop();
  ASSERT_EQ(idle.wait_for(10s), std::future_status::ready) << "the stop waits for the stalled check";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
  idle.get();
  EXPECT_EQ(Box().Stats().checks, 1u);
  EXPECT_EQ(Box().Stats().lastResult, grCheckFailed);

  // Stopped, a check fails at once without connecting.
  std::vector<std::string> names;
  EXPECT_EQ(Box().CheckNewMail(names), grCheckFailed);
  EXPECT_EQ(server.Connections(), 1);

  server.SetDelay(0ms);
  gateway.Start(kernels);
  EXPECT_EQ(Box().CheckNewMail(names), grOk);
  EXPECT_EQ(server.Connections(), 2);
  gateway.Stop();
}

}  // namespace
}  // namespace fsrv
