// Kernels come and go at random and send random voice commands against
// simulated drivers with injected failures and random event delays. An
// observer kernel stays connected throughout, so the drivers stay up: once
// the others have gone it must be answered on every channel (a channel left
// held would make its command wait for good). At the end nothing may be left
// waiting, and no kernel may have received a result of an operation it did
// not start.
//
// FS_RANDOM_SEED and FS_RANDOM_SECONDS override the seed and the duration.
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "link_fixture.h"

namespace fsrv::test {
namespace {

using namespace kern;

constexpr uint32_t kMissing = 500;    // an identifier without a file
constexpr uint32_t kObserved = 900;   // the observer's message; no session touches it
constexpr uint32_t kAllocated = 1000; // the store hands out from here
const std::vector<uint16_t> kNodes = {1, 2, 3, 4, 10, 11, 99};
const std::vector<uint16_t> kResources = {1, 2, 3, 4, 10, 11};

struct Session {
  std::unique_ptr<TKernClient> client;
  int slot = 0;  // its message identifiers are slot*10 .. slot*10+9
  std::set<uint16_t> playNodes, recordNodes, deleteNodes;
  size_t seen = 0;
};

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

class RandomLinkTest : public LinkTest {
 protected:
  std::string IniA(bool failures) {
    return "[Driver]\r\nSpeed=0\r\nEventDelay=0-3\r\nRecordMaxSeconds=1\r\n[Resources]\r\n1=1\r\n2=1\r\n3=1\r\n4=1\r\n" +
           std::string(failures ? "[Fail]\r\nCatchPlayChannel.3=1,7\r\nStartRecordFile.4=1,10\r\nCatchRecordChannel.2=1,9\r\n"
                                : "");
  }
  std::string IniB(bool failures) {
    return "[Driver]\r\nSpeed=50\r\nEventDelay=0-5\r\nRecordMaxSeconds=1\r\nPlayEndEvent=15\r\n[Resources]\r\n10=1\r\n11=2\r\n" +
           std::string(failures ? "[Fail]\r\nStartPlayMessageList.11=1,8\r\n" : "");
  }

