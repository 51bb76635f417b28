#include "bridge/push_queue.h"

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "transport/publish_batch.h"

namespace bridge {

namespace {

// At most this many pushes share one hand-over to the transports: the group's first points wait
// for its last push, which for 8 pushes of 10 alarms stays under a millisecond.
constexpr size_t kGroupMax = 8;

PushQueueSettings normalized(PushQueueSettings s) {
  if (s.queueSize == 0) s.queueSize = PushQueueSettings{}.queueSize;
  if (s.queueBytes == 0) s.queueBytes = PushQueueSettings{}.queueBytes;
  if (s.workers == 0) s.workers = 1;
  if (s.waitersMax == 0) s.waitersMax = s.queueSize;
  if (s.waitLimit.count() < 0) s.waitLimit = std::chrono::milliseconds(0);
  return s;
}

}  // namespace

struct PushQueue::Shared : std::enable_shared_from_this<Shared> {
  struct Waiting {
    Task task;
    size_t size;
    Done done;
    std::chrono::steady_clock::time_point deadline;
  };

  Shared(PushQueueSettings s, boost::asio::io_context& loop, prometheus::Counter* counter)
      : settings(normalized(s)), held(settings.held), timer(loop), droppedCount(counter) {}

  void drop(size_t size, const Done& done) {
    const uint64_t count = dropped.fetch_add(1) + 1;
    if (droppedCount != nullptr) droppedCount->Increment();
    base::StdLogger().Error(
        fmt::format("推送队列已满, 丢弃推送, 大小: {} 字节, 累计丢弃: {}", size, count));
    if (done) done(false);
  }

  // With `mu` held: whether a push of `size` bytes fits in the queue now.
  bool fits(size_t size) const {
    return queue.size() < settings.queueSize &&
           (queue.empty() || queuedBytes + size <= settings.queueBytes);
  }
  void enter(Task task, size_t size) {
    queue.push_back(Queued{std::move(task), size});
    queuedBytes += size;
  }

  // On a loop thread: wakes workers for what was queued since the last wake-up.
  void wake() {
    size_t queued;
    {
      std::lock_guard lock(mu);
      wakePosted = false;
      queued = queue.size();
    }
    if (queued > 1) {
      workCv.notify_all();
    } else {
      workCv.notify_one();
    }
  }

  // With `mu` held: makes the timer fire at the earliest deadline, unless it is already armed.
  void arm() {
    if (armed || waiting.empty() || stopping) return;
    armed = true;
    timer.expires_at(waiting.front().deadline);
    timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code&) { self->expire(); });
  }

  // On a loop thread: drops the pushes whose wait limit has passed.
  void expire() {
    std::deque<Waiting> expired;
    {
      std::lock_guard lock(mu);
      armed = false;
      if (stopping) return;
      const auto now = std::chrono::steady_clock::now();
      while (!waiting.empty() && waiting.front().deadline <= now) {
        expired.push_back(std::move(waiting.front()));
        waiting.pop_front();
      }
      arm();
    }
    for (auto& w : expired) drop(w.size, w.done);
  }

  const PushQueueSettings settings;
  std::mutex mu;  // guards queue, waiting, stopping, armed, wakePosted and every use of the timer
  std::condition_variable workCv;  // a task was queued, or stopping
  struct Queued {
    Task task;
    size_t size;
  };
  std::deque<Queued> queue;
  size_t queuedBytes = 0;       // the sizes of what `queue` holds
  std::deque<Waiting> waiting;  // in arrival order, so the front has the earliest deadline
  bool stopping = false;
  bool armed = false;
  bool wakePosted = false;     // a wake-up of the workers waits to run on the loop
  bool held;                   // the workers wait for Release
  bool preludeActive = false;  // the prelude may still give tasks
  // Set once by Release (before preludeActive), then only called, under preludeMu: one caller
  // at a time keeps its tasks in order, and the queue's lock is not held while it reads them.
  Prelude prelude;
  std::mutex preludeMu;
  boost::asio::steady_timer timer;
  prometheus::Counter* const droppedCount;  // the metrics' count of dropped pushes, may be null
  std::atomic<uint64_t> dropped{0};
};

