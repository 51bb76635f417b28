#include "base/periodic_timer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <utility>

namespace base {

// The timer's handler holds the state, so it outlives the PeriodicTimer until the handler has seen
// `stopped`.
struct PeriodicTimer::State : std::enable_shared_from_this<State> {
  State(boost::asio::io_context& loop, std::chrono::milliseconds period, std::function<void()> fn)
      : timer(loop), every(period), tick(std::move(fn)) {}

  void Arm() {
    timer.expires_after(every);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->mu);
        if (self->stopped) return;
        self->tick();
      }
      self->Arm();
    });
  }

  boost::asio::steady_timer timer;  // used only by the handler, one wait at a time
  std::mutex mu;                    // guards stopped: Stop waits for a run in progress
  bool stopped = false;
  const std::chrono::milliseconds every;
  const std::function<void()> tick;
};

PeriodicTimer::~PeriodicTimer() { Stop(); }

void PeriodicTimer::Start(boost::asio::io_context& loop, std::chrono::milliseconds every,
                          std::function<void()> tick) {
  state_ = std::make_shared<State>(loop, every, std::move(tick));
  state_->Arm();
}

void PeriodicTimer::Stop() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
}

}  // namespace base
