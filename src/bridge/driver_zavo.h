#pragma once
// The driver object: the alarm bridge's side of the runtime's Driver contract. It owns the device
// registry, the polling scheduler and the push handling, and is shared by the HTTP server's I/O
// threads (push routes), the runtime's tasks (lifecycle operations), the scheduler's run threads
// (polling) and the push workers.
//
// Shared state: the registry is an immutable snapshot (std::shared_ptr<const Registry>) replaced
// as a whole under `registryMu_`, so readers take the current snapshot and never see one under
// construction. Start sequences run one at a time under `sequenceMu_`, which also guards the
// scheduler `C`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/scheduler.h"
#include "bridge/decisions.h"
#include "bridge/model.h"
#include "bridge/observer.h"
#include "bridge/push_journal.h"
#include "bridge/push_queue.h"
#include "bridge/registry.h"
#include "bridge/row_writer.h"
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
namespace transport {
class PublishBatch;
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

// What a worksheet row of a plan holds: the push's ticket, and the alarm to tell the observer of
// when the row has ended (may be null).
struct RowHold {
  transport::DeliveryTicket ticket;
  const model::Alarms* alarm = nullptr;
};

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

  // Push handling, on a push worker: every alarm (entry) in order against the current registry.
  // Every point written holds `ticket` (may be null) until the broker has settled it, every
  // worksheet row until it has ended; `received` is when the push arrived (its delivery time is
  // measured from there).
  void handleAlarmsPut(
      const model::AlarmsPut& put, transport::DeliveryTicket ticket = {},
      std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now());
  void handleStatusPut(const model::StatusesPut& put);
  void handleHeartbeatPut(const model::HeartBeatPut& put, transport::DeliveryTicket ticket = {});

  // ---- polling ----

  // One run of the polling job: the state of every channel learned at the last start, asked on the
  // event loop one channel after another; each answer is written as it arrives. `done` runs once
  // the run has ended (on a loop thread).
  void pollChannels(std::function<void()> done);
  // Turns the state answer of one channel into at most one point.
  void handleChnInfos(model::GetChnInfoById msg);

  // ---- inspection ----

  // The current registry snapshot; never null.
  std::shared_ptr<const Registry> registry() const;
  net::http::Server& webServer() { return webServer_; }
  // True while the polling scheduler runs.
  bool polling() const;
  // Waits until every worksheet row handed over has ended, at most `limit`; true when so. For
  // shutdown, while the loop still runs, and for tests. Not on a loop thread.
  bool drainRows(std::chrono::milliseconds limit) { return rowWriter_->Drain(limit); }
  RowWriter::Stats rowStats() const { return rowWriter_->stats(); }
  // Pushes dropped for want of room.
  uint64_t droppedPushes() const { return queue_->Dropped(); }
  // True when the newest start sequence succeeded and Stop has not been called since.
  bool lastStartSucceeded() const { return lastStartOk_.load(); }
  // False while a configured journal has fallen back to memory after a fault.
  bool journalHealthy() const { return !journal_ || journal_->Durable(); }

 private:
  enum class Attempt { kSucceeded, kFailed, kSuperseded, kClosed };
  struct PollGate;
  // Whether polling runs may still reach the driver.
  static bool gateOpen(const std::weak_ptr<PollGate>& gate);

