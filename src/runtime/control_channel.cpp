#include "runtime/control_channel.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <future>
#include <utility>

#include "base/log.h"
#include "net/url.h"
#include "runtime/ws_session.h"

namespace runtime {

namespace asio = boost::asio;

namespace {

constexpr int kCodeOk = 200;
constexpr int kCodeFailed = 400;

std::string encodeValue(std::string_view v) {
  return boost::urls::encode(v, boost::urls::unreserved_chars);
}

// A text reply's result.
struct ResultMsg {
  std::string Message;
  JSON_RECORD(ResultMsg, kLowerFirst, Message)
};

struct WsResult {
  int64_t Code = 0;
  json::Any Result;
  JSON_RECORD(WsResult, kLowerFirst, Code, Result)
};

struct WsResponse {
  std::string RequestId;
  WsResult Data;
  JSON_RECORD(WsResponse, kLowerFirst, RequestId, Data)
};

WsResult message(int code, std::string text) {
  return {code, json::Any(ResultMsg{std::move(text)})};
}

WsResult startOrReload(const ActionContext& ctx, bool reload) {
  ctx.reloadFlag.store(true);
  auto config = ctx.queryConfig();
  if (!config) return message(kCodeFailed, "查询配置错误," + config.error().text());
  const base::Error err = reload ? ctx.driver.Reload(ctx.app, *config)
                                 : ctx.driver.StartRetrying(ctx.app, *config, ctx.giveUp);
  if (!err) return message(kCodeFailed, err.text());
  return message(kCodeOk, reload ? "驱动重启成功" : "驱动启动成功");
}

WsResult run(const ActionContext& ctx, const json::Value& data) {
  Command cmd;
  if (auto err = json::DecodeValue(data, cmd, json::Mode::kStrict); !err) {
    return message(kCodeFailed, "指令转换错误," + err.text());
  }
  std::string command;
  if (auto err = json::AppendValue(command, cmd.Command); !err) {
    return message(kCodeFailed, "指令转换错误," + err.text());
  }
  auto result = ctx.driver.Run(ctx.app, cmd.NodeId, command);
  if (!result) return message(kCodeFailed, result.error().text());
  if (result->empty()) return message(kCodeOk, "指令写入成功");
  return {kCodeOk, std::move(*result)};
}

WsResult debug(const ActionContext& ctx, const json::Value& data) {
  std::string bytes;
  if (auto err = json::AppendValue(bytes, data); !err) {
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
  return fmt::format("{}://{}/driver/ws?driverId={}&driverName={}&serviceId={}&distributed={}",
                     id.secure ? "wss" : "ws", net::url::Authority(id.host, id.port),
                     encodeValue(id.driverId), encodeValue(id.driverName),
                     encodeValue(id.serviceId), encodeValue(id.distributed));
}

std::chrono::seconds RedialSchedule::Failed() {
  ++attempts_;
  return attempts_ > kShortAttempts ? kLongWait : kShortWait;
}

base::Result<WsRequest> DecodeRequest(std::string_view message) {
  auto value = json::ParseFirst(message);
  if (!value) return value.error();
  WsRequest request;
  if (auto err = json::DecodeValue(*value, request, json::Mode::kStrict); !err) return err;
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
  if (auto err = json::Append(out, response); !err) return err;
  out.push_back('\n');
  return out;
}

std::stop_token RequestFlow::Received(std::string_view action) {
  const bool start = action == "start";
  if (start || action == "reload" || action == "stop") EndStarts();
  if (start || action == "reload") takenOver_ = true;
  Unanswered& u = unanswered_.emplace_back();
  if (!start) return {};
  u.start = true;
  u.giveUp = std::stop_source();
  return u.giveUp.get_token();
}

void RequestFlow::Answered() {
  if (!unanswered_.empty()) unanswered_.pop_front();
}

bool RequestFlow::MayRead() const {
  if (unanswered_.empty()) return true;
  if (unanswered_.size() >= kMaxUnanswered) return false;
  return std::any_of(unanswered_.begin(), unanswered_.end(),
                     [](const Unanswered& u) { return u.start; });
}

std::optional<std::stop_token> RequestFlow::PollStartBegins() {
  if (takenOver_) return std::nullopt;
  pollStart_.emplace();
  return pollStart_->get_token();
}

void RequestFlow::PollStartEnded() { pollStart_.reset(); }

void RequestFlow::EndStarts() {
  for (Unanswered& u : unanswered_) {
    if (u.start) u.giveUp.request_stop();
  }
  if (pollStart_) pollStart_->request_stop();
}

bool RequestFlow::StartsPending() const {
  return pollStart_.has_value() || std::any_of(unanswered_.begin(), unanswered_.end(),
                                               [](const Unanswered& u) { return u.start; });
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
    const std::optional<base::Error> err = startDriver(*config);
    if (err && err->failed()) logger.Warn("驱动启动错误, " + err->text());
    return;
  }
}

// What the channel's handlers share. Handlers queued on the loop hold it, so it may outlive the
// ControlChannel; every handler on the strand checks `stopped` first and touches nothing else
// once it is set.
struct ControlChannel::State : std::enable_shared_from_this<State> {
  State(asio::io_context& l, App& a, Driver& d, base::Logger& lg, Options o)
      : loop(l),
        strand(asio::make_strand(l)),
        redialTimer(strand),
        app(a),
        driver(d),
        logger(lg),
        options(std::move(o)) {
    if (options.waitDivisor < 1) options.waitDivisor = 1;
  }

