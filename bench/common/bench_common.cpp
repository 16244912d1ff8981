// Worker throughput (tasks/s from 1 and 3 posting threads, with the CPU time
// of the whole process per task, waiting included) and LogWrite lines/s from
// 4 threads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/task_handler.h"
#include "log/log.h"

namespace {

using namespace fsrv;

// User and system time of all threads of the process, in nanoseconds.
double ProcessCpuNs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ns = [](const timeval& tv) { return tv.tv_sec * 1e9 + tv.tv_usec * 1e3; };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

void BM_TaskHandler(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  constexpr int64_t kPerPoster = 200000;
  int64_t total = 0;
  const double cpuStart = ProcessCpuNs();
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
  state.counters["cpu_ns/task"] = (ProcessCpuNs() - cpuStart) / static_cast<double>(total);
}
BENCHMARK(BM_TaskHandler)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One request at a time, as a kernel waits for its answer: post, wait until
// handled, again. CPU time per round trip shows what waiting costs.
void BM_TaskHandlerRoundTrip(benchmark::State& state) {
  std::atomic<uint32_t> done{0};
  TTaskHandler worker(false, -1, [&](TTask& t, bool& stop) {
    if (t.Kind == tkStop) {
      stop = true;
      return;
    }
    done.fetch_add(1);
    done.notify_one();
  });
  uint8_t record[8] = {0, 1, 0, 6, 1, 0, 0, 0};
  uint32_t sent = 0;
  const double cpuStart = ProcessCpuNs();
  for (auto _ : state) {
    worker.PostTask(MakeTask(tkKernelRecord, nullptr, 0, record, sizeof record));
    ++sent;
    for (uint32_t seen = done.load(); seen != sent; seen = done.load()) done.wait(seen);
  }
  state.counters["trips/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["cpu_ns/trip"] = (ProcessCpuNs() - cpuStart) / static_cast<double>(sent);
  worker.Stop();
}
BENCHMARK(BM_TaskHandlerRoundTrip)->UseRealTime()->MinTime(1.0);

// Five workers without work, as in an idle server: their wake-ups show as
// voluntary context switches of the process per second.
void BM_IdleWorkers(benchmark::State& state) {
  auto switches = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_nvcsw);
  };
  double total = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<TTaskHandler>> workers;
    for (int i = 0; i < 5; ++i)
      workers.push_back(std::make_unique<TTaskHandler>(false, -1, [](TTask& t, bool& stop) { stop = t.Kind == tkStop; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past any start-up
    const double before = switches();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    total += switches() - before - 1;  // less this thread's own sleep
    workers.clear();
  }
  state.counters["switches/s"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IdleWorkers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
