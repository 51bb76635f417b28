// The driver object: its roles composed in the order of their use, the lifecycle operations
// handed to the start sequence, and the three informational operations.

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
#include "net/server.h"
#include "ops/metrics.h"
#include "platform_api/servicev2.h"

namespace bridge {

namespace {

// Milliseconds since the Unix epoch: `nowMs`, or the system clock when it is empty.
std::function<int64_t()> clockOrSystem(std::function<int64_t()> nowMs) {
  if (nowMs) return nowMs;
  return [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

// The limits of every request to the alarm platform: the options', counted in `metrics`.
logic::Limits zavoLimitsOf(const DriverOptions& options, ops::Metrics& metrics) {
  logic::Limits l = options.zavoLimits;
  l.failures = &metrics.alarmPlatformRequestFailures;
  l.http = options.http;
  return l;
}

// The polling scheduler's options: the options', on the driver's loop.
base::Scheduler::Options schedulerOptionsOf(const DriverOptions& options) {
  base::Scheduler::Options o = options.scheduler;
  o.loop = options.loop;
  return o;
}

}  // namespace

driverZavo::driverZavo(net::http::Server& webServer, DriverOptions options)
    : webServer_(webServer),
      ownMetrics_(options.metrics ? nullptr : std::make_unique<ops::Metrics>()),
      metrics_(options.metrics ? *options.metrics : *ownMetrics_),
      apiClient_(options.apiClient ? std::move(options.apiClient)
                                   : servicev2::NewClient(servicev2::Settings{})),
      out_(options.out ? options.out : stdout),
      nowMs_(clockOrSystem(std::move(options.nowMs))),
      rowWriter_(std::make_unique<RowWriter>(
          *options.loop, options.worksheet,
          [client = apiClient_.get()](const std::string& sheet,
                                      const std::map<std::string, std::string>& row,
                                      std::function<void(base::Error)> done) {
            client->SaveExtAsync(sheet, platform_api::Payload(row), std::move(done));
          },
          &metrics_)),
      handler_(
          registry_, app_, *rowWriter_, metrics_, [this] { return nowMs_(); }, options.observer),
      polling_(
          registry_, handler_, *options.loop, options.http, zavoLimitsOf(options, metrics_),
          metrics_, [this] { return nowMs_(); }, options.observer),
      sequence_(
          registry_, app_,
          StartSequence::Settings{.zavoLimits = zavoLimitsOf(options, metrics_),
                                  .scheduler = schedulerOptionsOf(options),
                                  .retryDelay = options.retryDelay},
          polling_.Job(), [this] { intake_.releaseReplay(); }, options.observer),
      intake_(handler_, *options.loop, options.push, std::move(options.journal), metrics_, out_) {}

driverZavo::~driverZavo() {
  // A Start waiting to retry gives up; no polling run starts after this.
  sequence_.Close();
  sequence_.StopPolling();
  // Rows still pending stay in the journal (their pushes are handled again at the next start);
  // rows of pushes still queued end at once the same way.
  rowWriter_->Close();
  // Shuts the polling gate, ends the requests of the polling client and waits for runs in
  // progress.
  polling_.Close();
  // Queued pushes are handled (their rows end at once), then the workers are joined: before the
  // handler and the row writer they use go.
  intake_.Close();
}

std::unique_ptr<driverZavo> NewDriverZavo(net::http::Server& webServer, DriverOptions options) {
  return std::make_unique<driverZavo>(webServer, std::move(options));
}

// ---- push endpoint -----------------------------------------------------------------------------

void driverZavo::RegisterRoute(net::http::RouteGroup& group) { intake_.RegisterRoute(group); }

void driverZavo::recAalarm(net::http::ServerRequest& request, net::http::Reply reply) {
  intake_.recAalarm(request, std::move(reply));
}

void driverZavo::recStatus(net::http::ServerRequest& request, net::http::Reply reply) {
  intake_.recStatus(request, std::move(reply));
}

void driverZavo::recHeartbeatPut(net::http::ServerRequest& request, net::http::Reply reply) {
  intake_.recHeartbeatPut(request, std::move(reply));
}

void driverZavo::handleAlarmsPut(const model::AlarmsPut& put,
                                 const transport::DeliveryTicket& ticket,
                                 std::chrono::steady_clock::time_point received) {
  handler_.handleAlarmsPut(put, ticket, received);
}

void driverZavo::handleStatusPut(const model::StatusesPut& put) { handler_.handleStatusPut(put); }

void driverZavo::handleHeartbeatPut(const model::HeartBeatPut& put,
                                    const transport::DeliveryTicket& ticket) {
  handler_.handleHeartbeatPut(put, ticket);
}

// ---- polling -----------------------------------------------------------------------------------

void driverZavo::pollChannels(std::function<void()> done) {
  polling_.pollChannels(std::move(done));
}

void driverZavo::handleChnInfos(const model::GetChnInfoById& msg) { polling_.handleChnInfos(msg); }

// ---- lifecycle operations ----------------------------------------------------------------------

base::Error driverZavo::Start(runtime::App& app, std::string_view config) {
  return StartRetrying(app, config, std::stop_token());
}

base::Error driverZavo::StartRetrying(runtime::App& app, std::string_view config,
                                      std::stop_token giveUp) {
  return sequence_.StartRetrying(app, config, std::move(giveUp));
}

base::Error driverZavo::Reload(runtime::App& app, std::string_view config) {
  return sequence_.Reload(app, config);
}

base::Error driverZavo::Stop(runtime::App& app) {
  app.GetLogger().Debug("stop");
  // A retrying Start must not register this driver again after the cancellation.
  sequence_.Close();
  // What has not finished by now stays recorded: the transports close next and discard what they
  // hold, and pushes handled after that cannot reach the broker.
  intake_.FreezeJournal();
  return sequence_.CancelRegistration();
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
    base::WriteText(out_, fmt::format("open schema.json: {}", base::ErrnoText(errno)));
  }
  base::StdLogger().Debug("驱动schema");
  return "(" + content + ")";
}

}  // namespace bridge