  // Every record a session got must belong to an operation it started.
  void Check(Session& s, std::set<uint32_t>& allocatedSeen, std::map<uint32_t, Session*>& allocatedBy) {
    auto own = [&](uint32_t id) { return (id >= uint32_t(s.slot * 10) && id < uint32_t(s.slot * 10 + 10)) || id == kMissing; };
    for (auto& b : s.client->Drain()) {
      ++s.seen;
      auto r = DecodeResult(b.data(), b.size());
      ASSERT_TRUE(r) << HexBytes(b.data(), b.size());
      switch (r->kind) {
        case TResult::PlayResult:
          EXPECT_TRUE(s.playNodes.count(r->node)) << HexBytes(b.data(), b.size());
          for (uint32_t id : r->ids) EXPECT_TRUE(own(id)) << HexBytes(b.data(), b.size());
          break;
        case TResult::RecordResult:
          if (r->operation == opDelete) {
            EXPECT_TRUE(s.deleteNodes.count(r->node)) << HexBytes(b.data(), b.size());
            EXPECT_TRUE(r->msgId && own(*r->msgId));
            break;
          }
          EXPECT_TRUE(s.recordNodes.count(r->node)) << HexBytes(b.data(), b.size());
          if (r->msgId && !own(*r->msgId)) {
            EXPECT_GE(*r->msgId, kAllocated) << HexBytes(b.data(), b.size());
            auto [it, fresh] = allocatedBy.emplace(*r->msgId, &s);
            EXPECT_EQ(it->second, &s) << "message " << *r->msgId << " reported to two kernels";
            allocatedSeen.insert(*r->msgId);
          }
          break;
        case TResult::ResourceInfo: break;
        default: ADD_FAILURE() << "unexpected record " << HexBytes(b.data(), b.size());
      }
    }
  }
};

TEST_F(RandomLinkTest, KernelsComeAndGoAndEverythingIsFreedAtTheEnd) {
  const unsigned seed = unsigned(EnvInt("FS_RANDOM_SEED", 20261214));
  const int seconds = EnvInt("FS_RANDOM_SECONDS", 3);
  RecordProperty("seed", int(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };

  const std::string a = Driver("SimA", IniA(true)), b = Driver("SimB", IniB(true));
  fs::create_directories(dir_ / "store");
  {
    std::ofstream out(dir_ / "store" / "fsf.bin", std::ios::binary);
    const uint8_t start[4] = {uint8_t(kAllocated & 0xFF), uint8_t(kAllocated >> 8), 0, 0};
    out.write(reinterpret_cast<const char*>(start), 4);
  }
  for (uint32_t id = 0; id < 40; ++id) PutMessage(Format("0/000/000/%03u.fsf", id), 160);
  PutMessage(Format("0/000/000/%03u.fsf", kObserved), 16);
  Start({a, b});
  TKernClient& observer = Connect();

  std::vector<std::unique_ptr<Session>> live;
  std::set<uint32_t> allocatedSeen;
  std::map<uint32_t, Session*> allocatedBy;
  size_t commands = 0, sessions = 0, results = 0;
  auto freeSlot = [&] {
    for (int slot = 0; slot < 4; ++slot) {
      bool used = false;
      for (auto& s : live) used |= s->slot == slot;
      if (!used) return slot;
    }
    return -1;
  };
  auto drop = [&](size_t i) {
    Check(*live[i], allocatedSeen, allocatedBy);
    results += live[i]->seen;
    live.erase(live.begin() + long(i));
  };

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const int roll = pick(100);
    if ((live.empty() || roll < 4) && live.size() < 4) {
      auto s = std::make_unique<Session>();
      s->slot = freeSlot();
      s->client = std::make_unique<TKernClient>("127.0.0.1", port_);
      live.push_back(std::move(s));
      ++sessions;
      continue;
    }
    if (roll < 7 && !live.empty()) {
      drop(size_t(pick(int(live.size()))));
      continue;
    }
    Session& s = *live[size_t(pick(int(live.size())))];
    const uint16_t node = kNodes[size_t(pick(int(kNodes.size())))];
    auto id = [&] { return pick(8) == 0 ? kMissing : uint32_t(s.slot * 10 + pick(10)); };
    Bytes cmd;
    switch (pick(6)) {
      case 0:
      case 1: {
        std::vector<uint32_t> ids;
        for (int n = 1 + pick(3); n > 0; --n) ids.push_back(id());
        cmd = BuildPlay(node, uint8_t(pick(3)), ids);
        s.playNodes.insert(node);
        break;
      }
      case 2:
        cmd = BuildStopPlay(node);
        s.playNodes.insert(node);
        break;
      case 3:
        cmd = BuildRecord(node, pick(2) ? std::optional<uint32_t>(uint32_t(s.slot * 10 + pick(10))) : std::nullopt);
        s.recordNodes.insert(node);
        break;
      case 4:
        cmd = BuildStopRecord(node);
        s.recordNodes.insert(node);
        break;
      default:
        if (pick(4) == 0) {
          cmd = BuildDelete(node, {id(), id()});
          s.deleteNodes.insert(node);
        } else {
          cmd = BuildStopRecord(node);
          s.recordNodes.insert(node);
        }
    }
    s.client->Send(cmd);
    ++commands;
    if (pick(4) == 0) std::this_thread::sleep_for(std::chrono::microseconds(pick(2000)));
    Check(s, allocatedSeen, allocatedBy);
  }
  while (!live.empty()) drop(live.size() - 1);
  ASSERT_TRUE(WaitUntil([&] { return manager_->KernelCount() == 1; }));

  // Every channel is free again: each command of the observer is answered
  // (with the injected failures where they apply) instead of waiting.
  auto answer = [&](uint16_t node, uint8_t code, uint8_t operation) {
    auto got = observer.WaitFor([&](const Bytes& b) { return b.size() > 4 && b[0] == code && le::Get16(&b[1]) == node && b[3] == operation; }, 10s);
    EXPECT_TRUE(got) << "channel " << node << " held: no answer " << int(code) << "/" << int(operation);
    return got ? (*got)[4] : uint8_t(255);
  };
  for (uint16_t node : kResources) {
    observer.Send(BuildPlay(node, 0, {kObserved}));
    if (answer(node, cmPlayVoice, opPlay) == stOk) {
      observer.Send(BuildStopPlay(node));
      EXPECT_EQ(answer(node, cmPlayVoice, opStop), stOk) << node;
    }
    observer.Send(BuildRecord(node, std::nullopt));
    if (answer(node, cmRecordVoice, opRecord) == stOk) {
      observer.Send(BuildStopRecord(node));
      EXPECT_EQ(answer(node, cmRecordVoice, opStop), stOk) << node;
    }
    Fence(observer);
  }
  Disconnect(observer);
  ASSERT_TRUE(WaitUntil([&] { return manager_->KernelCount() == 0; }));
  EXPECT_FALSE(manager_->VoiceWorkerRunning());
  EXPECT_EQ(manager_->LastDiscarded(), 0u) << "commands left waiting";
  std::cout << "seed " << seed << ": " << sessions << " sessions, " << commands << " commands, " << results
            << " results\n";

  // Each time the kernel count fell to zero the drivers went down; the
  // simulated driver refuses a second Initialize, so no error means once.
  for (auto& l : Lines()) EXPECT_EQ(l.find("Ошибка CpuInitialize"), std::string::npos) << l;

  // A fresh kernel, with the failures switched off, captures everything.
  std::ofstream(dir_ / "SimA.ini", std::ios::trunc) << IniA(false);
  std::ofstream(dir_ / "SimB.ini", std::ios::trunc) << IniB(false);
  PutMessage("0/000/000/000.fsf", 16);
  auto& k = Connect();
  for (uint16_t node : kResources) {
    SCOPED_TRACE(node);
    k.Send(BuildPlay(node, 0, {0}));
    EXPECT_EQ(Expect(k, cmPlayVoice, opPlay), BuildPlayResult(node, opPlay, stOk, {0}));
    k.Send(BuildStopPlay(node));
    EXPECT_EQ(Expect(k, cmPlayVoice, opStop), BuildPlayResult(node, opStop, stOk));
    k.Send(BuildRecord(node, 0u));
    EXPECT_EQ(Expect(k, cmRecordVoice, opRecord), BuildRecordResult(node, opRecord, stOk, 0u));
    k.Send(BuildStopRecord(node));
    EXPECT_EQ(Expect(k, cmRecordVoice, opStop), BuildRecordResult(node, opStop, stOk, 0u));
  }

  // The last kernel leaves in the middle of plays: its release still
  // reaches drivers that are up.
  PutMessage("0/000/000/001.fsf", 80000);  // 10 s of sound; 0.2 s at the second driver's speed
  k.Send(BuildPlay(10, 0, {1}));
  k.Send(BuildPlay(1, 0, {1}));
  std::this_thread::sleep_for(std::chrono::milliseconds(pick(20)));
  Disconnect(k);
  EXPECT_FALSE(manager_->VoiceWorkerRunning());
  for (auto& l : Lines()) EXPECT_EQ(l.find("система не инициализирована"), std::string::npos) << l;
}

}  // namespace
}  // namespace fsrv::test
