/*
 * Builds and runs a driver process. Configuration is read into AppSettings, ConnectApp turns that
 * into AppParts (logger, MQTT transport, optional AMQP transport, platform API client), and
 * Application owns the parts until shutdown. Points take the AMQP transport when one was made and
 * MQTT otherwise, while platform logs take MQTT in both cases. Run starts the handlers and the
 * control channel, blocks until a signal arrives, then takes things down in a fixed order so that
 * whatever still publishes ends before the transports close. Start adds the signal watching, which
 * needs the event loop to be running on some thread other than the blocked caller.
 */
#include "runtime/app.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "base/config.h"
#include "base/log.h"
#include "base/random.h"
#include "ops/metrics.h"
#include "platform_api/sdkapi.h"
#include "runtime/control_channel.h"
#include "runtime/platform_log.h"
#include "runtime/point_writer.h"
#include "transport/amqp.h"
#include "transport/mqtt.h"

namespace runtime {

namespace {

constexpr int kServiceIdLength = 20;
// How long the shutdown waits for a driver start that retries to return and for its reply to be
// written; an attempt under way may take longer, and the shutdown goes on without it.
constexpr std::chrono::seconds kStartEndLimit{2};

// Watches SIGTERM, SIGINT and SIGHUP on the process's loop. The first termination signal is handed
// to WaitFirst; a second one ends the process at once with status 1 (the shutdown is stuck, and
// the operator asked twice). SIGHUP runs `onHangup` on a loop thread and ends nothing. The
// handlers hold the watcher, so it outlives its owner until the loop has let go of them.
class SignalWatcher : public std::enable_shared_from_this<SignalWatcher> {
 public:
  // Registers the three signals at construction and throws if that is refused; Start turns the
  // exception into a fatal log. The strand keeps the handlers from running side by side when
  // several threads run the loop.
  SignalWatcher(boost::asio::io_context& loop, std::function<void()> onHangup)
      : signals_(boost::asio::make_strand(loop), SIGTERM, SIGINT, SIGHUP),
        onHangup_(std::move(onHangup)) {}

  // Separate from the constructor because wait() calls shared_from_this, which works only once a
  // shared_ptr owns the object.
  void Watch() { wait(); }
  // Blocks the caller until the first termination signal. It may be called once only, since a
  // promise gives out its future a single time, and not from the only thread that runs the loop,
  // which has to deliver the signal.
  int WaitFirst() { return first_.get_future().get(); }
  // Ends the watch (on the loop); the default dispositions apply again.
  void Cancel() {
    // A signal_set must not be used from two threads at once, so the cancel is posted to the
    // strand the handlers run on. Cancelling completes the pending wait with an error; its handler
    // returns without waiting again and so drops the last reference the loop holds.
    boost::asio::post(signals_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->signals_.cancel(ignored);
      self->signals_.clear(ignored);
    });
  }

 private:
  // Arms one wait. async_wait reports a single signal, so each branch that wants to hear of more
  // has to call wait() again.
  void wait() {
    signals_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec, int signal) {
          if (ec) return;
          if (signal == SIGHUP) {
            if (self->onHangup_) self->onHangup_();
            self->wait();
            return;
          }
          if (!self->gotFirst_) {
            // Set before the next wait is armed: a second set_value on the promise would throw, so
            // later termination signals must take the exit branch below.
            self->gotFirst_ = true;
            self->first_.set_value(signal);
            self->wait();
            return;
          }
          std::fprintf(stderr, "%s during shutdown, exiting now\n", SignalName(signal).c_str());
          // _Exit runs no destructors or atexit handlers and need not flush stdio, so the logs and
          // streams are flushed by hand first.
          base::FlushLogs();
          std::fflush(nullptr);
          std::_Exit(1);
        });
  }

  boost::asio::signal_set signals_;
  std::function<void()> onHangup_;
  std::promise<int> first_;
  bool gotFirst_ = false;  // touched only on the watcher's strand
};

}  // namespace

// Gives the text used in the shutdown log lines. Signals without a case of their own show their
// number, so signal 1 becomes "signal 1".
std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGKILL:
      return "killed";
    default:
      return fmt::format("signal {}", signal);
  }
}

