#pragma once
// The runtime's application object: built once by NewApp from the process configuration, handed
// to every Driver operation, and run by Start until a termination signal ends the process.
//
// Application does the work without ending the process (Run returns), so tests can drive the
// lifecycle in-process; NewApp and Start are the thin outer layer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "net/tls.h"
#include "runtime/contract.h"
#include "transport/transport.h"

namespace base {
class Logger;
}
namespace net::http {
class AsyncClient;
}
namespace boost::asio {
class io_context;
}
namespace sdkapi {
class Client;
}
namespace ops {
class Metrics;
}
namespace prometheus {
class Counter;
}
namespace transport {
class Amqp;
class Mqtt;
}  // namespace transport

namespace runtime {

class ControlChannel;

// The runtime configuration keys the application reads.
struct AppSettings {
  std::string logLevel;      // "log.level": level of the application logger
  std::string host;          // "host": platform gateway (REST client and control channel)
  int64_t port = 0;          // "port"
  std::string ak;            // "credentials.ak": REST token exchange, AMQP user name
  std::string sk;            // "credentials.sk": REST token exchange, AMQP password
  std::string driverId;      // "driver.id": required
  std::string driverName;    // "driver.name": required
  std::string distributed;   // "driver.distributed": passed in the control-channel address
  std::string sendMethod;    // "driver.sendMethod": exactly "rabbit" publishes points over AMQP
  std::string mqttHost;      // "mqtt.host"
  int64_t mqttPort = 0;      // "mqtt.port"
  std::string mqttUsername;  // "mqtt.username"
  std::string mqttPassword;  // "mqtt.password": empty sends no password
  std::string rabbitHost;    // "rabbit.host"
  int64_t rabbitPort = 0;    // "rabbit.port"
  // "mqtt.bufferSize": messages each transport holds waiting to be written, for example while its
  // broker is unreachable (below 1: the transports' default, 10000)
  int64_t bufferSize = 0;
  // "mqtt.maxInflight": messages each transport has written and the broker not yet acknowledged
  // (below 1: the transports' default, 1000)
  int64_t maxInflight = 0;
  // "mqtt.hosts" / "rabbit.hosts": the brokers of a cluster, "host:port" items (a YAML list, or
  // text with commas); when set, used instead of host and port: tried in order at start, then in
  // turn after a lost connection.
  std::vector<transport::BrokerAddress> mqttHosts;
  std::vector<transport::BrokerAddress> rabbitHosts;
  // "mqtt.ackTimeout": seconds the oldest unacknowledged MQTT publish may wait before the
  // connection counts as lost and is redialled (below 1: 30)
  int64_t mqttAckTimeout = 0;
  // "mqtt.maxMessageSize": bytes of the largest MQTT payload; a larger message fails alone
  // (below 1: 16 MiB)
  int64_t mqttMaxMessageSize = 0;
  // "mqtt.passwordFile" / "credentials.skFile": files whose content (without a trailing line
  // break) replaces mqtt.password / credentials.sk; read by LoadAppSettings.
  std::string mqttPasswordFile;
  std::string skFile;
  // "mqtt.tls.*", "rabbit.tls.*", "platform.tls.*" (REST requests, direct-mode services and the
  // control channel); the server names default to "mqtt.host", "rabbit.host" and "host".
  net::tls::Settings mqttTls;
  net::tls::Settings rabbitTls;
  net::tls::Settings platformTls;

