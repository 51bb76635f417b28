#pragma once
// A periodic job scheduler for schedules of the form "@every <duration>" ("@every 30s").
//
// A job's first run is one interval after Start (or after AddFunc, when the scheduler already
// runs), then once every interval. Run times fall on whole seconds; an interval below one second
// is raised to one second and a fraction of a second is dropped. The schedule is kept by a timer of
// the event loop, and a run starts on a loop thread: a job starts its work (a chain of
// asynchronous requests) and reports its end through the `done` it is handed, so runs overlap when
// one lasts longer than the interval; at most `maxConcurrentRuns` runs are in progress at once,
// and a run that falls due beyond that bound is skipped with a warning line. A job that throws is
// reported on standard error (the process-wide logger), counts as ended and does not stop the
// schedule.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace boost::asio {
class io_context;
}

namespace base {

// The time source of a scheduler; replaceable so that tests do not sleep through intervals.
class SchedulerClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~SchedulerClock() = default;
  virtual TimePoint Now() const = 0;
  // The scheduler reads the clock again at least this often while it waits for the next run, so
  // that a clock that jumps (or a test's clock that is set) is followed.
  virtual std::chrono::milliseconds RecheckEvery() const = 0;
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
    boost::asio::io_context* loop = nullptr;  // runs the timer; not owned; required
    const SchedulerClock* clock = nullptr;    // not owned; nullptr means the wall clock
    size_t maxConcurrentRuns = 4;             // runs in progress at once over all jobs
  };

  explicit Scheduler(Options options);
  // Stop()s. Runs in progress go on to their end.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A run: must not block; calls `done` once, from any thread, when its work has ended.
  using Job = std::function<void(std::function<void()> done)>;

  // Adds a job with the schedule `spec`; fails (and adds nothing) when `spec` cannot be parsed.
  // Safe to call from any thread, before or after Start.
  Error AddFunc(std::string_view spec, Job job);

  // Starts the schedule; does nothing when already running.
  void Start();
  // Ends further runs at once; runs in progress are not interrupted or waited for. Does nothing
  // when not running.
  void Stop();
  bool Running() const;

  // Runs in progress (tests).
  size_t ActiveRuns() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // also held by the timer's wait and by runs in progress
};

}  // namespace base
