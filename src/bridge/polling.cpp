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

namespace {

// The tag type that receives a state type; empty for the types that are not written.
std::string_view tagTypeOf(int64_t statusType) {
  switch (statusType) {
    case 1:
      return "ZX";
    case 6:
      return "BF";
    case 7:
      return "BJ";
    default:
      return {};
  }
}

}  // namespace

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
  base::Logger& log = base::StdLogger();
  log.Debug("查询设备状态:\n" + base::json::SprintV(msg) + "\n");
  if (msg.Chnuniquecode.empty() || msg.Devuniquecode.empty()) {
    log.Debug(" 无通道号退出");
    return;
  }
  const auto reg = registry();
  auto device = reg->devUniqueMap.find(msg.Devuniquecode);
  if (device == reg->devUniqueMap.end()) {
    log.Debug(" 根据devName未查询对应的设备");
    return;
  }
  const model::Dev* dev = reg->findDev(device->second.Devname);
  if (!dev) {
    log.Error(fmt::format("写数据更新失败: 该通道未加入平台, 名称: {}", msg.Chnname));
    return;
  }

  runtime::Point point;
  point.Uid = dev->Uid;
  point.ModelId = dev->ModelId;
  point.NodeId = dev->NodeId;
  for (const auto& status : msg.Status) {
    const std::string_view tagType = tagTypeOf(status.Statustype);
    if (tagType.empty()) continue;
    for (const auto& tag : dev->NodeDriverSetting.Tags) {
      if (tag.ChanName == msg.Chnname && tag.TagType == tagType) {
        point.Fields.push_back(runtime::Field{base::json::Any(tag), status.Statusvalue});
      }
    }
  }
  point.UnixTime = nowMs();
  if (point.Fields.empty()) {
    log.Debug("len(fields) == 0");
    return;
  }

  runtime::App* a = app();
  base::Error err = a ? a->WritePoints(point) : base::Fail("驱动未启动");
  if (err) {
    if (a) a->GetLogger().Error(fmt::format("写数据, {}", err.text()));
    return;
  }
  log.Debug(" 写数据成功," + base::json::SprintV(point));
}

}  // namespace bridge
