// The driver object and its lifecycle: the start sequence, Start with its retry, Reload, Stop and
// the three informational operations; and the carrying out of the plans that pushes and polling
// answers become.

#include "bridge/driver_zavo.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "base/log.h"
#include "net/async_client.h"
#include "net/server.h"
#include "ops/metrics.h"
#include "platform_api/servicev2.h"
#include "transport/publish_batch.h"

namespace bridge {

// Lets the polling job reach the driver only while it exists, and lets the destructor wait for
// runs in progress: a run that starts after the gate closed does nothing.
struct driverZavo::PollGate {
  std::mutex mu;
  std::condition_variable idle;
  driverZavo* driver = nullptr;  // null once closed
  int active = 0;
};

bool driverZavo::gateOpen(const std::weak_ptr<PollGate>& gate) {
  auto g = gate.lock();
  if (!g) return false;
  std::lock_guard lock(g->mu);
  return g->driver != nullptr;
}

driverZavo::driverZavo(net::http::Server& webServer, DriverOptions options)
    : webServer_(webServer),
      ownMetrics_(options.metrics ? nullptr : std::make_unique<ops::Metrics>()),
      metrics_(options.metrics ? *options.metrics : *ownMetrics_),
      apiClient_(options.apiClient ? std::move(options.apiClient)
                                   : servicev2::NewClient(servicev2::Settings{})),
      retryDelay_(options.retryDelay),
      zavoLimits_([&] {
        logic::Limits l = options.zavoLimits;
        l.failures = &metrics_.alarmPlatformRequestFailures;
        l.http = options.http;
        return l;
      }()),
      schedulerOptions_([&] {
        base::Scheduler::Options o = options.scheduler;
        o.loop = options.loop;
        return o;
      }()),
      clock_(std::move(options.nowMs)),
      out_(options.out ? options.out : stdout),
      observer_(options.observer),
      registry_(std::make_shared<const Registry>()),
      pollGate_(std::make_shared<PollGate>()),
      ownHttp_(options.http ? nullptr : std::make_unique<net::http::AsyncClient>(*options.loop)),
      zavoHttp_(options.http ? options.http : ownHttp_.get()),
      journal_(std::move(options.journal)),
      replayHeld_(journal_ && journal_->FoundAtOpen() > 0),
      rowWriter_(std::make_unique<RowWriter>(
          *options.loop, options.worksheet,
          [client = apiClient_.get()](const std::string& sheet,
                                      const std::map<std::string, std::string>& row,
                                      std::function<void(base::Error)> done) {
            client->SaveExtAsync(sheet, platform_api::Payload(row), std::move(done));
          },
          &metrics_)),
      queue_(std::make_unique<PushQueue>(
          [&] {
            PushQueueSettings p = options.push;
            // Pushes of an earlier run go first: new ones wait until they have started.
            p.held = p.held || replayHeld_.load();
            return p;
          }(),
          *options.loop, &metrics_.pushesDropped)) {
  pollGate_->driver = this;
}

driverZavo::~driverZavo() {
  {
    std::lock_guard lock(retryMu_);
    closing_ = true;
  }
  retryCv_.notify_all();
  {
    std::lock_guard lock(sequenceMu_);
    if (C) C->Stop();
  }
  {
    std::lock_guard lock(pollGate_->mu);
    pollGate_->driver = nullptr;
  }
  // Rows still pending stay in the journal (their pushes are handled again at the next start);
  // rows of pushes still queued end at once the same way.
  rowWriter_->Close();
  // Ends the request in progress of every run; a run then asks for no further channel. The
  // process's client is ended by its owner once its loop has stopped.
  if (ownHttp_) ownHttp_->Abort();
  {
    std::unique_lock lock(pollGate_->mu);
    pollGate_->idle.wait(lock, [this] { return pollGate_->active == 0; });
  }
  queue_.reset();
}

std::unique_ptr<driverZavo> NewDriverZavo(net::http::Server& webServer, DriverOptions options) {
  return std::make_unique<driverZavo>(webServer, std::move(options));
}

std::shared_ptr<const Registry> driverZavo::registry() const {
  std::lock_guard lock(registryMu_);
  return registry_;
}

void driverZavo::publish(Registry registry) {
  auto next = std::make_shared<const Registry>(std::move(registry));
  std::lock_guard lock(registryMu_);
  registry_.swap(next);
  // The previous snapshot is released here or by its last reader.
}

bool driverZavo::polling() const {
  std::lock_guard lock(sequenceMu_);
  return C && C->Running();
}

int64_t driverZavo::nowMs() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- carrying out plans ----------------------------------------------------------------------

bool driverZavo::writePoint(const PointWrite& write, const transport::DeliveryTicket* ticket,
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

driverZavo::Carried driverZavo::carryOut(const Plan& plan, const transport::DeliveryTicket* ticket,
                                         std::optional<transport::PublishBatch>* batch,
                                         RowHold rows, std::source_location at) {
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
        r.ended = [observer = observer_, alarm = *rows.alarm, point = carried.point](bool written) {
          observer->AlarmHandled(
              alarm, point,
              written ? Observer::RowOutcome::kWritten : Observer::RowOutcome::kFailed);
        };
        carried.rowHandedOver = true;
      }
      // Waiting for room in the row queue, the points before the row go out meanwhile.
      rowWriter_->Submit(std::move(r), [batch] {
        if (batch) batch->reset();
      });
    }
  }
  return carried;
}

