// The push endpoint: alarm, status and heartbeat pushes, received on the server's I/O threads and
// handled on the push workers.

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/http_server.h"
#include "base/log.h"
#include "bridge/alarm_types.h"
#include "bridge/driver_zavo.h"
#include "ops/metrics.h"
#include "platform_api/servicev2.h"
#include "runtime/transport.h"

namespace bridge {

namespace {

constexpr std::string_view kAlarmAck = "{\"code\":0,\"desc\":\"success\"}\n";

void print(std::FILE* out, std::string text) { base::WriteText(out, std::move(text)); }

// The first tag of `dev` on channel `chnName` whose type is `tagType`; any type when empty.
const model::Tag* firstTag(const model::Dev& dev, const std::string& chnName,
                           std::string_view tagType) {
  for (const auto& tag : dev.NodeDriverSetting.Tags) {
    if (tag.ChanName == chnName && (tagType.empty() || tag.TagType == tagType)) return &tag;
  }
  return nullptr;
}

runtime::Point pointOf(const model::Dev& dev) {
  runtime::Point point;
  point.Uid = dev.Uid;
  point.ModelId = dev.ModelId;
  point.NodeId = dev.NodeId;
  return point;
}

void logMissingDev(const std::string& devName) {
  base::Errorln({}, "写数据更新失败: 该设备未加入平台, 设备名称: ", devName);
}

// Tells the observer what became of one alarm when the alarm's pass of the loop ends.
struct AlarmTrace {
  Observer* observer;
  const model::Alarms& alarm;
  Observer::PointOutcome point = Observer::PointOutcome::kNoAsset;
  Observer::RowOutcome row = Observer::RowOutcome::kNone;
  ~AlarmTrace() {
    if (observer) observer->AlarmHandled(alarm, point, row);
  }
};

}  // namespace

void driverZavo::RegisterRoute(base::http::RouteGroup& group) {
  using base::http::Reply;
  using base::http::ServerRequest;
  group.POST("/alarm",
             [this](ServerRequest& req, Reply reply) { recAalarm(req, std::move(reply)); });
  group.POST("/status",
             [this](ServerRequest& req, Reply reply) { recStatus(req, std::move(reply)); });
  group.POST("/heartbeat",
             [this](ServerRequest& req, Reply reply) { recHeartbeatPut(req, std::move(reply)); });
}

void driverZavo::submit(std::function<void()> task, size_t size,
                        std::function<void()> acknowledge) {
  // Acknowledged once queued, and also when dropped: the sender is answered the same either way.
  queue_->Submit(std::move(task), size, [ack = std::move(acknowledge)](bool) { ack(); });
}

namespace {

// Acknowledges a push once both of its conditions are met: recorded and queued.
struct AckJoin {
  explicit AckJoin(std::function<void()> a) : ack(std::move(a)) {}
  void Arrive() {
    if (left.fetch_sub(1) == 1) ack();
  }
  std::atomic<int> left{2};
  std::function<void()> ack;
};

}  // namespace

runtime::DeliveryTicket driverZavo::ticketFor(uint64_t id) const {
  std::weak_ptr<PushJournal> journal = journal_;
  return std::make_shared<runtime::Delivery>([journal, id] {
    if (auto j = journal.lock()) j->Finish(id);
  });
}

template <class Handle>
void driverZavo::submitRecorded(PushKind kind, std::string body, Handle handle,
                                std::function<void()> acknowledge) {
  const size_t size = body.size();
  auto join = std::make_shared<AckJoin>(std::move(acknowledge));
  const uint64_t id = journal_->Append(kind, std::move(body), [join] { join->Arrive(); });
  // Handled, or dropped by the queue: either way the task goes, and with it the handler's hold.
  queue_->Submit(
      [handle = std::move(handle), ticket = ticketFor(id)]() mutable { handle(std::move(ticket)); },
      size, [join](bool) { join->Arrive(); });
}

void driverZavo::releaseReplay() {
  if (!replayHeld_.exchange(false)) return;
  base::StdLogger().Info(fmt::format("重新处理推送日志中的推送: {}", journal_->FoundAtOpen()));
  queue_->Release([this] { return nextReplay(); });
}

std::optional<PushQueue::Task> driverZavo::nextReplay() {
  if (replayDone_) return std::nullopt;
  if (replayBuffer_.empty()) {
    for (auto& r : journal_->Replay(replayAfter_, 256)) replayBuffer_.push_back(std::move(r));
    if (replayBuffer_.empty()) {
      replayDone_ = true;
      base::StdLogger().Info(fmt::format("推送日志中的推送已重新处理: {}", replayed_));
      return std::nullopt;
    }
  }
  JournalRecord r = std::move(replayBuffer_.front());
  replayBuffer_.pop_front();
  replayAfter_ = r.id;
  ++replayed_;
  metrics_.journalReplayed.Increment();
  runtime::DeliveryTicket held = ticketFor(r.id);
  return PushQueue::Task([this, r = std::move(r), ticket = std::move(held)]() mutable {
    switch (r.kind) {
      case PushKind::kAlarm: {
        model::AlarmsPut put;
        if (model::DecodeLenient(r.body, put)) base::StdLogger().Error("接收报警推送:转结构体失败");
        handleAlarmsPut(put, std::move(ticket));
        break;
      }
      case PushKind::kStatus: {
        model::StatusesPut put;
        if (model::DecodeLenient(r.body, put)) base::StdLogger().Error("参数解析失败");
        handleStatusPut(put);
        break;
      }
      case PushKind::kHeartbeat: {
        model::HeartBeatPut put;
        if (model::DecodeLenient(r.body, put)) base::StdLogger().Error("参数解析失败");
        handleHeartbeatPut(put, std::move(ticket));
        break;
      }
    }
  });
}

// ---- alarms ------------------------------------------------------------------------------------

void driverZavo::recAalarm(base::http::ServerRequest& request, base::http::Reply reply) {
  metrics_.alarmPushes.Increment();
  // The server reads the body whole before the handler runs, so there is no read failure here.
  print(out_, "报警推送:\n" + request.body + "\n");
  model::AlarmsPut put;
  if (model::DecodeLenient(request.body, put)) {
    base::StdLogger().Error("接收报警推送:转结构体失败");
  }
  auto ack = [reply = std::move(reply)] {
    reply(base::http::ServerResponse::Json(200, std::string(kAlarmAck)));
  };
  if (journal_) {
    submitRecorded(
        PushKind::kAlarm, std::move(request.body),
        [this, put = std::move(put)](runtime::DeliveryTicket t) { handleAlarmsPut(put, t); },
        std::move(ack));
    return;
  }
  submit([this, put = std::move(put)] { handleAlarmsPut(put); }, request.body.size(),
         std::move(ack));
}

void driverZavo::handleAlarmsPut(const model::AlarmsPut& put, runtime::DeliveryTicket ticket) {
  const auto reg = registry();
  ops::Metrics& metrics = metrics_;
  // The points of the push go to the broker's I/O together; a worksheet row, which waits for the
  // platform, first lets the points before it go.
  std::optional<runtime::PublishBatch> batch;
  for (const auto& alarm : put.Alarms) {
    if (!batch) batch.emplace();
    metrics.alarmsHandled.Increment();
    AlarmTrace trace{observer_, alarm};
    const model::Dev* dev = reg->findDev(alarm.DevName);
    if (!dev) {
      logMissingDev(alarm.DevName);
      continue;
    }
    runtime::Point point = pointOf(*dev);
    if (const model::Tag* tag = firstTag(*dev, alarm.ChnName, "BJ")) {
      point.Fields.push_back(runtime::Field{base::json::Any(*tag), alarm.AlarmState});
    }
    point.UnixTime = nowMs();

    if (!point.Fields.empty()) {
      runtime::App* a = app();
      base::Error err = a ? a->WritePointsHeld(point, ticket) : base::Fail("驱动未启动");
      trace.point = err ? Observer::PointOutcome::kFailed : Observer::PointOutcome::kWritten;
      if (err) {
        if (a) a->GetLogger().Error(fmt::format("写数据, {}", err.text()));
      } else {
        base::StdLogger().Warn(" 报警推送写数据成功," + base::json::SprintV(point));
      }
    } else {
      trace.point = Observer::PointOutcome::kNoTag;
      base::StdLogger().Warn(" 报警推送fields长度为0");
    }

    const std::string& extName = dev->NodeDriverSetting.Settings.ExtName;
    if (extName.empty()) continue;
    std::map<std::string, std::string> row{
        {"time", alarm.AlarmTime},
        {"dev", alarm.ChnName.empty() ? alarm.DevName : alarm.DevName + ":" + alarm.ChnName},
        {"desc", logic::MainAlarm(alarm.AlarmMainType) + "," + logic::SubAlarm(alarm.AlarmSubType)},
    };
    std::map<std::string, base::json::Value> answer;
    batch.reset();
    if (auto err = apiClient_->SaveExt(extName, row, answer)) {
      trace.row = Observer::RowOutcome::kFailed;
      // One failed row does not cost the alarms after it their points and rows.
      metrics.worksheetRowsFailed.Increment();
      base::StdLogger().Error(err.text());
      continue;
    }
    trace.row = Observer::RowOutcome::kWritten;
    metrics.worksheetRowsWritten.Increment();
    base::StdLogger().Warn("报警推送写入工作表成功");
  }
}

// ---- statuses ----------------------------------------------------------------------------------

void driverZavo::recStatus(base::http::ServerRequest& request, base::http::Reply reply) {
  metrics_.statusPushes.Increment();
  model::StatusesPut put;
  if (model::DecodeLenient(request.body, put)) base::StdLogger().Error("参数解析失败");
  print(out_, base::json::SprintRefV(put) + "\n");
  auto ack = [reply = std::move(reply)] { reply(base::http::ServerResponse::Empty(200)); };
  if (journal_) {
    submitRecorded(
        PushKind::kStatus, std::move(request.body),
        [this, put = std::move(put)](runtime::DeliveryTicket) { handleStatusPut(put); },
        std::move(ack));
    return;
  }
  submit([this, put = std::move(put)] { handleStatusPut(put); }, request.body.size(),
         std::move(ack));
}

void driverZavo::handleStatusPut(const model::StatusesPut& put) {
  base::Logger& log = base::StdLogger();
  if (log.Enabled(base::Level::kDebug)) log.Debug("状态推送\n" + base::json::SprintV(put) + "\n");
}

// ---- heartbeats --------------------------------------------------------------------------------

void driverZavo::recHeartbeatPut(base::http::ServerRequest& request, base::http::Reply reply) {
  metrics_.heartbeatPushes.Increment();
  model::HeartBeatPut put;
  if (model::DecodeLenient(request.body, put)) {
    base::StdLogger().Error("参数解析失败");
    base::StdLogger().Error(request.body);
  }
  auto ack = [reply = std::move(reply)] { reply(base::http::ServerResponse::Empty(200)); };
  if (journal_) {
    submitRecorded(
        PushKind::kHeartbeat, std::move(request.body),
        [this, put = std::move(put)](runtime::DeliveryTicket t) { handleHeartbeatPut(put, t); },
        std::move(ack));
    return;
  }
  submit([this, put = std::move(put)] { handleHeartbeatPut(put); }, request.body.size(),
         std::move(ack));
}

void driverZavo::handleHeartbeatPut(const model::HeartBeatPut& put,
                                    runtime::DeliveryTicket ticket) {
  base::Logger& log = base::StdLogger();
  if (log.Enabled(base::Level::kDebug)) {
    log.Debug("handleHeartbeatPut\n" + base::json::SprintV(put) + "\n");
  }
  const auto reg = registry();
  ops::Metrics& metrics = metrics_;
  const runtime::PublishBatch batch;  // the points of the push go to the broker's I/O together
  for (const auto& info : put.Infos) {
    metrics.heartbeatEntriesHandled.Increment();
    if (info.ChnUniqueCode.empty()) continue;
    // A channel that reports itself not in state 1 ends the whole push.
    if (info.StatusType == 1 && info.StatusValue != 1) return;
    if (info.StatusType != 7) continue;
    const model::Dev* dev = reg->findDev(info.DevName);
    if (!dev) {
      logMissingDev(info.DevName);
      continue;
    }
    const model::Tag* tag = firstTag(*dev, info.ChnName, "");
    if (!tag) continue;
    runtime::Point point = pointOf(*dev);
    point.Fields.push_back(runtime::Field{base::json::Any(*tag), info.StatusValue});
    point.UnixTime = nowMs();
    runtime::App* a = app();
    base::Error err = a ? a->WritePointsHeld(point, ticket) : base::Fail("驱动未启动");
    if (err) {
      if (a) a->GetLogger().Error(fmt::format("写数据, {}", err.text()));
      continue;
    }
    if (log.Enabled(base::Level::kDebug)) log.Debug(" 写数据成功," + base::json::SprintV(point));
  }
}

}  // namespace bridge
