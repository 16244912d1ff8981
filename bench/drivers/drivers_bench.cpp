// Driver pool over copies of the simulated driver at instant speed: the cost
// of one guarded call, and of a catch/free cycle with both events delivered.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "drivers/cpu461_pool.h"

namespace {

class Drivers {
 public:
  explicit Drivers(int slots) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsdrvbenchXXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string(".");
    std::vector<std::pair<std::string, std::string>> dll;
    for (int s = 0; s < slots; ++s) {
      const std::string base = dir_ + "/D" + std::to_string(s);
      std::filesystem::copy_file(FS_BIN_DIR "/SimDriver.so", base + ".so");
      std::ofstream(base + ".ini") << "[Driver]\nSpeed=0\n[Resources]\n1=1\n";
      dll.emplace_back(std::to_string(s), base + ".so");
    }
    pool_ = std::make_unique<fsrv::TCpu461Pool>(dll);
    pool_->SetEventHandler([this](fsrv::TCpu461Pool&, int32_t, int32_t, int32_t, int32_t, int32_t) {
      events_.fetch_add(1, std::memory_order_release);
    });
    pool_->InitializeAll();
  }
  ~Drivers() {
    pool_->FinalizeAll();
    pool_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  fsrv::TCpu461Pool& Pool() { return *pool_; }
  void WaitEvents(int64_t n) {
    while (events_.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
  int64_t Events() const { return events_.load(); }

 private:
  std::string dir_;
  std::unique_ptr<fsrv::TCpu461Pool> pool_;
  std::atomic<int64_t> events_{0};
};

// A refused call (unknown resource): the pool's guard and status check alone.
void BM_RefusedCall(benchmark::State& state) {
  Drivers d(1);
  d.Pool().SetLogHandler([](const std::string&) {});
  for (auto _ : state) benchmark::DoNotOptimize(d.Pool().CpuCatchPlayChannel(0, 99));
}
BENCHMARK(BM_RefusedCall);

// Catch, event 7, free, event 8: one channel's full cycle through the library thread.
void BM_CatchFreeCycle(benchmark::State& state) {
  Drivers d(1);
  int64_t want = 0;
  for (auto _ : state) {
    d.Pool().CpuCatchPlayChannel(0, 1);
    d.WaitEvents(++want);
    d.Pool().CpuFreePlayChannel(0, 1);
    d.WaitEvents(++want);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_CatchFreeCycle)->UseRealTime();

// Eight libraries answering at once.
void BM_EightSlotsBurst(benchmark::State& state) {
  Drivers d(fsrv::TCpu461Pool::kSlots);
  int64_t want = 0;
  for (auto _ : state) {
    for (int s = 0; s < fsrv::TCpu461Pool::kSlots; ++s) d.Pool().CpuCatchPlayChannel(s, 1);
    for (int s = 0; s < fsrv::TCpu461Pool::kSlots; ++s) d.Pool().CpuFreePlayChannel(s, 1);
    want += 2 * fsrv::TCpu461Pool::kSlots;
    d.WaitEvents(want);
  }
  state.SetItemsProcessed(state.iterations() * 2 * fsrv::TCpu461Pool::kSlots);
}
BENCHMARK(BM_EightSlotsBurst)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