// ---- the start sequence ----------------------------------------------------------------------

base::Error driverZavo::start(std::string_view models) {
  C = std::make_unique<base::Scheduler>(schedulerOptions_);

  // Built apart and published as a whole when the sequence ends, whether it succeeds or not;
  // readers meanwhile keep the previous snapshot.
  Registry reg = FreshRegistry(registry().get());
  auto fail = [&](base::Error err) {
    publish(std::move(reg));
    return err;
  };

  if (runtime::App* a = app()) {
    a->GetLogger().Debug(fmt::format("start {}", models));
  }
  if (auto err = handleModels(models, reg); !err) return fail(std::move(err));

  const model::Platform& p = reg.platform;
  if (auto err = logic::CancelRegisterPut(p.ZavoHost, p.ZavoPort, zavoLimits_); !err) {
    return fail(std::move(err));
  }
  if (auto err = logic::RegPut(p.IotHost, p.IotPort, p.ZavoHost, p.ZavoPort, zavoLimits_); !err) {
    return fail(std::move(err));
  }
  auto devices = logic::GetAllDevice(p.ZavoHost, p.ZavoPort, zavoLimits_);
  if (!devices) return fail(devices.error());
  for (const auto& d : devices->Devices) reg.devUniqueMap[d.Uniquecode] = d;
  auto channels = logic::GetAllChn(p.ZavoHost, p.ZavoPort, zavoLimits_);
  if (!channels) return fail(channels.error());
  for (const auto& c : channels->Channels) reg.chnUniqueMap[c.Chnuniquecode] = c;

  const int64_t interval = reg.interval;
  publish(std::move(reg));

  C->Start();
  std::weak_ptr<PollGate> gate = pollGate_;
  return C->AddFunc(fmt::format("@every {}s", interval), [gate](std::function<void()> done) {
    auto g = gate.lock();
    if (!g) return done();
    driverZavo* self = nullptr;
    {
      std::lock_guard lock(g->mu);
      if (!g->driver) return done();
      self = g->driver;
      ++g->active;
    }
    // The driver waits in its destructor until `active` is back to 0.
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
  });
}

driverZavo::Attempt driverZavo::attempt(std::string_view models, uint64_t supersededAfter,
                                        uint64_t* sequence, base::Error* error) {
  std::lock_guard lock(sequenceMu_);
  if (supersededAfter != 0) {
    std::lock_guard retry(retryMu_);
    if (closing_) return Attempt::kClosed;
    if (lastSucceeded_ > supersededAfter) return Attempt::kSuperseded;
  }
  // Only the newest scheduler is kept, so an earlier one must not poll on unseen.
  if (C && C->Running()) C->Stop();
  *sequence = ++sequences_;
  *error = start(models);
  lastStartOk_.store(!error->failed());
  if (error->failed()) return Attempt::kFailed;
  {
    std::lock_guard retry(retryMu_);
    lastSucceeded_ = *sequence;
  }
  retryCv_.notify_all();
  releaseReplay();
  return Attempt::kSucceeded;
}

