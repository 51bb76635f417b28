/*
 * Starts a 5 ms timer whose third run is slow, calls Stop during that run, and checks that Stop
 * returns only once the run has ended and that no further run is counted.
 */
#include "base/periodic_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/event_loop.h"
#include "support/eventually.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTimer, StopWaitsForTheRunInProgressAndNoRunFollows) {
  EventLoop loop(2);
  loop.Start();
  std::atomic<int> runs{0};
  std::atomic<bool> inSlowRun{false}, slowRunEnded{false};
  PeriodicTimer timer;
  timer.Start(loop.context(), 5ms, [&] {
    if (++runs != 3) return;
    inSlowRun = true;
    std::this_thread::sleep_for(200ms);
    slowRunEnded = true;
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return inSlowRun.load(); }, 5s, 1ms));
  timer.Stop();
  EXPECT_TRUE(slowRunEnded);
  const int seen = runs;
  // Ten periods of the timer, so one still alive would have raised the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs, seen);
  timer.Stop();  // idempotent
}

}  // namespace
}  // namespace base
