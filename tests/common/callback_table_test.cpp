#include "common/callback_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace fsrv {
namespace {

struct Target {
  std::vector<int> seen;  // tag * 1000 + value
  std::atomic<bool> inside{false};
  std::atomic<bool> leave{false};
  int releaseFromInside = -1;
};

using Table = TCallbackTable<Target, 4>;

void Record(Target& t, int tag, int value) noexcept { t.seen.push_back(tag * 1000 + value); }

void Block(Target& t, int, int) noexcept {
  t.inside = true;
  while (!t.leave) std::this_thread::yield();
}

template <class Tab>
void ReleaseSelf(Target& t, int, int) noexcept {
  Tab::Release(t.releaseFromInside, false);
}

TEST(CallbackTable, EachSlotReachesItsOwnTargetWithItsTag) {
  Target a, b;
  const int sa = Table::Take(&a, 7);
  const int sb = Table::Take(&b, 9);
  ASSERT_GE(sa, 0);
  ASSERT_GE(sb, 0);
  ASSERT_NE(sa, sb);
  const auto& entries = Table::Entries<&Record>();
  entries[size_t(sa)](1);
  entries[size_t(sb)](2);
  entries[size_t(sa)](3);
  EXPECT_EQ(a.seen, (std::vector<int>{7001, 7003}));
  EXPECT_EQ(b.seen, (std::vector<int>{9002}));

  // A call after Release is dropped, and the slot serves the next user.
  Table::Release(sa);
  entries[size_t(sa)](4);
  EXPECT_EQ(a.seen.size(), 2u);
  Target c;
  EXPECT_EQ(Table::Take(&c, 1), sa);
  entries[size_t(sa)](5);
  EXPECT_EQ(c.seen, (std::vector<int>{1005}));
  Table::Release(sa);
  Table::Release(sb);
}

TEST(CallbackTable, FullTableRefusesAndAnUnreusableSlotStaysOut) {
  Target t;
  std::vector<int> slots;
  for (size_t i = 0; i < Table::kSlots; ++i) slots.push_back(Table::Take(&t));
  for (int s : slots) ASSERT_GE(s, 0);
  EXPECT_EQ(Table::Take(&t), -1);
  Table::Release(slots[0], /*reusable=*/false);
  EXPECT_EQ(Table::Take(&t), -1);
  Table::Release(slots[1]);
  EXPECT_EQ(Table::Take(&t), slots[1]);
  for (size_t i = 1; i < slots.size(); ++i) Table::Release(slots[i]);
}

// Release must not return while a call through the slot is still in its
// handler: the target may be destroyed right after.
TEST(CallbackTable, ReleaseWaitsForACallInFlight) {
  using Waiting = TCallbackTable<Target, 2>;
  Target t;
  const int s = Waiting::Take(&t);
  ASSERT_GE(s, 0);
  std::thread caller([&] { Waiting::Entries<&Block>()[size_t(s)](0); });
  while (!t.inside) std::this_thread::yield();
  auto released = std::async(std::launch::async, [&] { Waiting::Release(s); });
  EXPECT_EQ(released.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  t.leave = true;
  EXPECT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  caller.join();
}

// A handler may release its own slot (a point stopped from its own callback):
// that must not wait for itself.
TEST(CallbackTable, ReleaseFromInsideTheSlotsOwnCallReturns) {
  using Self = TCallbackTable<Target, 3>;
  Target t;
  const int s = Self::Take(&t);
  ASSERT_GE(s, 0);
  t.releaseFromInside = s;
  auto call = std::async(std::launch::async, [&] { Self::Entries<&ReleaseSelf<Self>>()[size_t(s)](0); });
  EXPECT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace fsrv