// ---- lifecycle operations ----------------------------------------------------------------------

base::Error driverZavo::Start(runtime::App& app, std::string_view config) {
  return StartRetrying(app, config, std::stop_token());
}

base::Error driverZavo::StartRetrying(runtime::App& app, std::string_view config,
                                      std::stop_token giveUp) {
  app_.store(&app);
  base::Error err;
  // The number of this Start's first sequence: a later sequence that succeeds supersedes it.
  uint64_t first = 0;
  const Attempt firstAttempt = attempt(config, 0, &first, &err);
  if (observer_)
    observer_->StartEnded(!err.failed(), err.text(), firstAttempt != Attempt::kSucceeded);
  if (firstAttempt == Attempt::kSucceeded) return {};
  base::StdLogger().Error(err.text());
  // Cuts the wait short when the caller gives up (taking the lock orders the wake-up after the
  // wait has started or before its predicate is checked).
  std::stop_callback wake(giveUp, [this] {
    { std::lock_guard lock(retryMu_); }
    retryCv_.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lock(retryMu_);
      retryCv_.wait_for(lock, retryDelay_, [&] {
        return closing_ || giveUp.stop_requested() || lastSucceeded_ > first;
      });
      if (closing_ || giveUp.stop_requested()) return err;
      if (lastSucceeded_ > first) return {};
    }
    uint64_t sequence = 0;
    const Attempt next = attempt(config, first, &sequence, &err);
    if (observer_ && next != Attempt::kSuperseded && next != Attempt::kClosed) {
      observer_->StartEnded(!err.failed(), err.text(), next == Attempt::kFailed);
    }
    switch (next) {
      case Attempt::kSucceeded:
      case Attempt::kSuperseded:
        return {};
      case Attempt::kClosed:
        return err;
      case Attempt::kFailed:
        base::StdLogger().Error(err.text());
        break;
    }
  }
}

base::Error driverZavo::Reload(runtime::App& app, std::string_view config) {
  app.GetLogger().Debug("Reload");
  app_.store(&app);
  base::Error err;
  uint64_t sequence = 0;
  const bool ok = attempt(config, 0, &sequence, &err) == Attempt::kSucceeded;
  if (observer_) observer_->StartEnded(ok, err.text(), false);
  if (!ok) {
    base::StdLogger().Error(err.text());
    return err;
  }
  app.GetLogger().Debug("Reload成功");
  return {};
}

base::Error driverZavo::Stop(runtime::App& app) {
  app.GetLogger().Debug("stop");
  {
    // A retrying Start must not register this driver again after the cancellation.
    std::lock_guard lock(retryMu_);
    closing_ = true;
  }
  lastStartOk_.store(false);
  retryCv_.notify_all();
  // What has not finished by now stays recorded: the transports close next and discard what they
  // hold, and pushes handled after that cannot reach the broker.
  if (journal_) journal_->Freeze();
  // Waits for a start sequence in progress, so its registration is cancelled too.
  std::lock_guard lock(sequenceMu_);
  const auto reg = registry();
  return logic::CancelRegisterPut(reg->platform.ZavoHost, reg->platform.ZavoPort, zavoLimits_);
}

base::Result<base::json::Any> driverZavo::Run(runtime::App& app, std::string_view deviceId,
                                              std::string_view command) {
  app.GetLogger().Debug(fmt::format("run {} {}", deviceId, command));
  return base::json::Any();
}

base::Result<base::json::Any> driverZavo::Debug(runtime::App& app, std::string_view data) {
  app.GetLogger().Debug(fmt::format("debug {}", data));
  return base::json::Any(std::vector<int64_t>{1, 2, 3});
}

base::Result<std::string> driverZavo::Schema(runtime::App&) {
  std::string content;
  std::ifstream in("schema.json", std::ios::binary);
  if (in) {
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    base::WriteText(out_, fmt::format("open schema.json: {}", std::strerror(errno)));
  }
  base::StdLogger().Debug("驱动schema");
  return "(" + content + ")";
}

}  // namespace bridge
