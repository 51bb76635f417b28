// The process entry: version line, the push endpoint with its API viewer, then the runtime, which
// serves the platform's control channel until a termination signal ends the process.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/config.h"
#include "base/http_server.h"
#include "base/log.h"
#include "bridge/docs.h"
#include "bridge/driver_zavo.h"
#include "ops/metrics.h"
#include "ops/readiness.h"
#include "ops/routes.h"
#include "runtime/app.h"

namespace {

constexpr const char* kServiceName = "Zavo报警平台";

const base::LogAt& serviceFields(std::source_location loc = std::source_location::current()) {
  thread_local base::LogAt at;
  at = base::LogAt({{"serviceName", kServiceName}}, loc);
  return at;
}

// Serves the push endpoint on ":" + "server.port" (all interfaces). A listen failure, or a failure
// while serving, is logged with the service name and ends the process with status 1.
void startServer(base::http::Server& server) {
  const std::string port = base::GlobalConfig().GetString("server.port");
  server.OnFailure([](const base::Error& err) {
    base::Errorln(serviceFields(), err.text());
    std::exit(1);
  });
  if (auto err = server.Listen("", port)) {
    base::Errorln(serviceFields(), err.text());
    std::exit(1);
  }
}

// Hands the application's and the driver's states to readiness and metrics, and evaluates
// readiness every second so that a change is logged even when nobody asks.
void watchReadiness(ops::Readiness& readiness, ops::Metrics& metrics, runtime::App& app,
                    bridge::driverZavo& driver) {
  readiness.SetProbe(ops::kDriverStartPart, [&driver] { return driver.lastStartSucceeded(); });
  if (auto* application = dynamic_cast<runtime::Application*>(&app)) {
    readiness.SetProbe(ops::kBrokerPart,
                       [application] { return application->PointsBrokerConnected(); });
    readiness.SetProbe(ops::kControlChannelPart,
                       [application] { return application->ControlConnected(); });
    metrics.SetBrokerProbe(application->settings().useRabbit() ? "amqp" : "mqtt",
                           [application] { return application->PointsBrokerConnected(); });
  }
  readiness.StartWatch(std::chrono::seconds(1));
}

}  // namespace

std::string VERSION;

int main() {
  base::LoadGlobalConfig();
  ops::Metrics& metrics = ops::GlobalMetrics();  // its start time is the process's

  VERSION = "1.0.3";
  fmt::print(stderr, "{:%Y/%m/%d %H:%M:%S} 版本:  {}\n", fmt::localtime(std::time(nullptr)),
             VERSION);
  std::fflush(stderr);
  base::StdLogger().SetReportCaller(true);
  base::Infoln(serviceFields(), "启动driver-zavo-alarm");

  // The server and the driver live until the process ends, which happens on other threads'
  // request (signal, server failure): they are deliberately never destroyed, so no handler can
  // run on a destroyed driver while the process exits.
  static base::http::Server* const serverPtr = new base::http::Server();
  static bridge::driverZavo* const driverPtr = bridge::NewDriverZavo(*serverPtr).release();
  static ops::Readiness* const readiness = new ops::Readiness();
  base::http::Server& server = *serverPtr;
  bridge::driverZavo& driver = *driverPtr;
  base::http::RouteGroup& group = server.Group("/zavo");
  bridge::docs::MountSwagger(group);  // GET "/swagger/*any", before compression: never compressed
  base::http::GzipOptions gzip;
  gzip.level = 5;
  gzip.skipRoutes = {"/zavo/swagger/*any"};
  group.Use(base::http::Gzip(std::move(gzip)));
  driver.RegisterRoute(group);
  // Health, readiness and metrics, outside "/zavo".
  ops::MountRoutes(server.Root(), *readiness, metrics);
  startServer(server);

  std::unique_ptr<runtime::App> app = runtime::NewApp();
  watchReadiness(*readiness, metrics, *app, driver);
  app->Start(driver, {});
}
