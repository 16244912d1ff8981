// Message identifier allocation and message lookup on a real folder tree,
// in an empty store and at leaves that hold 1,000 files each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "store/file_manager.h"

namespace {

namespace fs = std::filesystem;

// A temporary store removed at the end of the benchmark.
class TempStore {
 public:
  TempStore() {
    char tmpl[] = "/tmp/fs_store_bench_XXXXXX";
    if (mkdtemp(tmpl)) base_ = tmpl;
  }
  ~TempStore() {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  bool Ok() const { return !base_.empty(); }
  fs::path Root() const { return base_ / "store"; }
  std::string Config() const {
    const std::string config = (base_ / "FileServer.ini").string();
    std::ofstream(config) << "[FILESERVER]\r\nRootDir=" << Root().string() << "\r\n";
    return config;
  }
  // Files 000..999 with `ext` in each of `leaves` leaves from the first.
  void Fill(int leaves, const char* ext) const {
    for (int leaf = 0; leaf < leaves; ++leaf) {
      char folder[32];
      std::snprintf(folder, sizeof folder, "0/000/%03d", leaf);
      const fs::path dir = Root() / folder;
      fs::create_directories(dir);
      for (int i = 0; i < 1000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%03d%s", i, ext);
        std::ofstream(dir / name) << "x";
      }
    }
  }

 private:
  fs::path base_;
};

void BM_AllocateMessageId(benchmark::State& state) {
  TempStore store;
  if (!store.Ok()) return state.SkipWithError("mkdtemp");
  fsrv::TFileManager m(store.Config());
  std::string name;
  for (auto _ : state) benchmark::DoNotOptimize(m.AllocateMessageId(name));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocateMessageId)->Unit(benchmark::kMicrosecond);

// Allocation where the identifier's leaf holds 999 other files: before each
// allocation (untimed) the server deletes the file of the identifier it is
// about to get, and writes it again afterwards, as a recording would.
void BM_AllocateAtFullLeaf(benchmark::State& state) {
  constexpr int kLeaves = 20;
  TempStore store;
  if (!store.Ok()) return state.SkipWithError("mkdtemp");
  store.Fill(kLeaves, ".fsf");
  { std::ofstream(store.Root() / "fsf.bin", std::ios::binary).write("\1\0\0\0", 4); }
  fsrv::TFileManager m(store.Config());
  std::string name;
  for (auto _ : state) {
    const uint32_t id = m.NextId();
    if (id >= kLeaves * 1000u) {
      state.SkipWithError("ran past the filled leaves");
      break;
    }
    m.DeleteMessage(id);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(m.AllocateMessageId(name));
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    std::ofstream(name) << "x";
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocateAtFullLeaf)->UseManualTime()->Iterations(15000)->Unit(benchmark::kMicrosecond);

// Lookup of existing messages in a leaf of 1,000 files: voice files (arg 0)
// and mail descriptions (arg 1).
void BM_FindAtFullLeaf(benchmark::State& state) {
  TempStore store;
  if (!store.Ok()) return state.SkipWithError("mkdtemp");
  store.Fill(1, state.range(0) == 0 ? ".fsf" : ".mail");
  fsrv::TFileManager m(store.Config());
  std::string name;
  uint32_t id = 0;
  for (auto _ : state) {
    if (!m.FindMessageFile(id, false, name)) return state.SkipWithError("not found");
    id = (id + 397) % 1000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindAtFullLeaf)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
