// Push handling on the push workers, and the carrying out of the plans that pushes and polling
// answers become.

#include "bridge/alarm_handler.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "base/log.h"
#include "ops/metrics.h"
#include "transport/publish_batch.h"

namespace bridge {

namespace {

bool writesPoint(const Plan& plan) {
  for (const Action& a : plan.actions) {
    if (std::holds_alternative<PointWrite>(a)) return true;
  }
  return false;
}

}  // namespace

AlarmHandler::AlarmHandler(const RegistrySlot& registry, const std::atomic<runtime::App*>& app,
                           RowWriter& rows, ops::Metrics& metrics, std::function<int64_t()> nowMs,
                           Observer* observer)
    : registry_(registry),
      app_(app),
      rowWriter_(rows),
      metrics_(metrics),
      nowMs_(std::move(nowMs)),
      observer_(observer) {}

// ---- carrying out plans ----------------------------------------------------------------------

bool AlarmHandler::writePoint(const PointWrite& write, const transport::DeliveryTicket* ticket,
                              std::source_location at) {
  runtime::App* a = app();
  base::Error err;
  if (!a) {
    err = base::Fail("驱动未启动");
  } else {
    err = ticket ? a->WritePointsHeld(write.point, *ticket) : a->WritePoints(write.point);
  }
  if (!err) {
    // Before the first start there is no application logger to tell.
    if (a) a->GetLogger().Log(base::Level::kError, fmt::format("写数据, {}", err.text()), {}, at);
    return false;
  }
  base::Logger& log = base::StdLogger();
  if (log.Enabled(write.writtenLevel)) {
    std::string line(write.written);
    base::json::Print(line, write.point);
    log.Log(write.writtenLevel, line, {}, at);
  }
  return true;
}

AlarmHandler::Carried AlarmHandler::carryOut(const Plan& plan,
                                             const transport::DeliveryTicket* ticket,
                                             const RowHold& rows, std::source_location at) {
  Carried carried{plan.point};
  for (const Action& action : plan.actions) {
    if (const auto* line = std::get_if<LogLine>(&action)) {
      base::StdLogger().Log(line->level, line->text, {}, at);
    } else if (const auto* point = std::get_if<PointWrite>(&action)) {
      carried.point = writePoint(*point, ticket, at) ? Observer::PointOutcome::kWritten
                                                     : Observer::PointOutcome::kFailed;
    } else if (const auto* row = std::get_if<RowWrite>(&action)) {
      Row r{*row->sheet, row->row, rows.ticket, {}, at};
      if (observer_ && rows.alarm) {
        r.ended = [observer = observer_, alarm = *rows.alarm,
                   outcome = carried.point](bool written) {
          observer->AlarmHandled(
              alarm, outcome,
              written ? Observer::RowOutcome::kWritten : Observer::RowOutcome::kFailed);
        };
        carried.rowHandedOver = true;
      }
      // Waiting for room in the row queue, the points before the row go out meanwhile (also
      // those of a group of pushes the worker holds).
      rowWriter_.Submit(std::move(r), [] { transport::PublishBatch::HandOver(); });
    }
  }
  return carried;
}

// ---- alarms ------------------------------------------------------------------------------------

void AlarmHandler::handleAlarmsPut(const model::AlarmsPut& put,
                                   const transport::DeliveryTicket& ticket,
                                   std::chrono::steady_clock::time_point received) {
  const auto reg = registry_.Current();
  ops::Metrics& metrics = metrics_;
  // The points of the push go to the broker's I/O together; its rows go to the row writer, which
  // lets the points before a row go first only when it has to wait for room.
  const transport::PublishBatch batch(transport::PublishBatch::Room::kMayWait);
  // The points' own ticket, inside the push's: when the broker has acknowledged the last of them,
  // the push's delivery time is taken; the push's ticket is also held by its rows.
  transport::DeliveryTicket points;
  Plan plan;
  for (const auto& alarm : put.Alarms) {
    metrics.alarmsHandled.Increment();
    DecideAlarm(*reg, alarm, nowMs_(), base::StdLogger().GetLevel(), plan);
    if (!points && writesPoint(plan)) {
      points = std::make_shared<transport::Delivery>(
          [&metrics, received] {
            metrics.alarmDeliverySeconds.Observe(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - received).count());
          },
          ticket);
    }
    // A failed row does not end the push: it would cost the alarms after it their points and rows.
    const Carried carried = carryOut(plan, &points, RowHold{ticket, &alarm});
    // An alarm with a row is told as handled when its row has ended.
    if (observer_ && !carried.rowHandedOver) {
      observer_->AlarmHandled(alarm, carried.point, carried.row);
    }
  }
}

// ---- statuses ----------------------------------------------------------------------------------

void AlarmHandler::handleStatusPut(const model::StatusesPut& put) {
  Plan plan;
  DecideStatusPush(put, base::StdLogger().GetLevel(), plan);
  carryOut(plan, nullptr);
}

// ---- heartbeats --------------------------------------------------------------------------------

void AlarmHandler::handleHeartbeatPut(const model::HeartBeatPut& put,
                                      const transport::DeliveryTicket& ticket) {
  base::Logger& log = base::StdLogger();
  Plan plan;
  DecideHeartbeatPush(put, log.GetLevel(), plan);
  carryOut(plan, nullptr);
  const auto reg = registry_.Current();
  ops::Metrics& metrics = metrics_;
  // The points of the push go to the broker's I/O together; this worker may wait for room.
  const transport::PublishBatch batch(transport::PublishBatch::Room::kMayWait);
  for (const auto& info : put.Infos) {
    metrics.heartbeatEntriesHandled.Increment();
    DecideHeartbeatEntry(*reg, info, nowMs_(), log.GetLevel(), plan);
    if (plan.endsPush) return;
    carryOut(plan, &ticket);
  }
}

}  // namespace bridge
