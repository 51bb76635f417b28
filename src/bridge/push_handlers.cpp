// The push endpoint: alarm, status and heartbeat pushes, received on the server's I/O threads and
// handled on the push workers.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "bridge/driver_zavo.h"
#include "net/server.h"
#include "ops/metrics.h"
#include "transport/publish_batch.h"

namespace bridge {

namespace {

constexpr std::string_view kAlarmAck = "{\"code\":0,\"desc\":\"success\"}\n";

void print(std::FILE* out, std::string text) { base::WriteText(out, std::move(text)); }

}  // namespace

void driverZavo::RegisterRoute(net::http::RouteGroup& group) {
  using net::http::Reply;
  using net::http::ServerRequest;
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

bool writesPoint(const Plan& plan) {
  for (const Action& a : plan.actions) {
    if (std::holds_alternative<PointWrite>(a)) return true;
  }
  return false;
}

}  // namespace

transport::DeliveryTicket driverZavo::ticketFor(uint64_t id) const {
  std::weak_ptr<PushJournal> journal = journal_;
  return std::make_shared<transport::Delivery>([journal, id] {
    if (auto j = journal.lock()) j->Finish(id);
  });
}

template <class Handle>
void driverZavo::enqueue(PushKind kind, std::string body, Handle handle,
                         std::function<void()> acknowledge) {
  const size_t size = body.size();
  if (!journal_) {
    submit([handle = std::move(handle)]() mutable { handle(transport::DeliveryTicket{}); }, size,
           std::move(acknowledge));
    return;
  }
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
  transport::DeliveryTicket held = ticketFor(r.id);
  return PushQueue::Task([this, r = std::move(r), ticket = std::move(held)]() mutable {
    switch (r.kind) {
      case PushKind::kAlarm: {
        model::AlarmsPut put;
        if (!model::DecodeLenient(r.body, put))
          base::StdLogger().Error("接收报警推送:转结构体失败");
        handleAlarmsPut(put, std::move(ticket));
        break;
      }
      case PushKind::kStatus: {
        model::StatusesPut put;
        if (!model::DecodeLenient(r.body, put)) base::StdLogger().Error("参数解析失败");
        handleStatusPut(put);
        break;
      }
      case PushKind::kHeartbeat: {
        model::HeartBeatPut put;
        if (!model::DecodeLenient(r.body, put)) base::StdLogger().Error("参数解析失败");
        handleHeartbeatPut(put, std::move(ticket));
        break;
      }
    }
  });
}

// ---- alarms ------------------------------------------------------------------------------------

void driverZavo::recAalarm(net::http::ServerRequest& request, net::http::Reply reply) {
  metrics_.alarmPushes.Increment();
  const auto received = std::chrono::steady_clock::now();
  // The server reads the body whole before the handler runs, so there is no read failure here.
  print(out_, "报警推送:\n" + request.body + "\n");
  model::AlarmsPut put;
  if (!model::DecodeLenient(request.body, put)) {
    base::StdLogger().Error("接收报警推送:转结构体失败");
  }
  auto ack = [reply = std::move(reply)] {
    reply(net::http::ServerResponse::Json(200, std::string(kAlarmAck)));
  };
  enqueue(
      PushKind::kAlarm, std::move(request.body),
      [this, put = std::move(put), received](transport::DeliveryTicket t) {
        handleAlarmsPut(put, std::move(t), received);
      },
      std::move(ack));
}

void driverZavo::handleAlarmsPut(const model::AlarmsPut& put, transport::DeliveryTicket ticket,
                                 std::chrono::steady_clock::time_point received) {
  const auto reg = registry();
  ops::Metrics& metrics = metrics_;
  // The points of the push go to the broker's I/O together; its rows go to the row writer, which
  // lets the points before a row go first only when it has to wait for room.
  std::optional<transport::PublishBatch> batch;
  // The points' own ticket, inside the push's: when the broker has acknowledged the last of them,
  // the push's delivery time is taken; the push's ticket is also held by its rows.
  transport::DeliveryTicket points;
  Plan plan;
  for (const auto& alarm : put.Alarms) {
    if (!batch) batch.emplace(transport::PublishBatch::Room::kMayWait);
    metrics.alarmsHandled.Increment();
    DecideAlarm(*reg, alarm, nowMs(), base::StdLogger().GetLevel(), plan);
    if (!points && writesPoint(plan)) {
      points = std::make_shared<transport::Delivery>(
          [&metrics, received] {
            metrics.alarmDeliverySeconds.Observe(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - received).count());
          },
          ticket);
    }
    // A failed row does not end the push: it would cost the alarms after it their points and rows.
    const Carried carried = carryOut(plan, &points, &batch, RowHold{ticket, &alarm});
    // An alarm with a row is told as handled when its row has ended.
    if (observer_ && !carried.rowHandedOver) {
      observer_->AlarmHandled(alarm, carried.point, carried.row);
    }
  }
}

// ---- statuses ----------------------------------------------------------------------------------

void driverZavo::recStatus(net::http::ServerRequest& request, net::http::Reply reply) {
  metrics_.statusPushes.Increment();
  model::StatusesPut put;
  if (!model::DecodeLenient(request.body, put)) base::StdLogger().Error("参数解析失败");
  print(out_, base::json::SprintRefV(put) + "\n");
  auto ack = [reply = std::move(reply)] { reply(net::http::ServerResponse::Empty(200)); };
  enqueue(
      PushKind::kStatus, std::move(request.body),
      [this, put = std::move(put)](transport::DeliveryTicket) { handleStatusPut(put); },
      std::move(ack));
}

void driverZavo::handleStatusPut(const model::StatusesPut& put) {
  Plan plan;
  DecideStatusPush(put, base::StdLogger().GetLevel(), plan);
  carryOut(plan, nullptr, nullptr);
}

// ---- heartbeats --------------------------------------------------------------------------------

void driverZavo::recHeartbeatPut(net::http::ServerRequest& request, net::http::Reply reply) {
  metrics_.heartbeatPushes.Increment();
  model::HeartBeatPut put;
  if (!model::DecodeLenient(request.body, put)) {
    base::StdLogger().Error("参数解析失败");
    base::StdLogger().Error(request.body);
  }
  auto ack = [reply = std::move(reply)] { reply(net::http::ServerResponse::Empty(200)); };
  enqueue(
      PushKind::kHeartbeat, std::move(request.body),
      [this, put = std::move(put)](transport::DeliveryTicket t) { handleHeartbeatPut(put, t); },
      std::move(ack));
}

void driverZavo::handleHeartbeatPut(const model::HeartBeatPut& put,
                                    transport::DeliveryTicket ticket) {
  base::Logger& log = base::StdLogger();
  Plan plan;
  DecideHeartbeatPush(put, log.GetLevel(), plan);
  carryOut(plan, nullptr, nullptr);
  const auto reg = registry();
  ops::Metrics& metrics = metrics_;
  // The points of the push go to the broker's I/O together; this worker may wait for room.
  const transport::PublishBatch batch(transport::PublishBatch::Room::kMayWait);
  for (const auto& info : put.Infos) {
    metrics.heartbeatEntriesHandled.Increment();
    DecideHeartbeatEntry(*reg, info, nowMs(), log.GetLevel(), plan);
    if (plan.endsPush) return;
    carryOut(plan, &ticket, nullptr);
  }
}

}  // namespace bridge
