#include "base/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace base {

namespace {

using TimePoint = SchedulerClock::TimePoint;

class SystemClock final : public SchedulerClock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 TimePoint deadline) const override {
    if (deadline == TimePoint::max()) {
      wake.wait(lock);
    } else {
      wake.wait_until(lock, deadline);
    }
  }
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

struct Scheduler::Shared {
  explicit Shared(size_t max) : maxRuns(max) {}
  const size_t maxRuns;
  std::atomic<size_t> active{0};
};

Scheduler::Scheduler() : Scheduler(Options{}) {}

Scheduler::Scheduler(Options options)
    : clock_(options.clock != nullptr ? options.clock : &SystemSchedulerClock()),
      shared_(std::make_shared<Shared>(std::max<size_t>(options.maxConcurrentRuns, 1))) {}

Scheduler::~Scheduler() { Stop(); }

Error Scheduler::AddFunc(std::string_view spec, std::function<void()> job) {
  auto interval = ParseEverySchedule(spec);
  if (!interval.ok()) return interval.error();
  std::lock_guard lock(mu_);
  Entry e{*interval, std::move(job), TimePoint::max()};
  if (running_) e.next = nextRun(clock_->Now(), e.interval);
  entries_.push_back(std::move(e));
  wake_.notify_all();
  return {};
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  ++generation_;
  TimePoint now = clock_->Now();
  for (auto& e : entries_) e.next = nextRun(now, e.interval);
  timer_ = std::thread([this, generation = generation_] { loop(generation); });
}

void Scheduler::Stop() {
  std::thread timer;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    timer = std::move(timer_);
    wake_.notify_all();
  }
  if (timer.joinable()) timer.join();
}

bool Scheduler::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t Scheduler::ActiveRuns() const { return shared_->active.load(); }

void Scheduler::loop(uint64_t generation) {
  std::unique_lock lock(mu_);
  // A Stop followed at once by a Start may find this thread still here: it must not go on.
  while (running_ && generation == generation_) {
    TimePoint now = clock_->Now();
    TimePoint next = TimePoint::max();
    for (auto& e : entries_) {
      if (e.next <= now) {
        launch(e.job);
        e.next = nextRun(now, e.interval);
      }
      next = std::min(next, e.next);
    }
    clock_->WaitUntil(lock, wake_, next);
  }
}

void Scheduler::launch(const std::function<void()>& job) {
  auto shared = shared_;
  size_t active = shared->active.load();
  do {
    if (active >= shared->maxRuns) {
      StdLogger().Log(Level::kWarning, "cron: run skipped, earlier runs still in progress",
                      {{"running", LogText(active)}});
      return;
    }
  } while (!shared->active.compare_exchange_weak(active, active + 1));
  try {
    std::thread([shared, job] {
      try {
        job();
      } catch (const std::exception& e) {
        StdLogger().Log(Level::kError, "cron: run failed", {{"error", e.what()}});
      } catch (...) {
        StdLogger().Log(Level::kError, "cron: run failed", {{"error", "unknown exception"}});
      }
      shared->active.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    shared->active.fetch_sub(1);
    StdLogger().Log(Level::kError, "cron: cannot start a run", {{"error", e.what()}});
  }
}

}  // namespace base
