#include "ops/readiness.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "base/log.h"

namespace ops {

// The periodic evaluation: the timer's handler holds it, so it outlives the Readiness until the
// handler has seen `stopped`.
struct Readiness::Watch : std::enable_shared_from_this<Watch> {
  Watch(boost::asio::io_context& loop, Readiness* r, std::chrono::milliseconds every)
      : timer(loop), readiness(r), every(every) {}

  void Arm() {
    timer.expires_after(every);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->mu);
        if (self->stopped) return;
        self->readiness->Check();
      }
      self->Arm();
    });
  }

  boost::asio::steady_timer timer;  // used only by the handler, one wait at a time
  std::mutex mu;                    // guards stopped: Stop waits for an evaluation in progress
  bool stopped = false;
  Readiness* readiness;
  const std::chrono::milliseconds every;
};

Readiness::Readiness(std::vector<std::string> parts, base::Logger& logger) : logger_(logger) {
  for (auto& name : parts) parts_.push_back(Part{std::move(name), {}});
}

Readiness::Readiness()
    : Readiness({kBrokerPart, kControlChannelPart, kDriverStartPart, kJournalPart},
                base::StdLogger()) {}

Readiness::~Readiness() { Stop(); }

void Readiness::SetProbe(const std::string& part, std::function<bool()> probe) {
  std::lock_guard lock(mu_);
  for (auto& p : parts_) {
    if (p.name == part) p.probe = std::move(probe);
  }
}

std::vector<std::string> Readiness::Check() {
  std::vector<std::string> notReady;
  std::lock_guard lock(mu_);
  for (const auto& p : parts_) {
    if (!p.probe || !p.probe()) notReady.push_back(p.name);
  }
  const bool ready = notReady.empty();
  if (ready != ready_) {
    ready_ = ready;
    if (ready) {
      logger_.Info("服务已就绪");
    } else {
      std::string names;
      for (const auto& n : notReady) names += (names.empty() ? "" : ",") + n;
      logger_.Warn("服务未就绪: " + names);
    }
  }
  return notReady;
}

void Readiness::StartWatch(boost::asio::io_context& loop, std::chrono::milliseconds every) {
  watch_ = std::make_shared<Watch>(loop, this, every);
  watch_->Arm();
}

void Readiness::Stop() {
  if (!watch_) return;
  std::lock_guard lock(watch_->mu);
  watch_->stopped = true;
}

}  // namespace ops
