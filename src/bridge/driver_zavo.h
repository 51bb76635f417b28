#pragma once
// The driver object: the alarm bridge's side of the runtime's Driver contract. It composes the
// bridge's roles and is shared by the HTTP server's I/O threads (push routes), the runtime's tasks
// (lifecycle operations), the scheduler's run threads (polling) and the push workers:
//
//   PushIntake      the push endpoint: decoding, the journal, the push queue, acknowledging
//   AlarmHandler    a decoded push handled on a push worker, plans carried out, rows handed over
//   StartSequence   the start sequence with its retry, the registry's publication, the scheduler
//   ChannelPolling  one polling run over the channels on the event loop
//
// Shared state: the registry is an immutable snapshot in a RegistrySlot, replaced as a whole by the
// start sequence; the application of the newest Start or Reload is an atomic pointer. Both are
// owned here and lent to the roles, so no role reaches into another.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/scheduler.h"
#include "bridge/alarm_handler.h"
#include "bridge/channel_polling.h"
#include "bridge/decisions.h"
#include "bridge/model.h"
#include "bridge/observer.h"
#include "bridge/push_intake.h"
#include "bridge/push_journal.h"
#include "bridge/push_queue.h"
#include "bridge/registry.h"
#include "bridge/registry_slot.h"
#include "bridge/row_writer.h"
#include "bridge/start_sequence.h"
#include "bridge/zavo_client.h"
#include "runtime/contract.h"

namespace net::http {
class AsyncClient;
class RouteGroup;
class Server;
struct ServerRequest;
class Reply;
}  // namespace net::http

namespace servicev2 {
class Client;
}
namespace boost::asio {
class io_context;
}
namespace ops {
class Metrics;
}

namespace bridge {

// What a driver object is built from; every member has a working default.
struct DriverOptions {
  // The process's event loop (not owned; required): the push queue's wait limit and the polling
  // schedule run on its timers.
  boost::asio::io_context* loop = nullptr;
  // The platform REST client for worksheet rows; empty: a direct-mode client with the default
  // service hosts.
  std::unique_ptr<servicev2::Client> apiClient;
  // The process's metrics (not owned): pushes, polling, alarm-platform failures, the journal's
  // replay. Null: metrics of the driver's own, which nobody reads.
  ops::Metrics* metrics = nullptr;
  // Push handling pool and queue.
  PushQueueSettings push;
  // The worksheet rows' writer ("worksheet.*").
  RowWriterSettings worksheet;
  // The process's outgoing HTTP client on `loop` (not owned): polling requests. Null: one of the
  // driver's own.
  net::http::AsyncClient* http = nullptr;
  // Wait between two attempts of a failing Start.
  std::chrono::milliseconds retryDelay{10'000};
  // Limits of every request to the alarm platform.
  logic::Limits zavoLimits;
  // The polling scheduler's clock and bound on overlapping runs (its loop is `loop`).
  base::Scheduler::Options scheduler;
  // Milliseconds since the Unix epoch; empty: the system clock.
  std::function<int64_t()> nowMs;
  // Where the alarm and status prints and the schema read error go; not owned.
  std::FILE* out = stdout;
  // Told of start sequences, polled states and handled alarms; not owned, may be null.
  Observer* observer = nullptr;
  // The push journal; null keeps pushes in memory only. When it holds pushes of an earlier run,
  // they are handled first, once the first start sequence has built the registry.
  std::shared_ptr<PushJournal> journal;
};

// RowHold, what a worksheet row of a plan holds, is declared with the AlarmHandler.

class driverZavo final : public runtime::Driver {
 public:
  driverZavo(net::http::Server& webServer, DriverOptions options);
  // Ends a Start that is waiting to retry, stops the scheduler, waits for polling runs in
  // progress and lets queued pushes finish. No lifecycle operation may be running.
  ~driverZavo() override;
  driverZavo(const driverZavo&) = delete;
  driverZavo& operator=(const driverZavo&) = delete;

  // ---- lifecycle (runtime::Driver) ----

