// The polling job: the current state of every channel learned at the last start, written as
// points of the channel's asset.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "bridge/driver_zavo.h"
#include "ops/metrics.h"

namespace bridge {

void driverZavo::pollChannels(std::function<void()> done) {
  const auto started = std::chrono::steady_clock::now();
  const auto reg = registry();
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
      [this, answered](model::GetChnInfoById msg) {
        ++*answered;
        if (observer_) observer_->ChannelPolled(msg);
        handleChnInfos(std::move(msg));
      },
      [this, answered, started, count, done = std::move(done)](std::vector<base::Error> errors) {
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

void driverZavo::handleChnInfos(model::GetChnInfoById msg) {
  const auto reg = registry();
  Plan plan;
  DecideChannelAnswer(*reg, msg, nowMs(), base::StdLogger().GetLevel(), plan);
  carryOut(plan, nullptr, nullptr);
}

}  // namespace bridge
