#pragma once
// The handling of pushes runs off the event loop, on a small pool of worker threads fed by a
// bounded queue (in pushes and in the bytes of their bodies): a handler may block (a worksheet row
// is a request to the platform). The byte bound keeps what is acknowledged and not yet handled to
// a fraction of a second of handling, whatever the size of the pushes. When the queue is full a
// push waits for room (the sender is not answered meanwhile, which slows it down);
// a push that finds no room within the wait limit is dropped, on a timer of the event loop, with
// an error line that gives its size and the running count of dropped pushes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}
namespace prometheus {
class Counter;
}

namespace bridge {

struct PushQueueSettings {
  size_t queueSize = 1024;  // pushes queued for a worker; 0 means the default
  // Bytes of the queued pushes' bodies; a push finding the queue empty enters whatever its size.
  // 0 means the default.
  size_t queueBytes = size_t{512} << 10;
  std::chrono::milliseconds waitLimit{10000};  // longest wait for room before a push is dropped
  // Handling threads; 0 means one. Handlers no longer wait for the broker, so one keeps up with
  // the push rate; more help only where worksheet rows are written (each row is a request).
  size_t workers = 1;
  // Pushes that may wait for room at once; beyond that a push is dropped at once.
  // 0 means as many as queueSize.
  size_t waitersMax = 0;
  // The workers take nothing until Release: pushes queue up (and wait, and are dropped at their
  // wait limit) meanwhile. For pushes left from an earlier run that must go first.
  bool held = false;
};

class PushQueue {
 public:
  using Task = std::function<void()>;
  // Called exactly once per push: true once the push is queued, false when it is dropped.
  using Done = std::function<void(bool queued)>;
  // Tasks that go before every queued one, taken one at a time until it returns none.
  using Prelude = std::function<std::optional<Task>()>;

  // `loop` (the process's event loop, which must outlive the queue's handlers on it) runs the
  // wait-limit timer. `dropped` (not owned, may be null) counts the dropped pushes.
  PushQueue(PushQueueSettings settings, boost::asio::io_context& loop,
            prometheus::Counter* dropped = nullptr);
  // Stops taking pushes, drops the waiting ones, lets the queued ones run and joins the threads.
  ~PushQueue();
  PushQueue(const PushQueue&) = delete;
  PushQueue& operator=(const PushQueue&) = delete;

  // Offers a push of `size` bytes whose handling is `task`. `done` runs on the calling thread when
  // there is room (or the push is dropped at once), otherwise later on a worker thread (room came)
  // or on a loop thread (the wait limit passed). `done` must not block. Exceptions thrown by
  // `task` are caught and logged.
  void Submit(Task task, size_t size, Done done);

  // Lets the workers go (settings.held): they first take the tasks of `prelude` (may be empty),
  // then the queue. `prelude` is called on the workers, one call at a time, until it gives none;
  // it must not call Submit. Later calls do nothing. Safe from any thread.
  void Release(Prelude prelude);

  // Pushes dropped so far.
  uint64_t Dropped() const;

 private:
  struct Shared;
  void workerLoop();
  static void runTask(Task& task);

  std::shared_ptr<Shared> shared_;  // also held by the pending timer wait
  std::vector<std::thread> workers_;
};

}  // namespace bridge
