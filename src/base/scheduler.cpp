#include "base/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"

namespace base {

namespace {

using TimePoint = SchedulerClock::TimePoint;

class SystemClock final : public SchedulerClock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  // Run times are wall-clock seconds: follow a clock that is set.
  std::chrono::milliseconds RecheckEvery() const override { return std::chrono::seconds(1); }
};

// The next run time: one interval on, with the fraction of a second of `now` dropped.
TimePoint nextRun(TimePoint now, std::chrono::seconds interval) {
  auto sinceEpoch = now.time_since_epoch();
  auto fraction = sinceEpoch - std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  return now + interval - fraction;
}

// Parses a duration of Go's form restricted to integers: "90s", "1m30s", "-5s", "0".
// Returns nanoseconds.
Result<int64_t> parseDuration(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("invalid duration \"{}\"", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return bad();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  while (!s.empty()) {
    if (s[0] < '0' || s[0] > '9') return bad();
    int64_t n = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (n > (kMax - (s[0] - '0')) / 10) return bad();
      n = n * 10 + (s[0] - '0');
      s.remove_prefix(1);
    }
    size_t unitLen = 0;
    while (unitLen < s.size() && (s[unitLen] < '0' || s[unitLen] > '9')) ++unitLen;
    std::string_view unit = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    int64_t scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "µs") {
      scale = 1'000;
    } else if (unit == "ms") {
      scale = 1'000'000;
    } else if (unit == "s") {
      scale = 1'000'000'000;
    } else if (unit == "m") {
      scale = 60'000'000'000;
    } else if (unit == "h") {
      scale = 3'600'000'000'000;
    } else if (unit.empty()) {
      return Fail(fmt::format("missing unit in duration \"{}\"", text));
    } else {
      return Fail(fmt::format("unknown unit \"{}\" in duration \"{}\"", unit, text));
    }
    if (n > kMax / scale || total > kMax - n * scale) return bad();
    total += n * scale;
  }
  return negative ? -total : total;
}

}  // namespace

const SchedulerClock& SystemSchedulerClock() {
  static const SystemClock clock;
  return clock;
}

Result<std::chrono::seconds> ParseEverySchedule(std::string_view spec) {
  constexpr std::string_view kPrefix = "@every ";
  if (spec.substr(0, kPrefix.size()) != kPrefix) {
    return Fail(fmt::format("unsupported schedule \"{}\": expected @every <duration>", spec));
  }
  auto nanos = parseDuration(spec.substr(kPrefix.size()));
  if (!nanos.ok()) {
    return Fail(fmt::format("failed to parse duration {}: {}", spec, nanos.error().text()));
  }
  auto interval =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(*nanos));
  return std::max(interval, std::chrono::seconds(1));
}

struct Scheduler::Shared : std::enable_shared_from_this<Shared> {
  struct Entry {
    std::chrono::seconds interval;
    Job job;
    TimePoint next;
  };

  Shared(boost::asio::io_context& loop, const SchedulerClock* c, size_t max)
      : clock(c), maxRuns(max), timer(loop) {}

  // With `mu` held: waits for the earliest run (at most the clock's recheck span).
  void arm() {
    TimePoint next = TimePoint::max();
    for (const auto& e : entries) next = std::min(next, e.next);
    auto wait = clock->RecheckEvery();
    if (next != TimePoint::max()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(next - clock->Now());
      wait = std::clamp(until, std::chrono::milliseconds(0), wait);
    }
    timer.expires_after(wait);
    timer.async_wait(
        [self = shared_from_this(), generation = generation](const boost::system::error_code& ec) {
          if (!ec) self->fire(generation);
        });
  }

  // On a loop thread: starts the runs that are due, then waits for the next.
  void fire(uint64_t gen) {
    std::vector<Job> due;
    {
      std::lock_guard lock(mu);
      // A Stop, or a change of the schedule, superseded this wait.
      if (!running || gen != generation) return;
      const TimePoint now = clock->Now();
      for (auto& e : entries) {
        if (e.next <= now) {
          due.push_back(e.job);
          e.next = nextRun(now, e.interval);
        }
      }
      arm();
    }
    for (const auto& job : due) launch(job);
  }

  void launch(const Job& job);

  const SchedulerClock* const clock;
  const size_t maxRuns;
  // Held by the runs, which may outlive the scheduler (and its timer and loop).
  std::shared_ptr<std::atomic<size_t>> active = std::make_shared<std::atomic<size_t>>(0);
  mutable std::mutex mu;  // guards entries, running, generation and every use of the timer
  std::vector<Entry> entries;
  bool running = false;
  uint64_t generation = 0;  // a timer wait serves one generation
  boost::asio::steady_timer timer;
};

Scheduler::Scheduler(Options options)
    : shared_(std::make_shared<Shared>(
          *options.loop, options.clock != nullptr ? options.clock : &SystemSchedulerClock(),
          std::max<size_t>(options.maxConcurrentRuns, 1))) {}

Scheduler::~Scheduler() { Stop(); }

Error Scheduler::AddFunc(std::string_view spec, Job job) {
  auto interval = ParseEverySchedule(spec);
  if (!interval.ok()) return interval.error();
  Shared& d = *shared_;
  std::lock_guard lock(d.mu);
  Shared::Entry e{*interval, std::move(job), TimePoint::max()};
  if (d.running) e.next = nextRun(d.clock->Now(), e.interval);
  d.entries.push_back(std::move(e));
  if (d.running) {
    ++d.generation;
    d.arm();
  }
  return {};
}

void Scheduler::Start() {
  Shared& d = *shared_;
  std::lock_guard lock(d.mu);
  if (d.running) return;
  d.running = true;
  ++d.generation;
  const TimePoint now = d.clock->Now();
  for (auto& e : d.entries) e.next = nextRun(now, e.interval);
  d.arm();
}

void Scheduler::Stop() {
  Shared& d = *shared_;
  std::lock_guard lock(d.mu);
  if (!d.running) return;
  d.running = false;
  ++d.generation;
  d.timer.cancel();
}

bool Scheduler::Running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

size_t Scheduler::ActiveRuns() const { return shared_->active->load(); }

// Runs on a loop thread, inside the timer's handler: the job only starts its work.
void Scheduler::Shared::launch(const Job& job) {
  std::shared_ptr<std::atomic<size_t>> counter = active;
  size_t n = counter->load();
  do {
    if (n >= maxRuns) {
      StdLogger().Log(Level::kWarning, "cron: run skipped, earlier runs still in progress",
                      {{"running", LogText(n)}});
      return;
    }
  } while (!counter->compare_exchange_weak(n, n + 1));
  // Held by the run, which may outlive the scheduler; ends the run once, however it ends.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto done = [counter, ended] {
    if (!ended->exchange(true)) counter->fetch_sub(1);
  };
  try {
    job(done);
  } catch (const std::exception& e) {
    StdLogger().Log(Level::kError, "cron: run failed", {{"error", e.what()}});
    done();
  } catch (...) {
    StdLogger().Log(Level::kError, "cron: run failed", {{"error", "unknown exception"}});
    done();
  }
}

}  // namespace base
