/*
 * Runs TTaskHandler, a worker thread that passes queued tasks one at a time to a handler, through
 * posting, idling and stopping. The handler ends the worker by setting its stop flag, which the
 * tests do on tkStop. Results kept in plain variables are read after Stop() has returned, when the
 * worker no longer touches them; what is watched while the worker runs is an atomic, a promise or
 * the worker's own counter.
 */
#include "common/task_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace fsrv {
namespace {

// The sequence number travels as the raw bytes of the payload, and handlers see the producer as
// Client.
TaskPtr Numbered(uint8_t kind, int32_t producer, uint32_t seq) {
  return MakeTask(kind, nullptr, producer, &seq, sizeof seq);
}

// Copied with memcpy because a byte buffer need not be aligned for a uint32_t. The payload must
// hold four bytes, so call it for tasks from Numbered().
uint32_t Seq(const TTask& t) {
  uint32_t v = 0;
  std::memcpy(&v, t.Data.data(), sizeof v);
  return v;
}

TEST(TaskHandler, TasksFromThreePostersKeepEachPostersOrder) {
  std::map<int32_t, std::vector<uint32_t>> seen;
  // Raised on entry and lowered on exit: a value other than zero on entry means two handler calls
  // overlap.
  std::atomic<int> inHandler{0};
  bool overlapped = false;
  TTaskHandler worker(false, -1, [&](TTask& t, bool& stop) {
    if (inHandler.fetch_add(1) != 0) overlapped = true;
    if (t.Kind == tkStop) stop = true;
    else seen[t.Client].push_back(Seq(t));
    inHandler.fetch_sub(1);
  });
  constexpr uint32_t kPerThread = 20000;
  std::vector<std::thread> posters;
  // The three posters race, so the order between them is open; the test checks the order within
  // each one.
  for (int32_t p = 0; p < 3; ++p)
    posters.emplace_back([&, p] {
      for (uint32_t i = 0; i < kPerThread; ++i) worker.PostTask(Numbered(tkKernelRecord, p, i));
    });
  // Joining first puts the numbered tasks in the queue ahead of the stop, since whatever follows a
  // stop is dropped.
  for (auto& t : posters) t.join();
  worker.Stop();
  EXPECT_FALSE(overlapped);
  for (int32_t p = 0; p < 3; ++p) {
    ASSERT_EQ(seen[p].size(), kPerThread);
    for (uint32_t i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

TEST(TaskHandler, StopHandlesEverythingQueuedBeforeAndDropsWhatFollows) {
  std::vector<uint32_t> handled;
  // A suspended worker lets the queue be filled completely before anything runs, so the stop task
  // sits at a known place: behind 1000 tasks and ahead of one.
  TTaskHandler worker(false, -1, {}, {}, /*suspended=*/true);
  worker.SetHandler([&](TTask& t, bool& stop) {
    if (t.Kind == tkStop) stop = true;
    else handled.push_back(Seq(t));
  });
  for (uint32_t i = 0; i < 1000; ++i) worker.PostTask(Numbered(tkKernelRecord, 0, i));
  worker.PostTask(Numbered(tkStop, 0, 0));
  worker.PostTask(Numbered(tkKernelRecord, 0, 5000));  // after the stop task
  worker.Start();
  worker.Stop();
  ASSERT_EQ(handled.size(), 1000u);
  EXPECT_EQ(handled.back(), 999u);
}

TEST(TaskHandler, IdleCallbackFollowsTheInterval) {
  struct Case {
    int32_t interval;
    bool expectCalls;
  };
  // A negative interval turns idle calls off, while zero still asks for them.
  for (Case c : {Case{-1, false}, Case{0, true}, Case{1000, true}}) {
    std::atomic<int> idles{0};
    {
      // The inner block destroys the worker before the count is read for the last time; the
      // counter is declared outside because the callback uses it until then.
      TTaskHandler worker(false, c.interval, [](TTask& t, bool& stop) { stop = t.Kind == tkStop; },
                          [&] { idles.fetch_add(1); });
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // Ends at the second call, so a quick interval does not use up the five seconds.
      while (c.expectCalls && idles.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!c.expectCalls) std::this_thread::sleep_for(std::chrono::milliseconds(350));
    }
    if (c.expectCalls)
      EXPECT_GE(idles.load(), 2) << "interval " << c.interval;
    else
      EXPECT_EQ(idles.load(), 0);
  }
}

// An idle worker must sleep until work comes (no polling, no spinning), and
// work posted to it must run at once: one wake-up for it, none before.
TEST(TaskHandler, IdleWorkerSleepsUntilWorkComes) {
  for (int32_t interval : {-1, 1000}) {
    SCOPED_TRACE(interval);
    // Declared before the worker and so destroyed after it. A promise can be set once, which is
    // why a single task is posted.
    std::promise<void> ran;
    // With interval 1000 but no idle callback nothing is ever due either.
    TTaskHandler worker(false, interval, [&](TTask& t, bool& stop) {
      if (t.Kind == tkStop) stop = true;
      else ran.set_value();
    });
    // Long enough for a polling worker to show up in the wake-up count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(worker.Wakeups(), 0u);
    worker.PostTask(Numbered(tkKernelRecord, 0, 1));
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(worker.Wakeups(), 1u);
  }
}

TEST(TaskHandler, ThrowingHandlerDoesNotEndTheWorker) {
  int handled = 0;
  TTaskHandler worker(false, -1, [&](TTask& t, bool& stop) {
    if (t.Kind == tkStop) {
      stop = true;
      return;
    }
    // Counted before the throw, so 2 means the worker took the second task after the first had
    // thrown.
    ++handled;
    throw std::runtime_error("boom");
  });
  worker.PostTask(Numbered(tkKernelRecord, 0, 1));
  worker.PostTask(Numbered(tkKernelRecord, 0, 2));
  worker.Stop();
  EXPECT_EQ(handled, 2);
}

TEST(TaskHandler, StartAndFinishTasksAreQueuedOnRequest) {
  std::vector<uint8_t> kinds;
  // The first argument puts tkStart at the head of the queue, and finishFirst puts tkFinish ahead
  // of tkStop.
  TTaskHandler worker(true, -1, [&](TTask& t, bool& stop) {
    kinds.push_back(t.Kind);
    stop = t.Kind == tkStop;
  });
  worker.Stop(/*finishFirst=*/true);
  EXPECT_EQ(kinds, (std::vector<uint8_t>{tkStart, tkFinish, tkStop}));
}

// Stop() on a worker whose thread never started must not hang, must handle
// what was queued before it (when there is a handler) and must leave nothing
// queued behind.
TEST(TaskHandler, SuspendedWorkerThatNeverStartedStillStops) {
  for (bool withHandler : {false, true}) {
    SCOPED_TRACE(withHandler ? "with a handler" : "without a handler");
    std::vector<uint32_t> handled;
    TTaskHandler worker(false, -1, {}, {}, /*suspended=*/true);
    if (withHandler)
      worker.SetHandler([&](TTask& t, bool& stop) {
        if (t.Kind == tkStop) stop = true;
        else handled.push_back(Seq(t));
      });
    worker.PostTask(Numbered(tkKernelRecord, 0, 1));
    worker.PostTask(Numbered(tkKernelRecord, 0, 2));
    EXPECT_EQ(worker.Pending(), 2u);
    // With no thread to drain the queue, Stop() must empty it itself: a handler gets both tasks in
    // order, and without one they are dropped.
    worker.Stop();
    EXPECT_EQ(worker.Pending(), 0u);
    EXPECT_EQ(handled, (withHandler ? std::vector<uint32_t>{1, 2} : std::vector<uint32_t>{}));
    worker.PostTask(Numbered(tkKernelRecord, 0, 3));  // after Stop: never handled
    EXPECT_EQ(handled.size(), withHandler ? 2u : 0u);
  }
}

}  // namespace
}  // namespace fsrv
