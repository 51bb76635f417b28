#pragma once
// What the fuzz targets share: a runtime whose point writing runs in full and discards the
// message (after checking that it is JSON), a service client that accepts worksheet rows and
// drops them, and a driver object whose registry holds a fixed configuration's assets and the
// devices and channels of a stand-in alarm platform on loopback, learned by one start sequence
// when the target starts. Logs go to /dev/null at debug level, so their formatting runs too.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.h"
#include "base/json.h"
#include "base/log.h"
#include "bridge/driver_zavo.h"
#include "net/server.h"
#include "platform_api/servicev2.h"
#include "runtime/contract.h"
#include "runtime/point_writer.h"
#include "support/service_client_stub.h"

namespace fuzzing {

// /dev/null, opened once and never closed.
inline std::FILE* DevNull() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  if (!f) std::abort();
  return f;
}

// Quietens the process-wide logger while keeping every level enabled.
inline void QuietLogs() {
  base::StdLogger().SetOutput(DevNull());
  base::StdLogger().SetLevel(base::Level::kTrace);
}

// A point message or a reply that is not JSON is a fault of its encoder.
inline void RequireJson(std::string_view text) {
  if (!base::json::Parse(text)) {
    std::fprintf(stderr, "not JSON: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
}

// The runtime as a driver sees it; points go through the runtime's checks and conversion and
// their messages are dropped.
class DiscardingApp final : public runtime::App {
 public:
  DiscardingApp() : logger_(DevNull(), base::Level::kTrace, true) {}

  sdkapi::Client& ApiClient() override { std::abort(); }  // no driver path asks for it
  base::Logger& GetLogger() override { return logger_; }
  void LogDebug(std::string_view, const base::json::Any& msg) override { encode(msg); }
  void LogError(std::string_view, const base::json::Any& msg) override { encode(msg); }
  void LogInfo(std::string_view, const base::json::Any& msg) override { encode(msg); }
  void LogWarn(std::string_view, const base::json::Any& msg) override { encode(msg); }
  int Start(runtime::Driver&, const std::vector<runtime::Handler*>&) override { std::abort(); }
  base::Error WritePoints(const runtime::Point& point) override {
    return runtime::WritePoints(point, logger_, [](const std::string&, const std::string& msg) {
      RequireJson(msg);
      return base::Error{};
    });
  }

 private:
  static void encode(const base::json::Any& msg) {
    std::string out;
    (void)msg.encode(out);
  }
  base::Logger logger_;
};

// The service client: worksheet rows are accepted and dropped; nothing else is used.
class DroppingServiceClient final : public testsupport::ServiceClientStub {
 public:
  Error SaveExt(const std::string&, const Payload& data, Target) override {
    RequireJson(data.body());
    return {};
  }
};

// The assets of the driver's configuration: two devices of the alarm platform, tags of every type
// on two channels, with scaling, rounding, multiplier and range settings, and a worksheet for the
// alarms of the first device. {ZAVO_PORT} is the stand-in alarm platform's port. The polling
// interval is a day: no polling run starts while a target runs.
inline constexpr std::string_view kModels = R"([{
  "id": "m1",
  "device": {
    "settings": {"iotHost": "127.0.0.1", "iotPort": 1, "zavoHost": "127.0.0.1",
                 "zavoPort": {ZAVO_PORT}, "interval": 86400, "extName": "sheet"},
    "tags": [
      {"id": "bj1", "name": "alarm", "chnName": "chn-1", "tagType": "BJ"},
      {"id": "zx1", "name": "online", "chnName": "chn-1", "tagType": "ZX",
       "tagValue": {"minValue": 0, "maxValue": 100, "minRaw": 0, "maxRaw": 10}, "fixed": 2},
      {"id": "bf1", "name": "armed", "chnName": "chn-1", "tagType": "BF", "mod": 0.5,
       "range": {"minValue": 0, "maxValue": 1, "active": "boundary"}},
      {"id": "bj2", "name": "alarm 2", "chnName": "chn-2", "tagType": "BJ", "fixed": -1,
       "range": {"minValue": -5, "maxValue": 5, "active": "fixed", "fixedValue": 9}},
      {"id": "zx2", "name": "online 2", "chnName": "chn-2", "tagType": "ZX",
       "range": {"minValue": 0, "maxValue": 1, "active": "discard"}}
    ]
  },
  "devices": [
    {"id": "n1", "uid": "u1", "device": {"settings": {"devname": "host-01", "extName": "ws"},
      "tags": [{"id": "bj1", "name": "alarm", "chnName": "chn-1", "tagType": "BJ",
                "tagValue": {"minValue": -1e300, "maxValue": 1e300, "minRaw": -1, "maxRaw": 1}}]}},
    {"id": "n2", "uid": "u2", "device": {"settings": {"devname": "host-02"}}}
  ]
}])";

