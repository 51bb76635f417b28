// The polling job: the current state of every channel learned at the last start, written as
// points of the channel's asset.

#include "bridge/channel_polling.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "net/async_client.h"
#include "ops/metrics.h"

namespace bridge {

// Lets the polling job reach this object only while it is open, and lets Close wait for runs in
// progress: a run that starts after the gate closed does nothing.
struct ChannelPolling::PollGate {
  std::mutex mu;
  std::condition_variable idle;
  ChannelPolling* polling = nullptr;  // null once closed
  int active = 0;
};

bool ChannelPolling::gateOpen(const std::weak_ptr<PollGate>& gate) {
  auto g = gate.lock();
  if (!g) return false;
  std::lock_guard lock(g->mu);
  return g->polling != nullptr;
}

ChannelPolling::ChannelPolling(const RegistrySlot& registry, AlarmHandler& handler,
                               boost::asio::io_context& loop, net::http::AsyncClient* http,
                               logic::Limits limits, ops::Metrics& metrics,
                               std::function<int64_t()> nowMs, Observer* observer)
    : registry_(registry),
      handler_(handler),
      zavoLimits_(limits),
      metrics_(metrics),
      nowMs_(std::move(nowMs)),
      observer_(observer),
      pollGate_(std::make_shared<PollGate>()),
      ownHttp_(http ? nullptr : std::make_unique<net::http::AsyncClient>(loop)),
      zavoHttp_(http ? http : ownHttp_.get()) {
  pollGate_->polling = this;
}

ChannelPolling::~ChannelPolling() { Close(); }

void ChannelPolling::Close() {
  bool wasOpen = false;
  {
    std::lock_guard lock(pollGate_->mu);
    wasOpen = pollGate_->polling != nullptr;
    pollGate_->polling = nullptr;
  }
  // Ends the request in progress of every run; a run then asks for no further channel. The
  // process's client is ended by its owner once its loop has stopped.
  if (wasOpen && ownHttp_) ownHttp_->Abort();
  {
    std::unique_lock lock(pollGate_->mu);
    pollGate_->idle.wait(lock, [this] { return pollGate_->active == 0; });
  }
}

base::Scheduler::Job ChannelPolling::Job() const {
  std::weak_ptr<PollGate> gate = pollGate_;
  return [gate](std::function<void()> done) {
    auto g = gate.lock();
    if (!g) return done();
    ChannelPolling* self = nullptr;
    {
      std::lock_guard lock(g->mu);
      if (!g->polling) return done();
      self = g->polling;
      ++g->active;
    }
    // Close waits until `active` is back to 0.
    auto ended = [g, done = std::move(done)] {
      {
        std::lock_guard lock(g->mu);
        --g->active;
      }
      g->idle.notify_all();
      done();
    };
    try {
      self->pollChannels(ended);
    } catch (...) {
      ended();
      throw;  // the scheduler reports it
    }
  };
}

void ChannelPolling::pollChannels(std::function<void()> done) {
  const auto started = std::chrono::steady_clock::now();
  const auto reg = registry_.Current();
  std::vector<std::string> codes;
  codes.reserve(reg->chnUniqueMap.size());
  for (const auto& [code, channel] : reg->chnUniqueMap) codes.push_back(code);
  const size_t count = codes.size();

  // Channels that answered are written as they answer, also when others fail. The run ends early
  // once the driver is going away.
  std::weak_ptr<PollGate> gate = pollGate_;
  // Answers of the run, for the observer; the round calls back one channel at a time.
  auto answered = std::make_shared<size_t>(0);
  logic::GetChnInfo(
      *zavoHttp_, reg->platform.ZavoHost, reg->platform.ZavoPort, std::move(codes), zavoLimits_,
      [gate] { return gateOpen(gate); },
      [this, answered](const model::GetChnInfoById& msg) {
        ++*answered;
        if (observer_) observer_->ChannelPolled(msg);
        handleChnInfos(msg);
      },
      [this, answered, started, count,
       done = std::move(done)](const std::vector<base::Error>& errors) {
        if (observer_) {
          observer_->PollEnded(std::chrono::steady_clock::now() - started, count, *answered);
        }
        for (const auto& err : errors) base::StdLogger().Error(err.text());
        ops::Metrics& metrics = metrics_;
        metrics.channelsPolled.Increment(static_cast<double>(count));
        metrics.pollingRunDuration.Observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        done();
      });
}

void ChannelPolling::handleChnInfos(const model::GetChnInfoById& msg) {
  const auto reg = registry_.Current();
  Plan plan;
  DecideChannelAnswer(*reg, msg, nowMs_(), base::StdLogger().GetLevel(), plan);
  handler_.carryOut(plan, nullptr);
}

}  // namespace bridge
