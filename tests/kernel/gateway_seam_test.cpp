// The kernel link running gateways through the seam: records routed by their
// first byte, replies to the sending kernel, announcements to every kernel,
// work a gateway queues for its own worker, and the start and stop order.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "link_fixture.h"

namespace fsrv::test {
namespace {

// Echoes "<code> <sub> ok:<kernel>"; a record whose third byte is '!' throws,
// one whose third byte is 'a' is announced to every kernel instead, one whose
// third byte is 'l' queues work that replies later from the worker.
class EchoGateway : public TGateway {
 public:
  explicit EchoGateway(uint8_t code) : code_(code) {}

  uint8_t Code() const override { return code_; }
  const char* Name() const override { return "ECHO"; }
  std::optional<std::string> Handle(int32_t client, const uint8_t* data, size_t length) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      handler_ = std::this_thread::get_id();
    }
    const char what = length > 2 ? char(data[2]) : ' ';
    if (what == '!') throw std::runtime_error("hostile record");
    const std::string reply = std::string{char(code_), char(length > 1 ? data[1] : 0)} + "ok:" + std::to_string(client);
    if (what == 'a') {
      announced_ = announcer_.load()->SendToAll(reply);
      return std::nullopt;
    }
    if (what == 'l') {
      TKernelAnnouncer* announcer = announcer_;
      announcer->Later([this, announcer, client, reply] {
        {
          std::lock_guard<std::mutex> g(lock_);
          laterOnWorker_ = std::this_thread::get_id() == handler_;
        }
        announcer->SendTo(client, reply + ":later");
      });
      return std::nullopt;
    }
    return reply;
  }
  void Start(TKernelAnnouncer& announcer) override {
    announcer_ = &announcer;
    ++starts_;
  }
  void Stop() override {
    ++stops_;
    // Queued at the stop, it still runs before the worker ends.
    announcer_.load()->Later([this] { stopWorkRan_ = true; });
    announcer_ = nullptr;
  }

  const uint8_t code_;
  std::atomic<TKernelAnnouncer*> announcer_{nullptr};
  std::atomic<int> starts_{0}, stops_{0};
  std::atomic<bool> announced_{false}, stopWorkRan_{false}, laterOnWorker_{false};
  std::mutex lock_;
  std::thread::id handler_;
};

Bytes Rec(uint8_t code, uint8_t sub, const std::string& text = "") {
  Bytes b{code, sub};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

std::string Text(const Bytes& b) { return std::string(b.begin() + 2, b.end()); }

class GatewaySeamTest : public LinkTest {
 protected:
  // Stateless between tests but for their counters; they outlive the manager.
  EchoGateway icq_{0x83}, http_{0x84};
};

TEST_F(GatewaySeamTest, RecordsReachTheGatewayOfTheirCodeAndRepliesTheirKernel) {
  gateways_ = {&icq_, &http_};
  StartSimple();
  EXPECT_EQ(icq_.starts_, 1);
  EXPECT_EQ(http_.starts_, 1);
  auto& a = Connect();
  auto& b = Connect();
  a.Send(Rec(0x83, 5));
  b.Send(Rec(0x84, 6));
  auto ra = a.WaitFor([](const Bytes& r) { return r.size() >= 2 && r[0] == 0x83; }, 10s);
  auto rb = b.WaitFor([](const Bytes& r) { return r.size() >= 2 && r[0] == 0x84; }, 10s);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ((*ra)[1], 5);
  EXPECT_EQ((*rb)[1], 6);
  // Each reply went to its own kernel only.
  Fence(a);
  Fence(b);
  for (const Bytes& r : a.Drain()) EXPECT_NE(r[0], 0x84);
  for (const Bytes& r : b.Drain()) EXPECT_NE(r[0], 0x83);
  EXPECT_EQ(Text(*ra).substr(0, 3), "ok:");
  EXPECT_NE(Text(*ra), Text(*rb)) << "the two kernels have their own numbers";
}

TEST_F(GatewaySeamTest, ACodeWithoutItsGatewayIsDroppedAndTheLinkGoesOn) {
  gateways_ = {&icq_};
  StartSimple();
  auto& k = Connect();
  k.Send(Rec(0x80, 1));
  k.Send(Rec(0x84, 1));
  k.Send(Rec(0x83, 2));
  auto r = k.WaitFor([](const Bytes& b) { return b.size() >= 2 && b[0] >= 0x80 && b[0] <= 0x84; }, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 0x83) << "only the configured gateway answers";
  Fence(k);
}

TEST_F(GatewaySeamTest, AFailingRecordIsLoggedAndTheWorkerGoesOn) {
  gateways_ = {&icq_};
  StartSimple();
  auto& k = Connect();
  k.Send(Rec(0x83, 1, "!"));
  k.Send(Rec(0x83, 2));
  auto r = k.WaitFor([](const Bytes& b) { return b.size() >= 2 && b[0] == 0x83; }, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1], 2);
  EXPECT_TRUE(WaitLogged("Error processing command ECHO: hostile record"));
}