PushQueue::PushQueue(PushQueueSettings settings, boost::asio::io_context& loop,
                     prometheus::Counter* dropped)
    : shared_(std::make_shared<Shared>(settings, loop, dropped)) {
  workers_.reserve(shared_->settings.workers);
  for (size_t i = 0; i < shared_->settings.workers; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "zavo-push");
      workerLoop();
    });
  }
}

PushQueue::~PushQueue() {
  std::deque<Shared::Waiting> waiting;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    waiting.swap(shared_->waiting);
    shared_->timer.cancel();
  }
  shared_->workCv.notify_all();
  for (auto& w : waiting) shared_->drop(w.size, w.done);
  for (auto& t : workers_) t.join();
}

uint64_t PushQueue::Dropped() const { return shared_->dropped.load(); }

void PushQueue::Release(Prelude prelude) {
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->held) return;
    shared_->held = false;
    shared_->prelude = std::move(prelude);
    shared_->preludeActive = static_cast<bool>(shared_->prelude);
  }
  shared_->workCv.notify_all();
}

void PushQueue::Submit(Task task, size_t size, Done done) {
  Shared& d = *shared_;
  {
    std::unique_lock lock(d.mu);
    if (!d.stopping) {
      // A push that finds others waiting queues up behind them, so pushes keep their order.
      if (d.waiting.empty() && d.fits(size)) {
        d.enter(std::move(task), size);
        // The workers are woken through the loop, after the handlers that are ready now: the
        // pushes read in one round of the loop share one wake-up.
        if (!d.wakePosted) {
          d.wakePosted = true;
          boost::asio::post(d.timer.get_executor(), [self = shared_] { self->wake(); });
        }
        lock.unlock();
        if (done) done(true);
        return;
      }
      if (d.waiting.size() < d.settings.waitersMax) {
        d.waiting.push_back(
            Shared::Waiting{std::move(task), size, std::move(done),
                            std::chrono::steady_clock::now() + d.settings.waitLimit});
        d.arm();
        return;
      }
    }
  }
  d.drop(size, done);
}

void PushQueue::workerLoop() {
  Shared& d = *shared_;
  // Pushes taken one right after another (more were waiting) share one hand-over to the
  // transports' I/O, up to kGroupMax of them: under load the loop wakes once per group instead of
  // once per push. A push that finds nothing behind it hands over as it ends.
  std::optional<transport::PublishBatch> group;
  size_t grouped = 0;
  for (;;) {
    Task task;
    std::vector<Done> admitted;
    {
      std::unique_lock lock(d.mu);
      if (group &&
          (d.queue.empty() || d.preludeActive || d.held || d.stopping || grouped >= kGroupMax)) {
        lock.unlock();
        group.reset();
        grouped = 0;
        lock.lock();
      }
      d.workCv.wait(
          lock, [&d] { return d.stopping || (!d.held && (d.preludeActive || !d.queue.empty())); });
      // Held to the end: what is queued stays unhandled (it is recorded for the next start).
      if (d.held) return;
      if (d.preludeActive && !d.stopping) {
        lock.unlock();
        std::optional<Task> next;
        {
          std::lock_guard order(d.preludeMu);
          next = d.prelude();
        }
        if (next) {
          runTask(*next);
        } else {
          lock.lock();
          d.preludeActive = false;
        }
        continue;
      }
      if (d.queue.empty()) return;  // stopping and drained
      task = std::move(d.queue.front().task);
      d.queuedBytes -= d.queue.front().size;
      d.queue.pop_front();
      // The room just freed goes to the pushes that have waited longest, in their order.
      while (!d.waiting.empty() && d.fits(d.waiting.front().size)) {
        d.enter(std::move(d.waiting.front().task), d.waiting.front().size);
        admitted.push_back(std::move(d.waiting.front().done));
        d.waiting.pop_front();
      }
    }
    if (!admitted.empty()) {
      d.workCv.notify_all();
      for (auto& done : admitted) {
        if (done) done(true);
      }
    }
    if (!group) group.emplace(transport::PublishBatch::Room::kMayWait);
    ++grouped;
    runTask(task);
  }
}

void PushQueue::runTask(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    base::StdLogger().Error(fmt::format("推送处理异常: {}", e.what()));
  } catch (...) {
    base::StdLogger().Error("推送处理异常");
  }
  // What the task holds goes now, before the worker waits for the next one.
  task = nullptr;
}

}  // namespace bridge
