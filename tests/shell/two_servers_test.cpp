// Two servers, each in its own program folder with its own kernels and
// administrator, sharing one store folder: kernels record into new messages
// and administrators reserve identifiers as fast as they can. No identifier
// may be handed out twice and no recording may land in another's file, also
// when one server is killed in the middle and started again.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/kern_records.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/recording_server.h"
#include "tests/support/temp_dir.h"
#include "tools/fsadmin/admin_client.h"
#include "tools/kernclient/kern_client.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::ReadFile;
using test::WriteFile;
using Clock = std::chrono::steady_clock;

constexpr size_t kRecordBytes = 800;  // each recording ends after this many bytes
constexpr uint16_t kChannels = 3;     // the sample driver settings' channels

// One server's program folder and process.
struct Server : test::TRecordingServer {
  Server(const std::string& name, char sound, const std::string& store, const std::string& cluster)
      : TRecordingServer(name, sound, kRecordBytes, store, cluster) {}
};

// Every identifier handed out, with who got it.
class Ledger {
 public:
  struct TRecording {
    uint32_t id;
    const Server* by;
  };
  void Add(uint32_t id, const std::string& who, const Server* recordedBy) {
    std::lock_guard<std::mutex> g(lock_);
    auto [at, fresh] = owners_.emplace(id, who);
    if (!fresh) duplicates_.push_back(std::to_string(id) + " to " + at->second + " and " + who);
    if (recordedBy) recorded_.push_back({id, recordedBy});
  }
  std::vector<std::string> Duplicates() const { return duplicates_; }
  const std::vector<TRecording>& Recorded() const { return recorded_; }
  size_t Count() const { return owners_.size(); }
  size_t Reserved() const { return owners_.size() - recorded_.size(); }

 private:
  std::mutex lock_;
  std::map<uint32_t, std::string> owners_;
  std::vector<std::string> duplicates_;
  std::vector<TRecording> recorded_;
};

// A kernel recording on channel `node` of `server` until `until`.
void RecordLoop(const Server& server, uint16_t node, Clock::time_point until, Ledger& ledger) {
  const std::string who = server.name + " kernel on channel " + std::to_string(node);
  test::RecordUntil(server, node, until, [&](uint32_t id) { ledger.Add(id, who, &server); }, 5s);
}

// An administrator reserving identifiers of `server` until `until`.
void ReserveLoop(const Server& server, Clock::time_point until, Ledger& ledger) {
  const std::string who = server.name + " administrator";
  while (Clock::now() < until) {
    try {
      admin::TAdminClient::Options o;
      o.ControlPort = uint16_t(server.control);
      o.DataPort = uint16_t(server.data);
      o.Timeout = 3s;
      admin::TAdminClient admin(o);
      while (Clock::now() < until) {
        const auto r = admin.Reserve({"Who=" + server.name});
        if (r.Status == 0 && r.Id != 0) ledger.Add(r.Id, who, nullptr);
      }
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);  // the server is away: try again
    }
  }
}

class TwoServers : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    store = base.Slash() + "store";
    servers.push_back(std::make_unique<Server>("alpha", '\x11', store, GetParam()));
    servers.push_back(std::make_unique<Server>("beta", '\x22', store, GetParam()));
    for (auto& s : servers) ASSERT_NO_FATAL_FAILURE(s->Start());
  }
  // Both servers' kernels and administrators at full speed for `length`;
  // `during` runs on the test's thread meanwhile.
  void Run(std::chrono::milliseconds length, const std::function<void()>& during = {}) {
    const auto until = Clock::now() + length;
    std::vector<std::thread> clients;
    for (auto& s : servers) {
      for (uint16_t node = 1; node <= kChannels; ++node)
        clients.emplace_back(RecordLoop, std::cref(*s), node, until, std::ref(ledger));
      clients.emplace_back(ReserveLoop, std::cref(*s), until, std::ref(ledger));
    }
    if (during) during();
    for (auto& t : clients) t.join();
  }
  // Every recording holds its own server's bytes only; one of the `killed`
  // server may have been cut short.
  void ExpectEveryIdentifierOnceAndEveryRecordingWhole(const Server* killed = nullptr) {
    EXPECT_EQ(ledger.Duplicates(), std::vector<std::string>{});
    EXPECT_GT(ledger.Recorded().size(), 20u);
    EXPECT_GT(ledger.Reserved(), 20u);
    size_t bad = 0;
    for (const auto& [id, by] : ledger.Recorded()) {
      char stem[16];
      std::snprintf(stem, sizeof stem, "%010u", id);
      const std::string s(stem);
      const std::string path = store + "/" + s.substr(0, 1) + "/" + s.substr(1, 3) + "/" + s.substr(4, 3) + "/" +
                               s.substr(7, 3) + ".fsf";
      const std::string bytes = fs::exists(path) ? ReadFile(path) : "(missing)";
      const bool whole = bytes == std::string(kRecordBytes, by->sound);
      const bool cut = by == killed && bytes.size() < kRecordBytes &&
                       bytes.find_first_not_of(by->sound) == std::string::npos;
      if (!whole && !cut && ++bad <= 5)
        ADD_FAILURE() << path << " recorded by " << by->name << " holds " << bytes.size() << " bytes, starting "
                      << (bytes.empty() ? 0 : int(uint8_t(bytes[0])));
    }
    EXPECT_EQ(bad, 0u);
  }

  test::TempDir base;
  std::string store;
  std::vector<std::unique_ptr<Server>> servers;
  Ledger ledger;
};

TEST_P(TwoServers, NoIdentifierTwiceNoFileOverwritten) {
  Run(3s);
  ExpectEveryIdentifierOnceAndEveryRecordingWhole();
  for (auto& s : servers) s->Stop();
}

// The killed server's unused identifiers are lost; none comes back after its
// restart, and the other server never waits for its lock.
TEST_P(TwoServers, AServerKilledInTheMiddleAndStartedAgain) {
  Run(4s, [&] {
    std::this_thread::sleep_for(1500ms);
    servers[0]->Kill();
    std::this_thread::sleep_for(200ms);
    servers[0]->Start();
  });
  ExpectEveryIdentifierOnceAndEveryRecordingWhole(servers[0].get());
  for (auto& s : servers) s->Stop();
}

INSTANTIATE_TEST_SUITE_P(Leases, TwoServers, ::testing::Values("IdLease=1\r\n", "IdLease=64\r\n"),
                         [](const auto& info) { return info.index == 0 ? "LeaseOfOne" : "DefaultLease"; });

}  // namespace
}  // namespace fsrv
