#pragma once
// The handling of pushes runs off the HTTP server's I/O threads, on a small pool of worker threads
// fed by a bounded queue. When the queue is full a push waits for room (the sender is not answered
// meanwhile, which slows it down); a push that finds no room within the wait limit is dropped with
// an error line that gives its size and the running count of dropped pushes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bridge {

struct PushQueueSettings {
  size_t queueSize = 1024;                     // pushes queued for a worker; 0 means the default
  std::chrono::milliseconds waitLimit{10000};  // longest wait for room before a push is dropped
  size_t workers = 4;                          // handling threads; 0 means one
  // Pushes that may wait for room at once; beyond that a push is dropped at once.
  // 0 means as many as queueSize.
  size_t waitersMax = 0;
};

class PushQueue {
 public:
  using Task = std::function<void()>;
  // Called exactly once per push: true once the push is queued, false when it is dropped.
  using Done = std::function<void(bool queued)>;

  explicit PushQueue(PushQueueSettings settings);
  // Stops taking pushes, drops the waiting ones, lets the queued ones run and joins the threads.
  ~PushQueue();
  PushQueue(const PushQueue&) = delete;
  PushQueue& operator=(const PushQueue&) = delete;

  // Offers a push of `size` bytes whose handling is `task`. `done` runs on the calling thread when
  // there is room (or the push is dropped at once), otherwise later on a worker thread (room came)
  // or on the queue's timer thread (the wait limit passed). `done` must not block. Exceptions
  // thrown by `task` are caught and logged.
  void Submit(Task task, size_t size, Done done);

  // Pushes dropped so far.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct Waiting {
    Task task;
    size_t size;
    Done done;
    std::chrono::steady_clock::time_point deadline;
  };

  void workerLoop();
  void timerLoop();
  void drop(size_t size, const Done& done);

  const PushQueueSettings settings_;
  std::mutex mu_;                    // guards queue_, waiting_ and stopping_
  std::condition_variable workCv_;   // a task was queued, or stopping
  std::condition_variable timerCv_;  // a push started waiting, or stopping
  std::deque<Task> queue_;
  std::deque<Waiting> waiting_;  // in arrival order, so the front has the earliest deadline
  bool stopping_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::vector<std::thread> workers_;
  std::thread timer_;
};

}  // namespace bridge