  bool useRabbit() const { return sendMethod == "rabbit"; }
};

// A list of brokers as "mqtt.hosts" and "rabbit.hosts" give it: "host:port" items separated by
// commas (blanks around them ignored), an IPv6 address in brackets ("[::1]:1883"). Empty text is
// an empty list. Fails naming `key` and the first item that is not host:port with a port from 1
// to 65535.
base::Result<std::vector<transport::BrokerAddress>> ParseBrokerList(std::string_view key,
                                                                    std::string_view text);

// The settings as the configuration gives them; host lists that do not parse read as empty and that
// are not true/false read as false here (LoadAppSettings refuses them). Reads no file.
AppSettings ReadAppSettings(const base::Config& config);
// ReadAppSettings, then the checks of the TLS settings and the secret files. Fails naming the
// setting and the file ("mqtt.passwordFile: cannot read /run/x: No such file or directory"), never
// a secret.
base::Result<AppSettings> LoadAppSettings(const base::Config& config);
// The same, going on past a problem: every problem is appended to `problems` in the order the
// first form meets them, and the settings hold what could be read.
AppSettings LoadAppSettings(const base::Config& config, std::vector<base::Error>& problems);

// What an application is made of. NewApp builds these from the configuration; tests build their
// own.
struct AppParts {
  // Out of line: the parts' types are only declared here.
  AppParts();
  ~AppParts();
  AppParts(AppParts&&) noexcept;
  AppParts& operator=(AppParts&&) noexcept;

  AppSettings settings;
  std::string serviceId;                 // identifies this process instance to the platform
  std::unique_ptr<base::Logger> logger;  // the application logger
  // Always present: the platform log lines go over MQTT, and so do the points unless `points` is
  // set.
  std::unique_ptr<transport::Mqtt> mqtt;
  // The points' transport when it is another than `mqtt`: AMQP when settings.useRabbit().
  std::unique_ptr<transport::Transport> points;
  std::unique_ptr<sdkapi::Client> api;  // the runtime's REST client
  // The process's event loop (not owned): the transports' sockets, the control channel and the
  // signals live on it.
  boost::asio::io_context* loop = nullptr;
  // The process's metrics (not owned): points written, transports, control-channel reconnects.
  // Null: the application counts into metrics of its own, which nobody reads.
  ops::Metrics* metrics = nullptr;
};

// Why connecting failed: the kind decides the outer layer's exit.
struct ConnectFailure {
  enum Kind { kIdentity, kMqtt, kRabbit } kind;
  std::string text;  // the full message, e.g. "连接mqtt错误, <error>"
};

// NewApp's steps without ending the process: identity check, logger, service identifier, MQTT,
// AMQP (only for "rabbit"), REST client. Nothing is connected when the identity is missing. The
// MQTT transport lives on `io`, which must outlive the parts (at least their transports' Close);
// the first connection is made on the calling thread, whether or not threads run `io` yet.
// `http` (not owned, may be null) is the process's outgoing HTTP client for the REST client.
std::variant<AppParts, ConnectFailure> ConnectApp(const AppSettings& settings,
                                                  boost::asio::io_context& io,
                                                  net::http::AsyncClient* http = nullptr);

class Application final : public App {
 public:
  // Installs the transports' probes in the parts' metrics, removed again by the destructor.
  explicit Application(AppParts parts);
  ~Application() override;  // stops the control channel's tasks and waits for them
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  sdkapi::Client& ApiClient() override;
  base::Logger& GetLogger() override;
  void LogDebug(std::string_view uid, const json::Any& msg) override;
  void LogError(std::string_view uid, const json::Any& msg) override;
  void LogInfo(std::string_view uid, const json::Any& msg) override;
  void LogWarn(std::string_view uid, const json::Any& msg) override;
  // Watches SIGTERM and SIGINT on the loop, runs until the first one, shuts down (Run) and returns
  // the exit status, 0. A second signal during the shutdown ends the process at once with status
  // 1. SIGHUP re-reads the log level (ReloadLogLevel) and does not end the process. The loop must
  // be running.
  int Start(Driver& driver, const std::vector<Handler*>& handlers) override;
  // Converts a point and hands its message to the transport: AMQP exchange "data", routing key
  // "data.<uid>" in "rabbit" mode, else MQTT topic "data/<uid>". Returns once the transport has
  // accepted the message, without waiting for the broker.
  base::Error WritePoints(const Point& point) override;
  // The same; the message holds `ticket` until its fate at the broker is settled.
  base::Error WritePointsHeld(const Point& point, transport::DeliveryTicket ticket) override;