  std::chrono::milliseconds scaled(std::chrono::milliseconds d) const {
    return d / options.waitDivisor;
  }

  // ---- on the strand ----
  void dial();
  void onDial(const std::shared_ptr<WsSession>& s, const base::Error& err);
  void read(const std::shared_ptr<WsSession>& s);
  void onRead(const std::shared_ptr<WsSession>& s, base::Result<std::string> message);
  void onReply(const std::shared_ptr<WsSession>& s, base::Result<std::string> reply);
  void writeNext();
  // Reads the next request of the current connection if RequestFlow allows it.
  void readIfAllowed();
  // The oldest request is answered (or its reply dropped).
  void answered();
  void endConnection(const std::shared_ptr<WsSession>& s);
  void close();

  // ---- on the driver thread ----
  void runRequest(const std::shared_ptr<WsSession>& s, const WsRequest& request,
                  std::stop_token giveUp);

  // ---- on the configuration poll's thread ----
  std::optional<base::Error> pollStart(std::string_view config);

  // Runs `f` on the strand.
  template <class F>
  void onStrand(F f) {
    asio::post(strand, std::move(f));
  }

  asio::io_context& loop;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer redialTimer;  // strand
  App& app;
  Driver& driver;
  base::Logger& logger;
  Options options;
  // The driver operations' own context, run by the channel's driver thread.
  asio::io_context driverOps{1};
  asio::executor_work_guard<asio::io_context::executor_type> driverWork{driverOps.get_executor()};
  StopSignal stop;  // ends the configuration poll's waits
  std::atomic<bool> stopped{false};
  std::atomic<bool> wsConnected{false};
  std::atomic<bool> reloadFlag{false};
  std::atomic<bool> connected{false};
  RedialSchedule schedule;             // strand
  std::shared_ptr<WsSession> session;  // strand: the connection being dialled or served
  bool reading = false;                // strand: a read of `session` is pending
  bool writing = false;                // strand: a write of `session` is pending
  std::deque<std::string> replies;     // strand: replies of `session` not yet written, in order