// The stand-in alarm platform's device and channel lists.
inline constexpr std::string_view kDevices =
    R"({"code":0,"desc":"ok","devices":[)"
    R"({"uniquecode":"dev-01","serialno":"SN1","devip":"10.0.0.1","devport":8000,"devname":"host-01"},)"
    R"({"uniquecode":"dev-02","serialno":"SN2","devip":"10.0.0.2","devport":8000,"devname":"host-02"}]})";
inline constexpr std::string_view kChannels =
    R"({"code":0,"Desc":"ok","channels":[)"
    R"({"devuniquecode":"dev-01","chnuniquecode":"dev-01-1","chnname":"chn-1","chnno":1},)"
    R"({"devuniquecode":"dev-01","chnuniquecode":"dev-01-2","chnname":"chn-2","chnno":2},)"
    R"({"devuniquecode":"dev-02","chnuniquecode":"dev-02-1","chnname":"chn-1","chnno":1}]})";

// A driver object after one successful start against a stand-in alarm platform on loopback.
// Built once per process and kept for its whole life (the push workers and the server's threads
// run until exit).
class DriverHarness {
 public:
  static DriverHarness& Get() {
    static DriverHarness* h = new DriverHarness();
    return *h;
  }

  bridge::driverZavo& driver() { return *driver_; }
  DiscardingApp& app() { return app_; }

 private:
  DriverHarness() {
    QuietLogs();
    auto& root = zavo_.Root();
    auto answer = [](std::string body) {
      return [body](net::http::ServerRequest&, net::http::Reply reply) {
        reply(net::http::ServerResponse::Json(200, body));
      };
    };
    root.Handle("DELETE", "/clear/all/register", answer("{}"));
    root.POST("/register/alarmput", answer("{}"));
    root.POST("/register/statusput", answer("{}"));
    root.POST("/register/statusput/heartbeat", answer("{}"));
    root.GET("/device/list", answer(std::string(kDevices)));
    root.GET("/channel/list", answer(std::string(kChannels)));
    if (auto err = zavo_.Listen("127.0.0.1", uint16_t{0}); !err) fail("listen", err);

    bridge::DriverOptions options;
    options.apiClient = std::make_unique<DroppingServiceClient>();
    options.out = DevNull();
    options.nowMs = [] { return int64_t{1700000000000}; };
    options.loop = &loop_.context();
    loop_.Start();
    driver_ = bridge::NewDriverZavo(pushServer_, std::move(options));

    std::string models(kModels);
    models.replace(models.find("{ZAVO_PORT}"), 11, std::to_string(zavo_.Port()));
    if (auto err = driver_->Reload(app_, models); !err) fail("start", err);
    const auto reg = driver_->registry();
    if (reg->devMap.size() != 2 || reg->devUniqueMap.size() != 2) {
      fail("start", base::Fail("registry incomplete"));
    }
  }

  [[noreturn]] static void fail(const char* what, const base::Error& err) {
    std::fprintf(stderr, "fuzz harness: %s: %s\n", what, err.text().c_str());
    std::abort();
  }

  static net::http::ServerOptions oneThread() {
    net::http::ServerOptions o;
    o.threads = 1;
    return o;
  }

  base::EventLoop loop_{1};
  net::http::Server zavo_{oneThread()};
  net::http::Server pushServer_;  // never listens; the driver only keeps a reference
  DiscardingApp app_;
  std::unique_ptr<bridge::driverZavo> driver_;
};

}  // namespace fuzzing
