#pragma once
// The handling of a decoded push, on a push worker: each alarm, status or heartbeat entry becomes
// a plan (bridge/decisions) against the current registry, and the plan is carried out here: its
// lines logged, its points written through the application, its worksheet rows handed to the row
// writer. The polling runs carry out their channels' plans the same way (on a loop thread).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>

#include "bridge/decisions.h"
#include "bridge/model.h"
#include "bridge/observer.h"
#include "bridge/registry_slot.h"
#include "bridge/row_writer.h"
#include "runtime/contract.h"
#include "transport/delivery.h"

namespace ops {
class Metrics;
}

namespace bridge {

// What a worksheet row of a plan holds: the push's ticket, and the alarm to tell the observer of
// when the row has ended (may be null).
struct RowHold {
  transport::DeliveryTicket ticket;
  const model::Alarms* alarm = nullptr;
};

class AlarmHandler {
 public:
  // Everything given is not owned and must outlive the handler. `app` is the application of the
  // newest Start or Reload (null before the first); `nowMs` gives milliseconds since the Unix
  // epoch and must not be empty; `observer` may be null.
  AlarmHandler(const RegistrySlot& registry, const std::atomic<runtime::App*>& app, RowWriter& rows,
               ops::Metrics& metrics, std::function<int64_t()> nowMs, Observer* observer);
  AlarmHandler(const AlarmHandler&) = delete;
  AlarmHandler& operator=(const AlarmHandler&) = delete;

  // Push handling, on a push worker: every alarm (entry) in order against the current registry.
  // Every point written holds `ticket` (may be null) until the broker has settled it, every
  // worksheet row until it has ended; `received` is when the push arrived (its delivery time is
  // measured from there).
  void handleAlarmsPut(
      const model::AlarmsPut& put, const transport::DeliveryTicket& ticket = {},
      std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now());
  void handleStatusPut(const model::StatusesPut& put);
  void handleHeartbeatPut(const model::HeartBeatPut& put,
                          const transport::DeliveryTicket& ticket = {});

  // What became of the point and the row of a plan carried out.
  struct Carried {
    Observer::PointOutcome point;
    Observer::RowOutcome row = Observer::RowOutcome::kNone;
    // The row went to the row writer with the observer's call: the alarm is told when it ends.
    bool rowHandedOver = false;
  };
  // Carries out `plan` in order on the calling thread: its lines on the process-wide logger
  // (reported as logged at `at`), its point through the application (held by `*ticket`; without
  // a ticket through plain WritePoints), its row handed to the row writer, which writes it on the
  // loop; when the writer's queue is full, what this thread's open publish batches hold is handed
  // over first, so the points before the row go out while the handler waits for room. A plan with
  // a row must not be carried out on a loop thread.
  Carried carryOut(const Plan& plan, const transport::DeliveryTicket* ticket,
                   const RowHold& rows = {},
                   std::source_location at = std::source_location::current());

 private:
  // Writes one point and logs the outcome (see PointWrite); false when it was not written,
  // also when no application has been started yet.
  bool writePoint(const PointWrite& write, const transport::DeliveryTicket* ticket,
                  std::source_location at);
  runtime::App* app() const { return app_.load(); }

  const RegistrySlot& registry_;
  const std::atomic<runtime::App*>& app_;
  RowWriter& rowWriter_;
  ops::Metrics& metrics_;
  const std::function<int64_t()> nowMs_;
  Observer* const observer_;
};

}  // namespace bridge
