// Own executable: the arena cap holds for the whole process.
#include "platform/malloc_arenas.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fsrv::test {
namespace {

// The arenas malloc_info reports ("<heap nr=" once per arena).
int Arenas() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return -1;
  malloc_info(0, f);
  std::fclose(f);
  const std::string xml(buf, len);
  std::free(buf);
  int n = 0;
  for (size_t at = 0; (at = xml.find("<heap nr=", at)) != std::string::npos; ++at) ++n;
  return n;
}

// Threads that all allocate at once: without a cap, each busy one gets an
// arena of its own.
void AllocateTogether(int threads) {
  std::barrier start(threads);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      start.arrive_and_wait();
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int k = 0; k < 2000; ++k) blocks.emplace_back(std::make_unique<char[]>(64 + k % 512));
    });
  for (auto& t : ts) t.join();
}

TEST(MallocArenas, TheCapHoldsHoweverManyThreadsAllocate) {
  if (const char* e = std::getenv("MALLOC_ARENA_MAX"); e && *e) GTEST_SKIP() << "MALLOC_ARENA_MAX is set";
  ASSERT_EQ(platform::BoundMallocArenas(2), 2);
  for (int round = 0; round < 5; ++round) AllocateTogether(16);
  EXPECT_LE(Arenas(), 2);
}

TEST(MallocArenas, TheEnvironmentsChoiceIsKept) {
  ::setenv("MALLOC_ARENA_MAX", "4", 1);
  EXPECT_EQ(platform::BoundMallocArenas(1), 0);
  ::unsetenv("MALLOC_ARENA_MAX");
}

}  // namespace
}  // namespace fsrv::test
