// The process entry: version line, the push endpoint with its API viewer, then the runtime, which
// serves the platform's control channel until a termination signal ends the process.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "base/config.h"
#include "base/event_loop.h"
#include "base/log.h"
#include "bridge/docs.h"
#include "bridge/driver_zavo.h"
#include "bridge/push_journal.h"
#include "net/allow_list.h"
#include "net/async_client.h"
#include "net/server.h"
#include "ops/metrics.h"
#include "ops/readiness.h"
#include "ops/routes.h"
#include "platform_api/servicev2.h"
#include "process/process_config.h"
#include "runtime/app.h"
#include "ui/page.h"
#include "version.h"

namespace {

constexpr const char* kServiceName = "Zavo报警平台";
// How long worksheet rows still pending at shutdown may take.
constexpr std::chrono::seconds kRowsGrace{5};

const base::LogAt& serviceFields(std::source_location loc = std::source_location::current()) {
  thread_local base::LogAt at;
  at = base::LogAt({{"serviceName", kServiceName}}, loc);
  return at;
}

// Serves the push endpoint on ":" + "server.port" (all interfaces). A listen failure is logged with
// the service name and ends the process with status 1; so does a failure while serving.
bool startServer(net::http::Server& server, const std::string& port) {
  server.OnFailure([](const base::Error& err) {
    base::Errorln(serviceFields(), err.text());
    base::FlushLogs();
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the process ends here by design; nothing else exits
    std::exit(1);
  });
  if (auto err = server.Listen("", port); !err) {
    base::Errorln(serviceFields(), err.text());
    return false;
  }
  return true;
}

// The sources that may call the HTTP server ("server.allowFrom", checked at start); an empty list
// allows everyone and says so once.
std::shared_ptr<const net::AllowList> allowFrom(const process::ProcessConfig& config) {
  if (config.allowFrom->empty()) {
    base::StdLogger().Warn("server.allowFrom 未设置: 推送接口接受来自任何地址的报警");
  }
  return config.allowFrom;
}

// Counts each refused request by route group and warns about its source at most once per 10 s,
// with the source's running count.
std::function<void(const std::string&, const std::string&)> onForbidden(ops::Metrics& metrics) {
  auto log = std::make_shared<net::RefusalLog>();
  return [&metrics, log](const std::string& source, const std::string& group) {
    metrics.CountForbidden(group);
    if (auto count = log->Refused(source, net::RefusalLog::Clock::now())) {
      base::StdLogger().Warn(fmt::format("拒绝未允许地址的请求: {}, 累计: {}", source, *count));
    }
  };
}

// Hands the application's and the driver's states to readiness and metrics, and evaluates
// readiness every second on the loop so that a change is logged even when nobody asks.
void watchReadiness(ops::Readiness& readiness, ops::Metrics& metrics,
                    runtime::Application& application, bridge::driverZavo& driver,
                    boost::asio::io_context& loop) {
  readiness.SetProbe(ops::kDriverStartPart, [&driver] { return driver.lastStartSucceeded(); });
  readiness.SetProbe(ops::kJournalPart, [&driver] { return driver.journalHealthy(); });
  readiness.SetProbe(ops::kBrokerPart,
                     [&application] { return application.PointsBrokerConnected(); });
  readiness.SetProbe(ops::kControlChannelPart,
                     [&application] { return application.ControlConnected(); });
  metrics.SetBrokerProbe(application.settings().useRabbit() ? "amqp" : "mqtt",
                         [&application] { return application.PointsBrokerConnected(); });
  readiness.StartWatch(loop, std::chrono::seconds(1));
}

// The driver object with the process's settings: its service client, push queue, alarm-platform
// limits and, with "journal.path", the push journal.
std::unique_ptr<bridge::driverZavo> newDriver(const process::ProcessConfig& config,
                                              net::http::Server& server,
                                              boost::asio::io_context& loop,
                                              net::http::AsyncClient& http, ops::Metrics& metrics,
                                              bridge::Observer* observer) {
  bridge::DriverOptions options;
  options.loop = &loop;
  options.http = &http;
  options.observer = observer;
  options.metrics = &metrics;
  servicev2::Settings services = config.services;
  services.http = &http;
  options.apiClient = servicev2::NewClient(services);
  options.push = config.push;
  options.worksheet = config.worksheet;
  options.zavoLimits = config.zavoLimits;
  if (!config.journal.path.empty()) {
    options.journal = std::make_shared<bridge::PushJournal>(config.journal, &metrics);
  }
  return bridge::NewDriverZavo(server, std::move(options));
}

}  // namespace

std::string VERSION;