TEST_F(GatewaySeamTest, AnnouncementsReachEveryKernelAndLaterWorkRunsOnTheWorker) {
  gateways_ = {&icq_};
  StartSimple();
  auto& a = Connect();
  auto& b = Connect();
  a.Send(Rec(0x83, 4, "a"));
  const auto announced = [](const Bytes& r) { return r.size() >= 2 && r[0] == 0x83 && r[1] == 4; };
  EXPECT_TRUE(a.WaitFor(announced, 10s));
  EXPECT_TRUE(b.WaitFor(announced, 10s));
  EXPECT_TRUE(WaitUntil([&] { return icq_.announced_.load(); }));

  b.Send(Rec(0x83, 7, "l"));
  auto later = b.WaitFor([](const Bytes& r) { return r.size() >= 2 && r[0] == 0x83 && r[1] == 7; }, 10s);
  ASSERT_TRUE(later);
  EXPECT_EQ(Text(*later).substr(Text(*later).size() - 6), ":later");
  EXPECT_TRUE(icq_.laterOnWorker_);
}

TEST_F(GatewaySeamTest, StopLetsTheWorkQueuedAtTheStopRunThenEnds) {
  gateways_ = {&icq_, &http_};
  StartSimple();
  manager_->SetStarted(false);
  EXPECT_EQ(icq_.stops_, 1);
  EXPECT_EQ(http_.stops_, 1);
  EXPECT_TRUE(icq_.stopWorkRan_);
  EXPECT_TRUE(http_.stopWorkRan_);
  EXPECT_GE(IndexOf("Finalize_1"), 0);
  manager_->SetStarted(true);  // a second run starts them again
  EXPECT_EQ(icq_.starts_, 2);
  manager_->SetStarted(false);
  EXPECT_EQ(icq_.stops_, 2);
}

// Sub-command 9 is quick; 8 waits until released. Each reply names the
// thread that handled the record.
class QuickGateway : public TGateway {
 public:
  uint8_t Code() const override { return 0x84; }
  const char* Name() const override { return "QUICK"; }
  bool Quick(const uint8_t* data, size_t length) const override { return length > 1 && data[1] == 9; }
  std::optional<std::string> Handle(int32_t, const uint8_t* data, size_t length) override {
    const uint8_t sub = length > 1 ? data[1] : 0;
    if (sub == 8) {
      std::unique_lock<std::mutex> g(lock_);
      holding_ = true;
      cv_.notify_all();
      cv_.wait(g, [this] { return released_; });
    }
    std::lock_guard<std::mutex> g(lock_);
    threads_.push_back(std::this_thread::get_id());
    return std::string{char(0x84), char(sub)} + std::to_string(threads_.size() - 1);
  }
  void Start(TKernelAnnouncer&) override {}
  void Stop() override {}

  void WaitHolding() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [this] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock_);
    released_ = true;
    cv_.notify_all();
  }
  std::thread::id Thread(const Bytes& reply) {
    std::lock_guard<std::mutex> g(lock_);
    return threads_.at(std::stoul(Text(reply)));
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool holding_ = false, released_ = false;
  std::vector<std::thread::id> threads_;
};

TEST_F(GatewaySeamTest, AQuickRecordSkipsAnIdleWorkerButNeverOvertakesAQueuedOne) {
  static QuickGateway quick;  // outlives the manager whatever the test does
  gateways_ = {&quick};
  StartSimple();
  auto& k = Connect();
  const auto reply = [](const Bytes& r) { return r.size() >= 2 && r[0] == 0x84; };
  k.Send(Rec(0x84, 9));
  const auto idle = k.WaitFor(reply, 10s);
  k.Send(Rec(0x84, 8));
  quick.WaitHolding();
  k.Send(Rec(0x84, 9));
  Fence(k);  // the quick record has been read while the slow one holds the worker
  quick.Release();
  const auto slow = k.WaitFor(reply, 10s);
  const auto queued = k.WaitFor(reply, 10s);
  ASSERT_TRUE(idle && slow && queued);
  EXPECT_EQ((*slow)[1], 8) << "the quick record waited its turn";
  EXPECT_EQ((*queued)[1], 9);
  EXPECT_NE(quick.Thread(*idle), quick.Thread(*slow)) << "an idle worker is not woken for a quick record";
  EXPECT_EQ(quick.Thread(*queued), quick.Thread(*slow)) << "behind a queued record it is the worker's";
}

}  // namespace
}  // namespace fsrv::test
