#pragma once
// A function run on a timer of the event loop, once every interval, until stopped: the periodic
// evaluations of the operators' pages and probes.

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace base {

class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  // Stop()s.
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Runs `tick` on a thread of `loop` every `every`, the first time one interval from now, until
  // Stop. Runs never overlap. Call once.
  void Start(boost::asio::io_context& loop, std::chrono::milliseconds every,
             std::function<void()> tick);
  // Ends the runs: a run in progress is waited for and none starts after this returns. Safe from
  // any thread but a run's own; idempotent; does nothing before Start.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the pending timer wait
};

}  // namespace base