  std::mutex flowMu;                    // guards `flow` (strand, driver thread, poll thread, Stop)
  std::condition_variable flowChanged;  // a start ended or a request was answered
  RequestFlow flow;
};

void ControlChannel::State::dial() {
  if (stopped.load()) return;
  auto s = WsSession::Create(loop, ControlAddress(options.identity), options.tls);
  session = s;
  s->AsyncDial([self = shared_from_this(), s](base::Error err) {
    self->onStrand([self, s, err = std::move(err)] { self->onDial(s, err); });
  });
}

void ControlChannel::State::onDial(const std::shared_ptr<WsSession>& s, const base::Error& err) {
  if (stopped.load()) {
    s->Close();
    return;
  }
  if (!err) {
    s->Close();
    session = nullptr;
    const auto wait = schedule.Failed();
    base::StdLogger().Error(
        fmt::format("尝试重新连接WebSocket第 {} 次失败,{}", schedule.attempts(), err.text()));
    redialTimer.expires_after(scaled(wait));
    redialTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->dial();
    });
    return;
  }
  schedule.Connected();
  if (wsConnected.exchange(true) && options.onReconnect) options.onReconnect();
  connected.store(true);
  readIfAllowed();
}

void ControlChannel::State::readIfAllowed() {
  if (!session || !connected.load() || reading) return;
  {
    std::lock_guard lock(flowMu);
    if (!flow.MayRead()) return;
  }
  reading = true;
  read(session);
}

void ControlChannel::State::read(const std::shared_ptr<WsSession>& s) {
  s->AsyncRead([self = shared_from_this(), s](base::Result<std::string> message) {
    self->onStrand(
        [self, s, message = std::move(message)]() mutable { self->onRead(s, std::move(message)); });
  });
}

void ControlChannel::State::onRead(const std::shared_ptr<WsSession>& s,
                                   base::Result<std::string> message) {
  if (stopped.load() || s != session) return;
  reading = false;
  if (!message) {
    logger.Warn("服务端关闭, " + message.error().text());
    return endConnection(s);
  }
  auto request = DecodeRequest(*message);
  if (!request) {
    logger.Warn("服务端关闭, " + request.error().text());
    return endConnection(s);
  }
  std::stop_token giveUp;
  {
    std::lock_guard lock(flowMu);
    giveUp = flow.Received(request->Action);
  }
  flowChanged.notify_all();
  if (request->Action == "start" || request->Action == "reload") reloadFlag.store(true);
  // A plain pointer: `driverOps` belongs to this state and runs only on the driver thread, which
  // the channel joins while it still holds the state. A shared one would make a request that Stop
  // drops from the queue keep the state, and with it the connection, alive for good.
  asio::post(driverOps, [st = this, s, request = std::move(*request), giveUp = std::move(giveUp)] {
    st->runRequest(s, request, giveUp);
  });
  readIfAllowed();
}

void ControlChannel::State::runRequest(const std::shared_ptr<WsSession>& s,
                                       const WsRequest& request, std::stop_token giveUp) {
  if (stopped.load()) return;
  if (request.Action == "start" || request.Action == "reload") {
    // The configuration poll's start, ended by this request, returns first.
    std::unique_lock lock(flowMu);
    flowChanged.wait(lock, [&] { return !flow.PollStartRunning() || stopped.load(); });
    if (stopped.load()) return;
  }
  const ActionContext ctx{app, driver, options.queryConfig, reloadFlag, std::move(giveUp)};
  auto reply = HandleRequest(ctx, request);
  onStrand([self = shared_from_this(), s, reply = std::move(reply)]() mutable {
    self->onReply(s, std::move(reply));
  });
}

void ControlChannel::State::onReply(const std::shared_ptr<WsSession>& s,
                                    base::Result<std::string> reply) {
  if (stopped.load()) return;
  if (s != session) return answered();  // its connection has ended: nobody to answer
  if (!reply) {
    logger.Warn("写数据错误, " + reply.error().text());
    endConnection(s);
    return answered();
  }
  replies.push_back(std::move(*reply));
  writeNext();
}

void ControlChannel::State::writeNext() {
  if (writing || replies.empty()) return;
  writing = true;
  auto s = session;
  s->AsyncWrite(replies.front(), [self = shared_from_this(), s](base::Error err) {
    self->onStrand([self, s, err = std::move(err)] {
      if (self->stopped.load() || s != self->session) return;
      self->writing = false;
      self->replies.pop_front();
      if (!err) {
        self->logger.Warn("写数据错误, " + err.text());
        self->endConnection(s);
        return self->answered();
      }
      self->answered();
      self->writeNext();
    });
  });
}

