#include "runtime/control_channel.h"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <utility>

#include "base/log.h"
#include "base/url.h"
#include "ops/metrics.h"
#include "runtime/ws_conn.h"

namespace runtime {

namespace {

constexpr int kCodeOk = 200;
constexpr int kCodeFailed = 400;

std::string encodeValue(std::string_view v) {
  return boost::urls::encode(v, boost::urls::unreserved_chars);
}

// A text reply's result.
struct ResultMsg {
  std::string Message;
  static constexpr auto jsonMembers() {
    return std::tuple{json::Member{"Message", "message", &ResultMsg::Message}};
  }
};

struct WsResult {
  int64_t Code = 0;
  json::Any Result;
  static constexpr auto jsonMembers() {
    return std::tuple{json::Member{"Code", "code", &WsResult::Code},
                      json::Member{"Result", "result", &WsResult::Result}};
  }
};

struct WsResponse {
  std::string RequestId;
  WsResult Data;
  static constexpr auto jsonMembers() {
    return std::tuple{json::Member{"RequestId", "requestId", &WsResponse::RequestId},
                      json::Member{"Data", "data", &WsResponse::Data}};
  }
};

WsResult message(int code, std::string text) {
  return {code, json::Any(ResultMsg{std::move(text)})};
}

WsResult startOrReload(const ActionContext& ctx, bool reload) {
  ctx.reloadFlag.store(true);
  auto config = ctx.queryConfig();
  if (!config) return message(kCodeFailed, "查询配置错误," + config.error().text());
  const base::Error err =
      reload ? ctx.driver.Reload(ctx.app, *config) : ctx.driver.Start(ctx.app, *config);
  if (err) return message(kCodeFailed, err.text());
  return message(kCodeOk, reload ? "驱动重启成功" : "驱动启动成功");
}

WsResult run(const ActionContext& ctx, const json::Value& data) {
  Command cmd;
  if (auto err = json::DecodeValue(data, cmd, json::Mode::kStrict)) {
    return message(kCodeFailed, "指令转换错误," + err.text());
  }
  std::string command;
  if (auto err = json::AppendValue(command, cmd.Command)) {
    return message(kCodeFailed, "指令转换错误," + err.text());
  }
  auto result = ctx.driver.Run(ctx.app, cmd.NodeId, command);
  if (!result) return message(kCodeFailed, result.error().text());
  if (result->empty()) return message(kCodeOk, "指令写入成功");
  return {kCodeOk, std::move(*result)};
}

WsResult debug(const ActionContext& ctx, const json::Value& data) {
  std::string bytes;
  if (auto err = json::AppendValue(bytes, data)) {
    return message(kCodeFailed, "序列化数据错误," + err.text());
  }
  auto result = ctx.driver.Debug(ctx.app, bytes);
  if (!result) return message(kCodeFailed, result.error().text());
  return {kCodeOk, std::move(*result)};
}

WsResult schema(const ActionContext& ctx) {
  auto result = ctx.driver.Schema(ctx.app);
  if (!result) return message(kCodeFailed, result.error().text());
  return {kCodeOk, json::Any(std::move(*result))};
}

}  // namespace

std::string ControlAddress(const ControlIdentity& id) {
  return fmt::format("ws://{}/driver/ws?driverId={}&driverName={}&serviceId={}&distributed={}",
                     base::url::Authority(id.host, id.port), encodeValue(id.driverId),
                     encodeValue(id.driverName), encodeValue(id.serviceId),
                     encodeValue(id.distributed));
}

std::chrono::seconds RedialSchedule::Failed() {
  ++attempts_;
  return attempts_ > kShortAttempts ? kLongWait : kShortWait;
}

base::Result<WsRequest> DecodeRequest(std::string_view message) {
  auto value = ParseFirstValue(message);
  if (!value) return value.error();
  WsRequest request;
  if (auto err = json::DecodeValue(*value, request, json::Mode::kStrict)) return err;
  return request;
}

base::Result<std::string> HandleRequest(const ActionContext& ctx, const WsRequest& request) {
  WsResponse response{request.RequestId, {}};
  if (request.Action == "start") {
    response.Data = startOrReload(ctx, false);
  } else if (request.Action == "reload") {
    response.Data = startOrReload(ctx, true);
  } else if (request.Action == "run") {
    response.Data = run(ctx, request.Data);
  } else if (request.Action == "debug") {
    response.Data = debug(ctx, request.Data);
  } else if (request.Action == "schema") {
    response.Data = schema(ctx);
  } else {
    response.Data = message(kCodeFailed, "未找到执行动作");
  }
  std::string out;
  if (auto err = json::Append(out, response)) return err;
  out.push_back('\n');
  return out;
}

bool StopSignal::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopped_; });
}