  // The start sequence; publishes the registry it built, also when it fails.
  base::Error start(std::string_view models);
  // One start sequence under `sequenceMu_`: stops the running scheduler, then runs `start`, unless
  // (for a retry, `supersededAfter` > 0) the driver is closing or a sequence numbered above
  // `supersededAfter` has already succeeded. `*sequence` receives the number of the sequence run.
  Attempt attempt(std::string_view models, uint64_t supersededAfter, uint64_t* sequence,
                  base::Error* error);
  void publish(Registry registry);
  void submit(std::function<void()> task, size_t size, std::function<void()> acknowledge);
  // The way in of every push: queues `handle` and acknowledges once queued; with the journal it
  // first records `body`, hands `handle` the push's ticket and acknowledges once both are done.
  // `Handle` is void(transport::DeliveryTicket); without the journal the ticket is empty.
  template <class Handle>
  void enqueue(PushKind kind, std::string body, Handle handle, std::function<void()> acknowledge);
  // The ticket of journal record `id`: the record goes when the push's handling has finished.
  transport::DeliveryTicket ticketFor(uint64_t id) const;
  // Lets the push workers go once the registry is built, the journal's pushes first.
  void releaseReplay();
  // The next pushes of the journal to handle again, as tasks; none when all are done.
  std::optional<PushQueue::Task> nextReplay();
  runtime::App* app() const { return app_.load(); }
  int64_t nowMs() const;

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
  // loop; when the writer's queue is full, an open `*batch` is closed first, so the points before
  // the row go out while the handler waits for room.
  Carried carryOut(const Plan& plan, const transport::DeliveryTicket* ticket,
                   std::optional<transport::PublishBatch>* batch, RowHold rows = {},
                   std::source_location at = std::source_location::current());
  // Writes one point and logs the outcome (see PointWrite); false when it was not written,
  // also when no application has been started yet.
  bool writePoint(const PointWrite& write, const transport::DeliveryTicket* ticket,
                  std::source_location at);

  net::http::Server& webServer_;
  std::unique_ptr<ops::Metrics> ownMetrics_;  // only when the options bring none
  ops::Metrics& metrics_;
  std::unique_ptr<servicev2::Client> apiClient_;
  const std::chrono::milliseconds retryDelay_;
  const logic::Limits zavoLimits_;
  const base::Scheduler::Options schedulerOptions_;
  const std::function<int64_t()> clock_;
  std::FILE* const out_;
  Observer* const observer_;
  std::atomic<runtime::App*> app_{nullptr};

  mutable std::mutex registryMu_;  // guards the pointer `registry_` only
  std::shared_ptr<const Registry> registry_;

  mutable std::mutex sequenceMu_;  // one start sequence at a time; guards C, sequences_
  std::unique_ptr<base::Scheduler> C;
  uint64_t sequences_ = 0;
  std::atomic<bool> lastStartOk_{false};  // written by each start sequence and by Stop

  std::mutex retryMu_;  // guards lastSucceeded_ and closing_ for retrying Starts
  std::condition_variable retryCv_;
  uint64_t lastSucceeded_ = 0;  // number of the newest start sequence that succeeded
  bool closing_ = false;        // Stop or the destructor: retrying Starts give up

  std::shared_ptr<PollGate> pollGate_;
  // The polling runs' requests to the alarm platform, on the event loop: the process's client, or
  // `ownHttp_`.
  std::unique_ptr<net::http::AsyncClient> ownHttp_;
  net::http::AsyncClient* zavoHttp_;

  // Before the queue: its tasks hold tickets that reach the journal.
  std::shared_ptr<PushJournal> journal_;
  // Replay of the journal's pushes; used by one push worker at a time (the queue's prelude).
  std::deque<JournalRecord> replayBuffer_;
  uint64_t replayAfter_ = 0;
  uint64_t replayed_ = 0;
  bool replayDone_ = false;
  std::atomic<bool> replayHeld_{false};  // the queue waits for releaseReplay

  // Before the queue: its handlers hand rows over.
  std::unique_ptr<RowWriter> rowWriter_;

  std::unique_ptr<PushQueue> queue_;  // last: its workers use the members above
};

// Makes the driver object. `webServer` is the push endpoint's server; the caller mounts the routes
// (RegisterRoute), sets the address and starts it. The server, and the loop, metrics and observer
// of the options, must outlive the driver.
std::unique_ptr<driverZavo> NewDriverZavo(net::http::Server& webServer, DriverOptions options);

}  // namespace bridge