void ControlChannel::State::answered() {
  {
    std::lock_guard lock(flowMu);
    flow.Answered();
  }
  flowChanged.notify_all();
  readIfAllowed();
}

// The ended connection is not used again: its socket is released, the replies it still owed are
// dropped, and a new dial starts at once, with the count of failed dials afresh.
void ControlChannel::State::endConnection(const std::shared_ptr<WsSession>& s) {
  connected.store(false);
  s->Close();
  if (session == s) session = nullptr;
  reading = false;
  writing = false;
  const size_t dropped = replies.size();
  replies.clear();
  for (size_t i = 0; i < dropped; ++i) answered();
  schedule = RedialSchedule{};
  dial();
}

void ControlChannel::State::close() {
  redialTimer.cancel();
  if (session) session->Close();
  session = nullptr;
  connected.store(false);
}

std::optional<base::Error> ControlChannel::State::pollStart(std::string_view config) {
  std::optional<std::stop_token> giveUp;
  {
    // Stop() ends the starts under this lock after setting `stopped`: a start begun later would
    // not be ended.
    std::lock_guard lock(flowMu);
    if (stopped.load()) return std::nullopt;
    giveUp = flow.PollStartBegins();
  }
  if (!giveUp) return std::nullopt;
  base::Error err = driver.StartRetrying(app, config, std::move(*giveUp));
  {
    std::lock_guard lock(flowMu);
    flow.PollStartEnded();
  }
  flowChanged.notify_all();
  return err;
}

ControlChannel::ControlChannel(asio::io_context& loop, App& app, Driver& driver,
                               base::Logger& logger, Options options)
    : state_(std::make_shared<State>(loop, app, driver, logger, std::move(options))) {}

ControlChannel::~ControlChannel() {
  try {
    Stop();
    state_->driverWork.reset();
    state_->driverOps.stop();  // queued requests are dropped; the one in progress ends first
    if (driverThread_.joinable()) driverThread_.join();
    if (pollThread_.joinable()) pollThread_.join();
    // A connection handler running right now finishes before the objects it uses go away; those
    // that run later see `stopped`. A loop that no longer runs runs none.
    if (!state_->loop.stopped()) {
      auto done = std::make_shared<std::promise<void>>();
      asio::post(state_->strand, [done] { done->set_value(); });
      done->get_future().wait_for(std::chrono::seconds(5));
    }
  } catch (...) {
    // Only an allocation or the thread library can fail here, and a destructor cannot report it:
    // the shutdown goes on without the waits that did not happen.
  }
}

bool ControlChannel::wsConnected() const { return state_->wsConnected.load(); }
bool ControlChannel::IsConnected() const { return state_->connected.load(); }
bool ControlChannel::reloadFlag() const { return state_->reloadFlag.load(); }

void ControlChannel::Start() {
  State& st = *state_;
  driverThread_ = std::thread([&st] {
    pthread_setname_np(pthread_self(), "zavo-driver");
    st.driverOps.run();
  });
  pollThread_ = std::thread([&st] {
    pthread_setname_np(pthread_self(), "zavo-cfgpoll");
    ConfigPoll{[&st](std::string_view config) { return st.pollStart(config); },
               st.options.queryConfig,
               st.wsConnected,
               st.reloadFlag,
               st.logger,
               [&st](std::chrono::milliseconds d) { return st.stop.SleepFor(st.scaled(d)); }}
        .Run();
  });
  st.onStrand([self = state_] { self->dial(); });
}

void ControlChannel::EndStarts(std::chrono::milliseconds limit) {
  State& st = *state_;
  std::unique_lock lock(st.flowMu);
  st.flow.EndStarts();
  st.flowChanged.wait_for(lock, limit, [&] { return !st.flow.StartsPending(); });
}

void ControlChannel::Stop() {
  State& st = *state_;
  st.stopped.store(true);
  st.stop.Stop();
  {
    std::lock_guard lock(st.flowMu);
    st.flow.EndStarts();
  }
  st.flowChanged.notify_all();
  st.onStrand([self = state_] { self->close(); });
}

}  // namespace runtime