void StopSignal::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void ConfigPoll::Run() {
  for (;;) {
    if (!wsConnected.load()) {
      if (!sleep(kConnectedCheck)) return;
      continue;
    }
    auto config = queryConfig();
    if (!config) {
      logger.Error("查询配置错误, " + config.error().text());
      if (!sleep(kRetry)) return;
      continue;
    }
    if (*config == "[]") {
      if (reloadFlag.load()) return;
      logger.Warn("查询配置为空");
      if (!sleep(kRetry)) return;
      continue;
    }
    // The platform's own "start" or "reload" has taken over.
    if (reloadFlag.load()) return;
    if (auto err = driver.Start(app, *config)) logger.Warn("驱动启动错误, " + err.text());
    return;
  }
}

ControlChannel::ControlChannel(App& app, Driver& driver, base::Logger& logger, Options options)
    : app_(app), driver_(driver), logger_(logger), options_(std::move(options)) {
  if (!options_.dial) {
    options_.dial = [](const std::string& url) -> base::Result<std::shared_ptr<Conn>> {
      auto conn = DialWS(url);
      if (!conn) return conn.error();
      return std::shared_ptr<Conn>(std::move(*conn));
    };
  }
  if (options_.waitDivisor < 1) options_.waitDivisor = 1;
}

bool ControlChannel::sleep(std::chrono::milliseconds d) {
  return stop_.SleepFor(d / options_.waitDivisor);
}

ControlChannel::~ControlChannel() {
  Stop();
  for (std::thread* t : {&connThread_, &pollThread_}) {
    if (!t->joinable()) continue;
    if (options_.joinOnDestroy) {
      t->join();
    } else {
      t->detach();
    }
  }
}

void ControlChannel::Start() {
  connThread_ = std::thread([this] { RunConnectionTask(); });
  pollThread_ = std::thread([this] {
    ConfigPoll{app_,        driver_, options_.queryConfig, wsConnected_, reloadFlag_, logger_,
               [this](std::chrono::milliseconds d) { return sleep(d); }}
        .Run();
  });
}

void ControlChannel::Stop() {
  stop_.Stop();
  CloseConnection();
}

void ControlChannel::CloseConnection() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(connMu_);
    conn = conn_;
  }
  if (conn) conn->Close();
}

void ControlChannel::setConn(std::shared_ptr<Conn> conn) {
  std::lock_guard lock(connMu_);
  conn_ = std::move(conn);
}

void ControlChannel::RunConnectionTask() {
  while (!stop_.stopped()) {
    RedialSchedule schedule;
    const std::string url = ControlAddress(options_.identity);
    std::shared_ptr<Conn> conn;
    while (!stop_.stopped()) {
      auto dialed = options_.dial(url);
      if (dialed) {
        conn = std::move(*dialed);
        break;
      }
      setConn(nullptr);
      const auto wait = schedule.Failed();
      base::StdLogger().Error(fmt::format("尝试重新连接WebSocket第 {} 次失败,{}",
                                          schedule.attempts(), dialed.error().text()));
      if (!sleep(wait)) return;
    }
    if (!conn) return;
    setConn(conn);
    // A Stop() that raced with the dial did not see this connection.
    if (stop_.stopped()) {
      conn->Close();
      return;
    }
    schedule.Connected();
    if (wsConnected_.exchange(true)) ops::GlobalMetrics().controlChannelReconnects.Increment();
    connected_.store(true);
    ServeConnection(*conn);
    connected_.store(false);
    // The ended connection is not used again; release its socket before the next dial.
    conn->Close();
  }
}

void ControlChannel::ServeConnection(Conn& conn) {
  const ActionContext ctx{app_, driver_, options_.queryConfig, reloadFlag_};
  for (;;) {
    auto message = conn.ReadMessage();
    if (!message) {
      logger_.Warn("服务端关闭, " + message.error().text());
      return;
    }
    auto request = DecodeRequest(*message);
    if (!request) {
      logger_.Warn("服务端关闭, " + request.error().text());
      return;
    }
    auto reply = HandleRequest(ctx, *request);
    base::Error err = reply ? conn.WriteMessage(*reply) : reply.error();
    if (err) {
      logger_.Warn("写数据错误, " + err.text());
      return;
    }
  }
}

}  // namespace runtime
