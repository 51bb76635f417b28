#include "process/process_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "net/server.h"

namespace process {

namespace {

constexpr int64_t kMaxPort = 65535;
// Longest interval a seconds key may give; beyond it the millisecond count would overflow long
// before anyone would want such a wait.
constexpr int64_t kMaxIntervalSeconds = int64_t{24} * 60 * 60;

// Collects the problems of one configuration while its keys are read.
class Checker {
 public:
  explicit Checker(const base::Config& config) : config_(config) {}

  void Add(std::string line) { problems_.push_back(std::move(line)); }
  bool Ok() const { return problems_.empty(); }
  std::string Text() const { return fmt::format("{}", fmt::join(problems_, "\n")); }

  // An integer key; text that is not a whole number is a problem (`prefix` + the error) and
  // reads as nullopt.
  std::optional<int64_t> Integer(std::string_view key, std::string_view prefix = "读取配置, ") {
    auto n = config_.GetIntChecked(key);
    if (!n) {
      Add(std::string(prefix) + n.error().text());
      return std::nullopt;
    }
    return *n;
  }

  // A key whose absent, zero or negative value means "the default": nullopt then.
  std::optional<int64_t> Positive(std::string_view key) {
    auto n = Integer(key);
    if (!n || *n <= 0) return std::nullopt;
    return n;
  }

  // A positive number of seconds up to a day; larger is a problem.
  std::optional<std::chrono::seconds> Seconds(std::string_view key) {
    auto n = Positive(key);
    if (!n) return std::nullopt;
    if (*n > kMaxIntervalSeconds) {
      Add(fmt::format("读取配置, {}: {} is more than {} seconds", key, *n, kMaxIntervalSeconds));
      return std::nullopt;
    }
    return std::chrono::seconds(*n);
  }

  // A port to connect to: `lowest` to 65535.
  void Port(std::string_view key, std::string_view prefix, int64_t lowest = 1) {
    auto n = Integer(key, prefix);
    if (n && (*n < lowest || *n > kMaxPort)) {
      Add(fmt::format("{}{}: {} is not a port ({} to {})", prefix, key, *n, lowest, kMaxPort));
    }
  }

 private:
  const base::Config& config_;
  std::vector<std::string> problems_;
};

bool flagOn(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return !(value == "false" || value == "0" || value == "no" || value == "off");
}

}  // namespace

base::Result<ProcessConfig> ReadProcessConfig(const base::Config& config) {
  Checker check(config);
  ProcessConfig c;

  // The runtime's keys: TLS settings and secret files, the identity, the ports, the transports'
  // sizes.
  std::vector<base::Error> appProblems;
  c.app = runtime::LoadAppSettings(config, appProblems);
  for (const auto& err : appProblems) check.Add("读取配置, " + err.text());
  if (c.app.driverId.empty() || c.app.driverName.empty()) check.Add("驱动id或name不能为空");
  // The gateway is first dialled after the start, which goes on without it: port 0 (no
  // platform) does not stop the start.
  check.Port("port", "读取配置, ", 0);
  check.Port("mqtt.port", "连接mqtt错误, ");
  if (c.app.useRabbit()) check.Port("rabbit.port", "连接rabbit错误, ");
  check.Integer("mqtt.bufferSize");
  check.Integer("mqtt.maxInflight");

  // The push endpoint and the event loop.
  // Not checked here: a port the server cannot listen on fails as the entry's listen error (an
  // error line with the service's name, status 1), whatever the cause.
  c.serverPort = config.GetString("server.port");
  if (auto list = net::AllowList::Parse(config.GetString("server.allowFrom")); list) {
    c.allowFrom = std::make_shared<const net::AllowList>(std::move(*list));
  } else {
    check.Add("读取配置, server.allowFrom: " + list.error().text());
  }
  if (auto n = check.Integer("loop.threads")) {
    c.loopThreads = static_cast<int>(std::clamp<int64_t>(*n, 1, 4));
  }
  c.uiEnabled = flagOn(config.GetString("ui.enabled"));

  // Push handling.
  if (auto n = check.Positive("push.queueSize")) c.push.queueSize = static_cast<size_t>(*n);
  if (auto n = check.Positive("push.queueBytes")) c.push.queueBytes = static_cast<size_t>(*n);
  if (auto s = check.Seconds("push.waitLimit")) c.push.waitLimit = *s;
  if (auto n = check.Positive("push.workers")) c.push.workers = static_cast<size_t>(*n);
  // A waiting push holds its unanswered connection, so the server's connection limit already
  // bounds the waiters; a smaller bound would drop pushes before their wait limit has passed.
  c.push.waitersMax = std::max(c.push.queueSize, net::http::ServerOptions{}.maxConnections);

  // Worksheet rows and the outgoing HTTP client.
  if (auto n = check.Positive("worksheet.concurrency"))
    c.worksheet.concurrency = static_cast<size_t>(*n);
  if (auto n = check.Positive("worksheet.queueSize"))
    c.worksheet.queueSize = static_cast<size_t>(*n);
  if (auto n = check.Positive("worksheet.queueBytes"))
    c.worksheet.queueBytes = static_cast<size_t>(*n);
  if (auto s = check.Seconds("worksheet.retryFor")) c.worksheet.retryFor = *s;
  if (auto n = check.Positive("http.maxIdlePerHost"))
    c.httpMaxIdlePerHost = static_cast<size_t>(*n);

  // The alarm platform's requests.
  if (auto s = check.Seconds("zavo.connectTimeout")) c.zavoLimits.connect = *s;
  if (auto s = check.Seconds("zavo.requestTimeout")) c.zavoLimits.request = *s;

  // The push journal.
  c.journal.path = config.GetString("journal.path");
  if (auto n = check.Positive("journal.maxPushes")) c.journal.bounds.maxPushes = *n;
  if (auto n = check.Positive("journal.maxBytes")) c.journal.bounds.maxBytes = *n;

  // The driver's service client, in direct mode.
  auto host = [&](std::string_view key, std::string& out) {
    if (auto v = config.GetString(key); !v.empty()) out = std::move(v);
  };
  host("services.core", c.services.CoreHost);
  host("services.event", c.services.EventHost);
  host("services.warning", c.services.WarningHost);
  host("services.gateway", c.services.GatewayHost);
  host("services.driver", c.services.DriverHost);
  if (auto n = check.Positive("services.port")) {
    if (*n > kMaxPort) {
      check.Add(fmt::format("读取配置, services.port: {} is not a port (1 to {})", *n, kMaxPort));
    } else {
      c.services.ServicesPort = *n;
    }
  }
  if (c.app.platformTls.enabled) {
    c.services.Proto = "https";
    c.services.tls = std::make_shared<const net::tls::Settings>(c.app.platformTls);
  }

  if (!check.Ok()) return base::Fail(check.Text());
  return c;
}

base::Config LoadConfigOrExit(const std::filesystem::path& dir) {
  auto loaded = base::Config::Load(dir);
  if (!loaded) base::StdLogger().Fatal("读取配置, " + loaded.error().text());  // status 1
  return std::move(*loaded);
}

ProcessConfig CheckConfigOrExit(const base::Config& config) {
  auto checked = ReadProcessConfig(config);
  if (!checked) base::StdLogger().Fatal(checked.error().text());  // status 1
  return std::move(*checked);
}

}  // namespace process
