#pragma once
// A periodic job scheduler for schedules of the form "@every <duration>" ("@every 30s").
//
// A job's first run is one interval after Start (or after AddFunc, when the scheduler already
// runs), then once every interval. Run times fall on whole seconds; an interval below one second
// is raised to one second and a fraction of a second is dropped. Every run is started on a thread
// of its own, so runs overlap when one lasts longer than the interval; at most
// `maxConcurrentRuns` runs are in progress at once, and a run that falls due beyond that bound is
// skipped with a warning line. A run that throws is reported on standard error (the process-wide
// logger) and does not stop the schedule.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace base {

// The time source of a scheduler; replaceable so that tests do not sleep through intervals.
class SchedulerClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~SchedulerClock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks with `lock` released until Now() reaches `deadline` or `wake` is notified; may return
  // early (the caller checks again). `deadline` == TimePoint::max() means "until notified".
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         TimePoint deadline) const = 0;
};

// The wall clock.
const SchedulerClock& SystemSchedulerClock();

// Parses "@every <duration>": an optional sign, then one or more <integer><unit> with the units
// h, m, s, ms, us, ns ("@every 30s", "@every 1m30s", "@every -5s"). Returns the interval as
// used: at least one second, whole seconds.
Result<std::chrono::seconds> ParseEverySchedule(std::string_view spec);

class Scheduler {
 public:
  struct Options {
    const SchedulerClock* clock = nullptr;  // not owned; nullptr means the wall clock
    size_t maxConcurrentRuns = 4;           // runs in progress at once over all jobs
  };

  Scheduler();
  explicit Scheduler(Options options);
  // Stop()s. Runs in progress go on to their end on their own threads.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job with the schedule `spec`; fails (and adds nothing) when `spec` cannot be parsed.
  // Safe to call from any thread, before or after Start.
  Error AddFunc(std::string_view spec, std::function<void()> job);

  // Starts the timer thread; does nothing when already running.
  void Start();
  // Ends further runs and joins the timer thread (which never runs jobs itself, so this returns
  // at once); runs in progress are not interrupted or waited for. Does nothing when not running.
  void Stop();
  bool Running() const;

  // Runs in progress (tests).
  size_t ActiveRuns() const;

 private:
  struct Entry {
    std::chrono::seconds interval;
    std::function<void()> job;
    SchedulerClock::TimePoint next;
  };
  struct Shared;

  void loop(uint64_t generation);
  void launch(const std::function<void()>& job);

  const SchedulerClock* clock_;
  std::shared_ptr<Shared> shared_;  // outlives the scheduler while runs are in progress
  mutable std::mutex mu_;           // guards entries_, running_ and the timer's wake-ups
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  bool running_ = false;
  uint64_t generation_ = 0;  // counts Starts; a timer thread serves one generation
  std::thread timer_;
};

}  // namespace base
