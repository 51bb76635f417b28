/*
 * Drives the scheduler with schedule texts, throwing jobs, jobs left open and jobs added late, and
 * checks when runs start and how they are counted. Where timing must be exact, a test moves a
 * manual clock that the scheduler keeps polling, then waits with Eventually for a run or sleeps
 * briefly to show that none came. A job ends its run by calling the `done` it is given, or by
 * throwing. The schedulers share one event loop, while clocks and counters belong to the single
 * test.
 */
#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/log.h"
#include "support/eventually.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using TimePoint = SchedulerClock::TimePoint;

// A clock that only moves when the test says so. The scheduler reads it every millisecond.
class ManualClock final : public SchedulerClock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  TimePoint Now() const override { return now_.load(); }
  std::chrono::milliseconds RecheckEvery() const override { return 1ms; }
  void Set(TimePoint t) { now_.store(t); }

 private:
  // Atomic because the test thread moves the time while the scheduler reads it on another thread.
  std::atomic<TimePoint> now_;
};

TimePoint At(std::chrono::milliseconds sinceEpoch) { return TimePoint(sinceEpoch); }

// The event loop that keeps every schedule of these tests.
boost::asio::io_context& Loop() {
  static EventLoop* loop = [] {
    auto* l = new EventLoop(1);  // lives for the whole test process
    l->Start();
    return l;
  }();
  return loop->context();
}

TEST(EverySchedule, Parsing) {
  struct Case {
    const char* spec;
    long long seconds;  // 0: rejected
  };
  // Intervals below one second, negative ones included, become 1, and fractions are dropped:
  // 1500ms gives 1 and 2500ms gives 2. A number needs a unit unless it is 0, so "@every 5" is
  // rejected but "@every 0" is not. The prefix must match in letter case, with exactly one space
  // after it.
  const Case cases[] = {
      {"@every 5s", 5},     {"@every 30s", 30},
      {"@every 0s", 1},     {"@every -5s", 1},
      {"@every 0", 1},      {"@every 1500ms", 1},
      {"@every 2500ms", 2}, {"@every 1m30s", 90},
      {"@every 2h", 7200},  {"@every 5", 0},
      {"@every 5x", 0},     {"@every s", 0},
      {"@every", 0},        {"@every ", 0},
      {"@every  5s", 0},    {"@every 5s ", 0},
      {"every 5s", 0},      {"*/5 * * * * *", 0},
      {"@EVERY 5s", 0},     {"@every 99999999999999999999s", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseEverySchedule(c.spec);
    if (c.seconds == 0) {
      EXPECT_FALSE(got.ok()) << c.spec;
    } else {
      ASSERT_TRUE(got.ok()) << c.spec << ": " << got.error().text();
      EXPECT_EQ(got->count(), c.seconds) << c.spec;
    }
  }
  // AddFunc has to hand the rejection on to its caller, and does so before any Start.
  Scheduler s({.loop = &Loop()});
  EXPECT_TRUE(s.AddFunc("@every 5", [](auto done) { done(); }).failed());
}

TEST(Scheduler, RunsOnWholeSecondsOneIntervalAfterStartAndSurvivesAThrowingRun) {
  ManualClock clock(At(10'300ms));
  Scheduler s({.loop = &Loop(), .clock = &clock});
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.AddFunc("@every 5s", [&](auto done) {
                 if (++runs == 1) throw std::runtime_error("first run fails");
                 done();
               }).ok());
  s.Start();
  clock.Set(At(14'999ms));
  // Leaves time for many clock readings one millisecond before the run is due, so an early start
  // would be counted.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), 0);
  // Capturing begins before the clock reaches 15 s, since that step sets off the run whose error
  // line is wanted.
  testing::internal::CaptureStderr();
  clock.Set(At(15'000ms));  // 10.3 s + 5 s, fraction dropped
  // The throwing run does not reach done, so ActiveRuns falling to 0 shows that the exception
  // ended it.
  bool ran = Eventually([&] { return runs.load() == 1 && s.ActiveRuns() == 0; });
  base::FlushLogs();  // the error line is written by the log writer thread
  std::string report = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);
  EXPECT_NE(report.find("level=error msg=\"cron: run failed\" error=\"first run fails\""),
            std::string::npos)
      << report;
  clock.Set(At(20'000ms));
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));

  s.Stop();
  EXPECT_FALSE(s.Running());
  // The next run would have been due at 25 s, so a schedule still alive would start one now.
  clock.Set(At(40'000ms));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), 2);
}

TEST(Scheduler, JobAddedWhileRunningStartsOneIntervalAfterItsAddition) {
  ManualClock clock(At(0ms));
  Scheduler s({.loop = &Loop(), .clock = &clock});
  s.Start();
  // 7.6 s + 3 s = 10.6 s, which becomes 10 s without its fraction. Counting from Start at 0 s
  // would instead have made a run due at 3 s.
  clock.Set(At(7'600ms));
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.AddFunc("@every 3s", [&](auto done) {
                 ++runs;
                 done();
               }).ok());
  clock.Set(At(9'999ms));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), 0);
  clock.Set(At(10'000ms));
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
}

TEST(Scheduler, OverlappingRunsAreBounded) {
  ManualClock clock(At(0ms));
  Scheduler s({.loop = &Loop(), .clock = &clock, .maxConcurrentRuns = 2});
  std::mutex mu;
  std::vector<std::function<void()>> unfinished;  // the runs' `done`, called by the test
  std::atomic<int> started{0};
  ASSERT_TRUE(s.AddFunc("@every 1s", [&](std::function<void()> done) {
                 ++started;
                 std::lock_guard lock(mu);
                 unfinished.push_back(std::move(done));
               }).ok());
  s.Start();
  // Runs start at 1 s and 2 s and stay open, so at 3 s and 4 s the limit keeps started at 2. There
  // the wait succeeds at once, and the sleep gives the scheduler time to see the new second.
  for (int i = 1; i <= 4; ++i) {
    clock.Set(At(std::chrono::seconds(i)));
    ASSERT_TRUE(Eventually([&] { return started.load() == std::min(i, 2); })) << i;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.ActiveRuns(), 2u);
  {
    std::lock_guard lock(mu);
    for (auto& done : unfinished) {
      done();
      done();  // a second call changes nothing
    }
    unfinished.clear();
  }
  EXPECT_EQ(s.ActiveRuns(), 0u);
  clock.Set(At(5s));
  ASSERT_TRUE(Eventually([&] { return started.load() == 3; }));
  s.Stop();
  std::lock_guard lock(mu);
  for (auto& done : unfinished) done();
}

TEST(Scheduler, WallClockOneSecondJob) {
  Scheduler s({.loop = &Loop()});
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.AddFunc("@every 1s", [&](auto done) {
                 if (++runs == 1) throw 42;  // not even a std::exception
                 done();
               }).ok());
  s.Start();
  // First run at the second whole second from now at the latest, the next one a second later.
  ASSERT_TRUE(Eventually([&] { return runs.load() >= 2; }, 5s));
  s.Stop();
  int seen = runs.load();
  // Longer than one interval, so a schedule that outlived Stop would have run again.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(runs.load(), seen);
}

}  // namespace
}  // namespace base