// Returns the message to log when the level changed, and nullopt when it was already in force, so
// a reload without a change stays silent. A text that ParseLevel rejects counts as kError instead
// of keeping the old level.
std::optional<std::string> ApplyLogLevel(base::Logger& logger, std::string_view levelText) {
  base::Level level = base::Level::kError;
  if (!base::ParseLevel(levelText, &level)) level = base::Level::kError;
  const base::Level old = logger.GetLevel();
  if (old == level) return std::nullopt;
  logger.SetLevel(level);
  return fmt::format("日志级别已变更: {} -> {}", base::LevelName(old), base::LevelName(level));
}

// Parses a comma-separated list of host:port entries and fails on the first bad one, naming the
// key and the entry. "a:1883, [::1]:8883" gives {"a", 1883} and {"::1", 8883}. A blank text is a
// valid empty list, but a blank entry is an error, so "a:1883," fails on what follows its last
// comma.
base::Result<std::vector<transport::BrokerAddress>> ParseBrokerList(std::string_view key,
                                                                    std::string_view text) {
  std::vector<transport::BrokerAddress> out;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  if (trim(text).empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    auto bad = [&] { return base::Fail(fmt::format("{}: \"{}\" is not host:port", key, item)); };
    // The last colon separates the port, so the colons inside a bracketed IPv6 address stay with
    // the host: "[::1]:8883" splits into "[::1]" and "8883".
    const size_t colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return bad();
    std::string_view host = item.substr(0, colon);
    if (host.front() == '[') {
      // Fewer than three characters means nothing stands between the brackets, as in "[]:1883".
      if (host.size() < 3 || host.back() != ']') return bad();
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
      return bad();  // an IPv6 address needs its brackets
    }
    const std::string_view portText = item.substr(colon + 1);
    int64_t port = 0;
    // The five-digit limit keeps the sum below from overflowing; the largest value it can reach,
    // 99999, is then refused by the range check.
    if (portText.empty() || portText.size() > 5) return bad();
    for (char c : portText) {
      if (c < '0' || c > '9') return bad();
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return bad();
    out.push_back({std::string(host), port});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Reads the settings without reporting anything: a broker list or TLS section that fails to parse
// leaves its field at the default. LoadAppSettings repeats those reads to collect the errors.
AppSettings ReadAppSettings(const base::Config& config) {
  AppSettings s;
  s.logLevel = config.GetString("log.level");
  s.host = config.GetString("host");
  s.port = config.GetInt("port");
  s.ak = config.GetString("credentials.ak");
  s.sk = config.GetString("credentials.sk");
  s.driverId = config.GetString("driver.id");
  s.driverName = config.GetString("driver.name");
  s.distributed = config.GetString("driver.distributed");
  s.sendMethod = config.GetString("driver.sendMethod");
  s.mqttHost = config.GetString("mqtt.host");
  s.mqttPort = config.GetInt("mqtt.port");
  s.mqttUsername = config.GetString("mqtt.username");
  s.mqttPassword = config.GetString("mqtt.password");
  s.rabbitHost = config.GetString("rabbit.host");
  s.rabbitPort = config.GetInt("rabbit.port");
  s.bufferSize = config.GetInt("mqtt.bufferSize");
  s.maxInflight = config.GetInt("mqtt.maxInflight");
  s.mqttPasswordFile = config.GetString("mqtt.passwordFile");
  if (auto hosts = ParseBrokerList("mqtt.hosts", config.GetString("mqtt.hosts"))) {
    s.mqttHosts = std::move(*hosts);
  }
  if (auto hosts = ParseBrokerList("rabbit.hosts", config.GetString("rabbit.hosts"))) {
    s.rabbitHosts = std::move(*hosts);
  }
  s.mqttAckTimeout = config.GetInt("mqtt.ackTimeout");
  s.mqttMaxMessageSize = config.GetInt("mqtt.maxMessageSize");
  s.skFile = config.GetString("credentials.skFile");
  // Pairs each TLS section with the field it fills and the host it belongs to. The hosts come from
  // s, so this table must follow the reads above.
  const std::pair<std::string_view, std::pair<net::tls::Settings*, std::string>> kinds[] = {
      {"mqtt", {&s.mqttTls, s.mqttHost}},
      {"rabbit", {&s.rabbitTls, s.rabbitHost}},
      {"platform", {&s.platformTls, s.host}}};
  for (const auto& [kind, target] : kinds) {
    auto tls = net::tls::ReadSettings(config, kind, target.second);
    if (tls) *target.first = std::move(*tls);
  }
  return s;
}

// Collects every problem instead of stopping at the first, and returns the settings even when
// there are some; the caller has to look at `problems` before using them. Settings of a transport
// that is not in use are checked as well.
AppSettings LoadAppSettings(const base::Config& config, std::vector<base::Error>& problems) {
  AppSettings s = ReadAppSettings(config);
  for (const char* key : {"mqtt.hosts", "rabbit.hosts"}) {
    if (auto hosts = ParseBrokerList(key, config.GetString(key)); !hosts) {
      problems.push_back(hosts.error());
    }
  }
  for (const char* key : {"mqtt.ackTimeout", "mqtt.maxMessageSize"}) {
    if (auto n = config.GetIntChecked(key); !n) problems.push_back(n.error());
  }
  const std::pair<std::string_view, std::string> hosts[] = {
      {"mqtt", s.mqttHost}, {"rabbit", s.rabbitHost}, {"platform", s.host}};
  for (const auto& [kind, host] : hosts) {
    if (auto tls = net::tls::ReadSettings(config, kind, host); !tls) {
      problems.push_back(tls.error());
    }
  }
  // Each row holds the path of a secret file and the field its content replaces. A readable file
  // wins over the value given directly in the configuration; an unreadable one is reported and
  // leaves that value in place.
  const std::pair<const char*, std::pair<const std::string*, std::string*>> files[] = {
      {"mqtt.passwordFile", {&s.mqttPasswordFile, &s.mqttPassword}},
      {"credentials.skFile", {&s.skFile, &s.sk}}};
  for (const auto& [key, target] : files) {
    if (target.first->empty()) continue;
    auto secret = base::ReadSecretFile(*target.first);
    if (!secret) {
      problems.push_back(base::Fail(std::string(key) + ": " + secret.error().text()));
      continue;
    }
    *target.second = std::move(*secret);
  }
  return s;
}

// Reports only the first problem, in the order the checks run: broker lists, numbers, TLS
// sections, secret files. With a bad "rabbit.hosts" and an unreadable "credentials.skFile", the
// caller sees the former.
base::Result<AppSettings> LoadAppSettings(const base::Config& config) {
  std::vector<base::Error> problems;
  AppSettings s = LoadAppSettings(config, problems);
  if (!problems.empty()) return problems.front();
  return s;
}

AppParts::AppParts() = default;
AppParts::~AppParts() = default;
AppParts::AppParts(AppParts&&) noexcept = default;
AppParts& AppParts::operator=(AppParts&&) noexcept = default;

// Makes the parts in order and stops at the first failure, whose kind tells which step it was.
// Returning a failure destroys `parts`, and with it an MQTT transport that was already made.
std::variant<AppParts, ConnectFailure> ConnectApp(const AppSettings& settings,
                                                  boost::asio::io_context& io,
                                                  net::http::AsyncClient* http) {
  if (settings.driverId.empty() || settings.driverName.empty()) {
    return ConnectFailure{ConnectFailure::kIdentity, "驱动id或name不能为空"};
  }
  AppParts parts;
  parts.loop = &io;
  parts.settings = settings;
  parts.logger = base::NewLogger(settings.logLevel);
  // Drawn anew on each call, so a restarted process appears under a different service id.
  parts.serviceId = base::GetRandomString(kServiceIdLength);
  const transport::TransportLimits limits{settings.bufferSize, settings.maxInflight};
  transport::MqttSettings mqttSettings;
  mqttSettings.hosts = settings.mqttHosts;
  // The list takes precedence; the single host and port count only when the list is empty. The
  // AMQP hosts below follow the same rule.
  if (mqttSettings.hosts.empty()) mqttSettings.hosts = {{settings.mqttHost, settings.mqttPort}};
  mqttSettings.username = settings.mqttUsername;
  mqttSettings.password = settings.mqttPassword;
  mqttSettings.limits = limits;
  mqttSettings.tls = settings.mqttTls;
  // Zero or a negative number leaves the transport's own default in force. The setting is in
  // seconds.
  if (settings.mqttAckTimeout > 0) {
    mqttSettings.ackTimeout = std::chrono::seconds(settings.mqttAckTimeout);
  }
  if (settings.mqttMaxMessageSize > 0) {
    mqttSettings.maxMessageSize = static_cast<size_t>(settings.mqttMaxMessageSize);
  }
  // Made even when points go over AMQP, because publishLog sends the platform logs through it.
  auto mqtt = transport::Mqtt::NewMqtt(io, std::move(mqttSettings));
  if (!mqtt) return ConnectFailure{ConnectFailure::kMqtt, "连接mqtt错误, " + mqtt.error().text()};
  parts.mqtt = std::move(*mqtt);
  if (settings.useRabbit()) {
    auto rabbitHosts = settings.rabbitHosts;
    if (rabbitHosts.empty()) rabbitHosts = {{settings.rabbitHost, settings.rabbitPort}};
    // The broker login uses the platform credentials ak and sk; there is no separate user name or
    // password for it.
    auto rabbit = transport::Amqp::NewAmqp(rabbitHosts, settings.ak, settings.sk, "/", limits,
                                           settings.rabbitTls);
    if (!rabbit) {
      return ConnectFailure{ConnectFailure::kRabbit, "连接rabbit错误, " + rabbit.error().text()};
    }
    parts.points = std::move(*rabbit);
  }
  if (settings.platformTls.enabled) {
    parts.api =
        sdkapi::NewClient("https", settings.host, settings.port, settings.ak, settings.sk, {},
                          std::make_shared<const net::tls::Settings>(settings.platformTls), http);
  } else {
    parts.api = sdkapi::NewClient("http", settings.host, settings.port, settings.ak, settings.sk,
                                  {}, nullptr, http);
  }
  return parts;
}

namespace {

// The transport's counts as the metrics take them.
ops::TransportStats statsOf(const transport::Transport& t) {
  const transport::OutboxCounters c = t.Counters();
  return ops::TransportStats{c.acknowledged, c.inFlight, c.buffered, c.dropped, c.failed, c.resent};
}

}  // namespace

// Picks the target, the topic prefix and the pair of counters once, so that writing a point needs
// no further choice. For uid "t1" the topic is "data.t1" over AMQP and "data/t1" over MQTT.
Application::PointsRoute Application::routeOf(transport::Transport* points, ops::Metrics& metrics) {
  if (points != nullptr && points->Kind() == "amqp") {
    return {points, "data", "data.", &metrics.pointsWrittenAmqp, &metrics.pointsFailedAmqp};
  }
  return {points, "", "data/", &metrics.pointsWrittenMqtt, &metrics.pointsFailedMqtt};
}

// The initialisers build on each other: metrics_ refers to *ownMetrics_ when the parts bring no
// metrics, and route_ takes addresses inside metrics_. The members must therefore be declared in
// this order.
Application::Application(AppParts parts)
    : parts_(std::move(parts)),
      ownMetrics_(parts_.metrics ? nullptr : std::make_unique<ops::Metrics>()),
      metrics_(parts_.metrics ? *parts_.metrics : *ownMetrics_),
      route_(routeOf(parts_.points ? parts_.points.get() : parts_.mqtt.get(), metrics_)) {
  for (const transport::Transport* t :
       {static_cast<const transport::Transport*>(parts_.mqtt.get()),
        static_cast<const transport::Transport*>(parts_.points.get())}) {
    if (t != nullptr) {
      // The probe keeps a raw pointer to the transport, so its id is stored for the destructor to
      // remove it before parts_ goes away.
      metricProbes_.push_back(
          metrics_.AddTransportProbe(std::string(t->Kind()), [t] { return statsOf(*t); }));
    }
  }
}

Application::~Application() {
  // Metrics passed in from outside can outlive this object, so the probes have to go while the
  // transports they read still exist.
  for (uint64_t id : metricProbes_) metrics_.RemoveTransportProbe(id);
  std::unique_ptr<ControlChannel> channel;
  {
    std::lock_guard lock(channelMu_);
    // Only the pointer is moved under the lock. Destroying the channel can wait for its tasks, and
    // one of them calling ControlConnected would need channelMu_, so waiting with the lock held
    // could deadlock. After a completed Run the pointer is already null.
    channel = std::move(channel_);
  }
  channel.reset();  // stops the tasks and, unless detached, waits for them
}

sdkapi::Client& Application::ApiClient() { return *parts_.api; }

base::Logger& Application::GetLogger() { return *parts_.logger; }

// Shared path of the Log methods. `uid` is null for a message that belongs to no uid, as in Log;
// otherwise it points to a string in the caller's frame.
void Application::publishLog(std::string topic, const std::string* uid, const json::Any& msg) {
  transport::Mqtt* mqtt = parts_.mqtt.get();
  PublishPlatformLog([mqtt](const std::string& t,
                            const std::string& payload) { return mqtt->Publish(t, payload); },
                     std::move(topic), uid, msg);
}

void Application::LogDebug(std::string_view uid, const json::Any& msg) {
  const std::string u(uid);
  publishLog(PlatformLogTopic(PlatformLogLevel::kDebug, u), &u, msg);
}
void Application::LogError(std::string_view uid, const json::Any& msg) {
  const std::string u(uid);
  publishLog(PlatformLogTopic(PlatformLogLevel::kError, u), &u, msg);
}
void Application::LogInfo(std::string_view uid, const json::Any& msg) {
  const std::string u(uid);
  publishLog(PlatformLogTopic(PlatformLogLevel::kInfo, u), &u, msg);
}
void Application::LogWarn(std::string_view uid, const json::Any& msg) {
  const std::string u(uid);
  publishLog(PlatformLogTopic(PlatformLogLevel::kWarn, u), &u, msg);
}
void Application::Log(std::string_view topic, const json::Any& msg) {
  publishLog(PlatformLogTopic(topic), nullptr, msg);
}

base::Error Application::WritePoints(const Point& point) { return WritePointsHeld(point, nullptr); }

// Publishes one point along route_ and counts the outcome. base::Error tests true on success, so
// `!err` selects the failed counter. Without a transport it returns before counting, and neither
// counter moves.
base::Error Application::WritePointsHeld(const Point& point, transport::DeliveryTicket ticket) {
  const PointsRoute& r = route_;
  if (r.transport == nullptr) return base::Fail("no points transport");
  auto err = runtime::WritePoints(
      point, *parts_.logger, [&r, &ticket](const std::string& uid, std::string message) {
        // The topic is copied into the outbox's message: it is put together in a buffer of the
        // thread's own, without an allocation per point.
        thread_local std::string topic;
        topic.assign(r.topicPrefix);
        topic += uid;
        // The ticket is moved out of the enclosing call here, so this callback can hand it over
        // only once.
        return r.transport->Publish(r.exchange, topic, std::move(message), std::move(ticket));
      });
  (!err ? *r.failed : *r.written).Increment();
  return err;
}

// Reads the whole configuration again but applies only "log.level"; other changed values wait for
// a restart. If loading fails, the current level stays.
void Application::ReloadLogLevel(const std::filesystem::path& dir, base::Config::EnvLookup env) {
  auto config = base::Config::Load(dir, std::move(env));
  if (!config) {
    base::StdLogger().Warn("重新读取配置错误, " + config.error().text());
    return;
  }
  if (auto change = ApplyLogLevel(*parts_.logger, config->GetString("log.level"))) {
    base::StdLogger().Info(*change);
  }
}

bool Application::ControlConnected() {
  ControlChannel* ch = channel();
  return ch && ch->IsConnected();
}

// Returns null before Run has made the channel and after stop() or the destructor has taken it, so
// callers must check; ControlConnected reports false then.
ControlChannel* Application::channel() {
  std::lock_guard lock(channelMu_);
  return channel_.get();
}

// Returns the signal that ended the wait. The shutdown order matters: pending driver starts end
// first, then the driver stops while channel and transports are still open, then stop() closes
// those, and the handlers stop last, when they can no longer publish.
int Application::Run(Driver& driver, const std::vector<Handler*>& handlers,
                     const std::function<int()>& waitForSignal) {
  if (parts_.loop == nullptr) base::StdLogger().Fatal("控制通道错误, no event loop");
  for (Handler* h : handlers) h->Start();

  const AppSettings& s = parts_.settings;
  ControlChannel::Options options;
  options.identity = {s.host,           s.port,        s.driverId,           s.driverName,
                      parts_.serviceId, s.distributed, s.platformTls.enabled};
  if (s.platformTls.enabled) {
    options.tls = std::make_shared<const net::tls::Settings>(s.platformTls);
  }
  sdkapi::Client* api = parts_.api.get();
  // Captures the id and service id by value but the API client as a raw pointer, so parts_.api
  // must stay in place for as long as the channel can call this.
  options.queryConfig = [api, id = s.driverId, serviceId = parts_.serviceId] {
    return api->DriverConfig(id, serviceId);
  };
  options.onReconnect = [&metrics = metrics_] { metrics.controlChannelReconnects.Increment(); };
  {
    // The lock is held through Start, so channel() cannot return a channel that is made but not
    // yet started.
    std::lock_guard lock(channelMu_);
    channel_ = std::make_unique<ControlChannel>(*parts_.loop, *this, driver, *parts_.logger,
                                                std::move(options));
    channel_->Start();
  }

  const int signal = waitForSignal();

  // A driver start that retries ends here, while the connection is still open for its reply.
  if (ControlChannel* ch = channel()) ch->EndStarts(kStartEndLimit);
  // A driver that fails to stop is only logged; the rest of the shutdown must still happen.
  if (auto err = driver.Stop(*this); !err) parts_.logger->Warn("驱动停止, " + err.text());
  stop();
  for (Handler* h : handlers) h->Stop();
  parts_.logger->Debug("关闭服务, " + SignalName(signal));
  return signal;
}

// Ends the channel before the transports because its tasks may still publish. The pointer is taken
// out under the lock and destroyed outside it, for the same reason as in the destructor.
void Application::stop() {
  std::unique_ptr<ControlChannel> ch;
  {
    std::lock_guard lock(channelMu_);
    ch = std::move(channel_);
  }
  if (ch) {
    ch->Stop();
    ch.reset();  // waits for the tasks: a driver operation in progress ends first
  }
  parts_.mqtt->Close();
  if (parts_.points) parts_.points->Close();
}

// Returns 0 whichever signal ended the run; the value of Run is not passed on.
int Application::Start(Driver& driver, const std::vector<Handler*>& handlers) {
  if (parts_.loop == nullptr) base::StdLogger().Fatal("监听信号错误, no event loop");
  std::shared_ptr<SignalWatcher> watcher;
  try {
    watcher = std::make_shared<SignalWatcher>(*parts_.loop, [this] { ReloadLogLevel(); });
    // Watching begins before Run starts the handlers, so a signal during start-up is kept in the
    // promise and WaitFirst then returns at once.
    watcher->Watch();
  } catch (const std::exception& e) {
    base::StdLogger().Fatal(std::string("监听信号错误, ") + e.what());
  }
  Run(driver, handlers, [&] { return watcher->WaitFirst(); });
  watcher->Cancel();
  return 0;
}

// Warns about insecure TLS settings, connects, and wraps the parts. `metrics` is kept by address
// and used again in the Application's destructor, so it must outlive the returned object.
std::unique_ptr<Application> NewApp(boost::asio::io_context& loop, const AppSettings& settings,
                                    ops::Metrics& metrics, net::http::AsyncClient* http) {
  for (auto [kind, tls] :
       {std::pair{"mqtt", &settings.mqttTls}, std::pair{"rabbit", &settings.rabbitTls},
        std::pair{"platform", &settings.platformTls}}) {
    if (kind == std::string_view("rabbit") && !settings.useRabbit()) continue;
    if (auto warning = net::tls::InsecureWarning(*tls, kind)) base::StdLogger().Warn(*warning);
  }
  auto made = ConnectApp(settings, loop, http);
  // Fatal has to end the process here: going on with a ConnectFailure in the variant would make
  // the std::get below throw.
  if (auto* failure = std::get_if<ConnectFailure>(&made)) {
    base::StdLogger().Fatal(failure->text);  // exit status 1
  }
  AppParts parts = std::move(std::get<AppParts>(made));
  parts.metrics = &metrics;
  return std::make_unique<Application>(std::move(parts));
}

}  // namespace runtime
