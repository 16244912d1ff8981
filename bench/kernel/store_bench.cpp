// Message identifier allocations per second on a real folder tree.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store/file_manager.h"

namespace {

void BM_AllocateMessageId(benchmark::State& state) {
  char tmpl[] = "/tmp/fs_store_bench_XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::filesystem::path base(tmpl);
  const std::string config = (base / "FileServer.ini").string();
  std::ofstream(config) << "[FILESERVER]\r\nRootDir=" << (base / "store").string() << "\r\n";
  {
    fsrv::TFileManager m(config);
    std::string name;
    for (auto _ : state) benchmark::DoNotOptimize(m.AllocateMessageId(name));
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_AllocateMessageId)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
