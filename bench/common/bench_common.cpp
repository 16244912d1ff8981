// Worker throughput (tasks/s from 1 and 3 posting threads) and LogWrite
// lines/s from 4 threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/task_handler.h"
#include "log/uLog.h"

namespace {

using namespace fsrv;

void BM_TaskHandler(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  constexpr int64_t kPerPoster = 200000;
  int64_t total = 0;
  for (auto _ : state) {
    std::atomic<int64_t> handled{0};
    TTaskHandler worker(false, -1, [&](TTask& t, bool& stop) {
      if (t.Kind == tkStop) stop = true;
      else handled.fetch_add(1, std::memory_order_relaxed);
    });
    std::vector<std::thread> threads;
    uint8_t record[8] = {0, 1, 0, 6, 1, 0, 0, 0};
    for (int p = 0; p < posters; ++p)
      threads.emplace_back([&, p] {
        for (int64_t i = 0; i < kPerPoster; ++i)
          worker.PostTask(MakeTask(tkKernelRecord, nullptr, p, record, sizeof record));
      });
    for (auto& t : threads) t.join();
    worker.Stop();
    total += handled.load();
  }
  state.counters["tasks/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TaskHandler)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_LogWrite(benchmark::State& state) {
  static std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / "fs_bench_log";
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d.string() + "/";
  }();
  if (state.thread_index() == 0) LogOpenAt(dir, "FileServer.bin", "");
  const std::string line = "Cmd: 00 01 00 06 2A 00 00 00 ";
  for (auto _ : state) LogWrite(line);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    LogClose();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_LogWrite)->Threads(4)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