int main() {
  const base::Config file = process::LoadConfigOrExit("etc");
  ops::Metrics metrics;  // its start time is the process's

  VERSION = zavo::kVersion;
  fmt::print(stderr, "{:%Y/%m/%d %H:%M:%S} 版本:  {}\n", fmt::localtime(std::time(nullptr)),
             VERSION);
  std::fflush(stderr);
  base::StdLogger().SetReportCaller(true);
  base::Infoln(serviceFields(), "启动driver-zavo-alarm");
  // Every setting is checked before anything starts; the components get their parts below.
  const process::ProcessConfig config = process::CheckConfigOrExit(file);

  // Built in dependency order and destroyed in reverse: the loop first, so that it outlives every
  // component that has handlers queued on it; it is stopped before any of them goes. The loop's
  // threads ("loop.threads", default 1) share the HTTP parsing and decoding of pushes, the broker
  // socket, the control channel and the polling requests. One thread is the cheapest per alarm: a
  // second one makes most hand-overs a wake-up of the other thread and contends for the loop's
  // queue (measured: 1.3 against 0.6 context switches and 37 against 24 µs of CPU per alarm); more
  // threads only pay where single handlers run long.
  base::EventLoop loop(config.loopThreads);
  // Every outgoing HTTP request (worksheet rows, the platform's REST services, the alarm platform)
  // goes over this client's kept-alive connections on the loop.
  net::http::AsyncClient http(loop.context(),
                              net::http::PoolOptions{.maxIdlePerHost = config.httpMaxIdlePerHost});
  metrics.SetHttpPoolProbe([&http] {
    const net::http::PoolStats s = http.Stats();
    return ops::HttpPoolStats{s.opened, s.reused, s.open};
  });
  net::http::ServerOptions serverOptions;
  serverOptions.context = &loop.context();
  serverOptions.contextThreads = config.loopThreads;
  serverOptions.allowFrom = allowFrom(config);
  serverOptions.onForbidden = onForbidden(metrics);
  net::http::Server server(serverOptions);
  // The commissioning page ("ui.enabled"): what the driver sees, kept for it; off, the driver has
  // no observer and the page's paths answer 404.
  const bool uiEnabled = config.uiEnabled;
  ui::Seen seen;
  std::unique_ptr<bridge::driverZavo> driver =
      newDriver(config, server, loop.context(), http, metrics, uiEnabled ? &seen : nullptr);
  ops::Readiness readiness;
  net::http::RouteGroup& group = server.Group("/zavo");
  bridge::docs::MountSwagger(group);  // GET "/swagger/*any", before compression: never compressed
  net::http::GzipOptions gzip;
  gzip.level = 5;
  gzip.skipRoutes = {"/zavo/swagger/*any"};
  group.Use(net::http::Gzip(std::move(gzip)));
  driver->RegisterRoute(group);
  std::unique_ptr<ui::Page> page;
  if (uiEnabled) {
    ui::Sources sources = ui::MetricsSources(metrics);
    sources.registry = [&driver] { return driver->registry(); };
    page = std::make_unique<ui::Page>(seen, std::move(sources));
    page->Mount(group);
  }
  // Health, readiness and metrics, outside "/zavo".
  ops::MountRoutes(server.Root(), readiness, metrics);
  if (!startServer(server, config.serverPort)) return 1;

  std::unique_ptr<runtime::Application> app =
      runtime::NewApp(loop.context(), config.app, metrics, &http);
  watchReadiness(readiness, metrics, *app, *driver, loop.context());
  if (page) {
    runtime::Application& a = *app;
    page->SetLinks(
        a.settings().useRabbit() ? "amqp" : "mqtt", [&a] { return a.PointsBrokerConnected(); },
        [&a] { return a.ControlConnected(); });
    page->StartWatch(loop.context(), std::chrono::seconds(1));
  }
  loop.Start();
  const int status = app->Start(*driver, {});

  // Shutdown (the control channel's tasks have ended in Start): nothing new is accepted, the
  // loop's threads end, the driver lets its queued pushes and polling runs finish while the
  // application still exists, then the rest goes in reverse order of construction (connections
  // still open go with the loop).
  readiness.Stop();
  server.Stop();
  // Rows handed over get a few seconds while the loop still runs; those left stay in the journal
  // when there is one, their pushes handled again at the next start.
  driver->drainRows(kRowsGrace);
  loop.Stop();
  // Requests still in progress (a polling run's, a row's) end as aborted.
  http.Abort();
  metrics.SetHttpPoolProbe({});
  page.reset();
  driver.reset();
  app.reset();
  base::FlushLogs();
  return status;
}