  // Stores `app` and runs the start sequence; a failed sequence is logged and run again after
  // the retry delay until one succeeds, or until a later sequence (a Reload, another Start) has
  // succeeded. Blocks its caller meanwhile.
  base::Error Start(runtime::App& app, std::string_view config) override;
  // Start that also gives up when `giveUp` is requested (or Stop is called): no further attempt,
  // the last attempt's error is returned; an attempt under way finishes first.
  base::Error StartRetrying(runtime::App& app, std::string_view config,
                            std::stop_token giveUp) override;
  // Stops polling and runs the start sequence once; returns its error.
  base::Error Reload(runtime::App& app, std::string_view config) override;
  // Cancels the push registrations at the alarm platform.
  base::Error Stop(runtime::App& app) override;
  base::Result<base::json::Any> Run(runtime::App& app, std::string_view deviceId,
                                    std::string_view command) override;
  // Always the list 1, 2, 3.
  base::Result<base::json::Any> Debug(runtime::App& app, std::string_view data) override;
  // "(" + the content of "schema.json" in the working directory + ")"; never fails.
  base::Result<std::string> Schema(runtime::App& app) override;

  // ---- push endpoint ----

  // Adds "POST" "/alarm", "/status" and "/heartbeat" to `group`, bound to this object.
  void RegisterRoute(net::http::RouteGroup& group);

  // Route handlers: decode the body, queue its handling and acknowledge once it is queued (or
  // dropped) and, with a journal, recorded. Run on the server's I/O threads.
  void recAalarm(net::http::ServerRequest& request, net::http::Reply reply);
  void recStatus(net::http::ServerRequest& request, net::http::Reply reply);
  void recHeartbeatPut(net::http::ServerRequest& request, net::http::Reply reply);

  // Push handling on a push worker, by the AlarmHandler (its functions of the same names).
  void handleAlarmsPut(
      const model::AlarmsPut& put, const transport::DeliveryTicket& ticket = {},
      std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now());
  void handleStatusPut(const model::StatusesPut& put);
  void handleHeartbeatPut(const model::HeartBeatPut& put,
                          const transport::DeliveryTicket& ticket = {});

  // ---- polling ----

  // One run of the polling job: the state of every channel learned at the last start, asked on the
  // event loop one channel after another; each answer is written as it arrives. `done` runs once
  // the run has ended (on a loop thread).
  void pollChannels(std::function<void()> done);
  // Turns the state answer of one channel into at most one point.
  void handleChnInfos(const model::GetChnInfoById& msg);

  // ---- inspection ----

  // The current registry snapshot; never null.
  std::shared_ptr<const Registry> registry() const { return registry_.Current(); }
  net::http::Server& webServer() { return webServer_; }
  // True while the polling scheduler runs.
  bool polling() const { return sequence_.polling(); }
  // Waits until every worksheet row handed over has ended, at most `limit`; true when so. For
  // shutdown, while the loop still runs, and for tests. Not on a loop thread.
  bool drainRows(std::chrono::milliseconds limit) { return rowWriter_->Drain(limit); }
  RowWriter::Stats rowStats() const { return rowWriter_->stats(); }
  // Pushes dropped for want of room.
  uint64_t droppedPushes() const { return intake_.Dropped(); }
  // True when the newest start sequence succeeded and Stop has not been called since.
  bool lastStartSucceeded() const { return sequence_.lastStartSucceeded(); }
  // False while a configured journal has fallen back to memory after a fault.
  bool journalHealthy() const { return intake_.JournalHealthy(); }

 private:
  net::http::Server& webServer_;
  std::unique_ptr<ops::Metrics> ownMetrics_;  // only when the options bring none
  ops::Metrics& metrics_;
  std::unique_ptr<servicev2::Client> apiClient_;
  std::FILE* const out_;
  std::atomic<runtime::App*> app_{nullptr};  // of the newest Start or Reload
  RegistrySlot registry_;
  const std::function<int64_t()> nowMs_;  // the options' clock, or the system clock

  // Before the handler: it hands rows over. After the platform client: it writes them there.
  std::unique_ptr<RowWriter> rowWriter_;
  AlarmHandler handler_;
  // Carries its plans out through the handler.
  ChannelPolling polling_;
  // Schedules the polling job; releases the intake's replay.
  StartSequence sequence_;
  // Last: its queue's workers use the handler and the row writer, so it goes first.
  PushIntake intake_;
};

// Makes the driver object. `webServer` is the push endpoint's server; the caller mounts the routes
// (RegisterRoute), sets the address and starts it. The server, and the loop, metrics and observer
// of the options, must outlive the driver.
std::unique_ptr<driverZavo> NewDriverZavo(net::http::Server& webServer, DriverOptions options);

}  // namespace bridge
