#include "bridge/push_queue.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/log.h"
#include "ops/metrics.h"

namespace bridge {

namespace {

PushQueueSettings normalized(PushQueueSettings s) {
  if (s.queueSize == 0) s.queueSize = PushQueueSettings{}.queueSize;
  if (s.workers == 0) s.workers = 1;
  if (s.waitersMax == 0) s.waitersMax = s.queueSize;
  if (s.waitLimit.count() < 0) s.waitLimit = std::chrono::milliseconds(0);
  return s;
}

}  // namespace

PushQueue::PushQueue(PushQueueSettings settings) : settings_(normalized(settings)) {
  workers_.reserve(settings_.workers);
  for (size_t i = 0; i < settings_.workers; ++i) workers_.emplace_back([this] { workerLoop(); });
  timer_ = std::thread([this] { timerLoop(); });
}

PushQueue::~PushQueue() {
  std::deque<Waiting> waiting;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    waiting.swap(waiting_);
  }
  workCv_.notify_all();
  timerCv_.notify_all();
  for (auto& w : waiting) drop(w.size, w.done);
  for (auto& t : workers_) t.join();
  timer_.join();
}

void PushQueue::Submit(Task task, size_t size, Done done) {
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      // A push that finds others waiting queues up behind them, so pushes keep their order.
      if (queue_.size() < settings_.queueSize && waiting_.empty()) {
        queue_.push_back(std::move(task));
        lock.unlock();
        workCv_.notify_one();
        if (done) done(true);
        return;
      }
      if (waiting_.size() < settings_.waitersMax) {
        waiting_.push_back(Waiting{std::move(task), size, std::move(done),
                                   std::chrono::steady_clock::now() + settings_.waitLimit});
        lock.unlock();
        timerCv_.notify_one();
        return;
      }
    }
  }
  drop(size, done);
}

void PushQueue::drop(size_t size, const Done& done) {
  const uint64_t count = dropped_.fetch_add(1) + 1;
  ops::GlobalMetrics().pushesDropped.Increment();
  base::StdLogger().Error(
      fmt::format("推送队列已满, 丢弃推送, 大小: {} 字节, 累计丢弃: {}", size, count));
  if (done) done(false);
}

void PushQueue::workerLoop() {
  for (;;) {
    Task task;
    bool promoted = false;
    Done admitted;
    {
      std::unique_lock lock(mu_);
      workCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      // The room just freed goes to the push that has waited longest.
      if (!waiting_.empty()) {
        queue_.push_back(std::move(waiting_.front().task));
        admitted = std::move(waiting_.front().done);
        waiting_.pop_front();
        promoted = true;
      }
    }
    if (promoted) {
      workCv_.notify_one();
      if (admitted) admitted(true);
    }
    try {
      task();
    } catch (const std::exception& e) {
      base::StdLogger().Error(fmt::format("推送处理异常: {}", e.what()));
    } catch (...) {
      base::StdLogger().Error("推送处理异常");
    }
  }
}

void PushQueue::timerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (waiting_.empty()) {
      timerCv_.wait(lock);
      continue;
    }
    const auto deadline = waiting_.front().deadline;
    if (std::chrono::steady_clock::now() < deadline) {
      timerCv_.wait_until(lock, deadline);
      continue;
    }
    Waiting expired = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    drop(expired.size, expired.done);
    lock.lock();
  }
}

}  // namespace bridge