  // Publishes a platform log message on "logs/<topic>" (no "uid").
  void Log(std::string_view topic, const json::Any& msg);

  // The life of Start without the signals (the loop must be running): handlers' Start, the control
  // channel's two tasks, `waitForSignal` (returns the signal number), driver's Stop, stop(),
  // handlers' Stop, the debug line "关闭服务, <signal name>". Returns the signal number.
  int Run(Driver& driver, const std::vector<Handler*>& handlers,
          const std::function<int()>& waitForSignal);

  // Closes the control connection and waits for its tasks to end (a driver operation in progress
  // ends first), disconnects MQTT (250 ms), closes AMQP.
  void stop();

  // Re-reads "log.level" from the configuration file in `dir` and the environment (`env`; empty:
  // the process's) and applies it to the application logger, as NewApp reads it (unknown: error).
  // A change is logged once at info level on the process-wide logger: "日志级别已变更: info ->
  // debug". A configuration that cannot be read leaves the level as it is and logs a warning
  // "重新读取配置错误, <error>". Start calls it on SIGHUP.
  void ReloadLogLevel(const std::filesystem::path& dir = "etc", base::Config::EnvLookup env = {});

  // Whether the broker that carries points is connected now: AMQP in "rabbit" mode, else MQTT.
  bool PointsBrokerConnected() const {
    return route_.transport != nullptr && route_.transport->IsConnected();
  }
  // Whether the control channel has a connection now (false before Run and between connections).
  bool ControlConnected();

  const AppSettings& settings() const { return parts_.settings; }
  const std::string& serviceId() const { return parts_.serviceId; }
  transport::Mqtt& mqtt() { return *parts_.mqtt; }
  // The control channel, once Run has started it.
  ControlChannel* channel();

 private:
  void publishLog(std::string topic, const std::string* uid, const json::Any& msg);

  // Where and how points go, chosen once from the parts: the transport, the AMQP exchange (empty
  // on MQTT), the topic or routing key before the device id, and the counters of the kind.
  struct PointsRoute {
    transport::Transport* transport;
    std::string exchange;
    std::string topicPrefix;
    prometheus::Counter* written;
    prometheus::Counter* failed;
  };
  static PointsRoute routeOf(transport::Transport* points, ops::Metrics& metrics);

  AppParts parts_;
  std::unique_ptr<ops::Metrics> ownMetrics_;  // only when the parts bring none
  ops::Metrics& metrics_;
  const PointsRoute route_;  // its transport is null only in parts without transports (some tests)
  std::vector<uint64_t> metricProbes_;  // the transports' metric probes, removed at destruction
  std::mutex channelMu_;  // guards channel_: made by Run, used by stop() and channel()
  std::unique_ptr<ControlChannel> channel_;
};

// Applies a level text to `logger` the way the application logger reads "log.level" (unknown:
// error). Returns the change line "日志级别已变更: <old> -> <new>" when the level changed.
std::optional<std::string> ApplyLogLevel(base::Logger& logger, std::string_view levelText);

// The name of a termination signal as the shutdown line writes it: "terminated", "interrupt",
// "killed", else "signal <n>".
std::string SignalName(int signal);

// Builds the application from checked settings (LoadAppSettings: secret files already read) on
// `loop`, counting into `metrics`; both must outlive it. Ends the process when it cannot:
// "驱动id或name不能为空" (status 1) without a driver identity, a fatal "连接mqtt错误, <error>" or
// "连接rabbit错误, <error>" on the process-wide logger (status 1).
// `http` (not owned, may be null; must outlive the application) carries the REST client's
// requests.
std::unique_ptr<Application> NewApp(boost::asio::io_context& loop, const AppSettings& settings,
                                    ops::Metrics& metrics, net::http::AsyncClient* http = nullptr);

}  // namespace runtime
