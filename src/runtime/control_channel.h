#pragma once
// The control channel to the platform: the WebSocket connection over which the platform sends
// actions ("start", "reload", "run", "debug", "schema") and the runtime answers each one after
// calling the matching Driver operation, plus the configuration poll that starts the driver by
// itself once the channel has come up, unless the platform has already sent "start" or "reload".
//
// The decisions are plain functions and small state machines (address, redial schedule, reply to
// one request, configuration poll) so they are tested without sockets; ControlChannel carries them
// out: the connection (dial, read, write, redial waits) runs on the process's event loop over a
// WsSession (ws_session.h), the driver operations on one thread of its own, since they block.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

namespace boost::asio {
class io_context;
}

#include "base/error.h"
#include "base/json.h"
#include "net/tls.h"
#include "runtime/contract.h"

namespace base {
class Logger;
}

namespace runtime {

// What names this process instance to the platform in the control-channel address.
struct ControlIdentity {
  std::string host;         // platform gateway host
  int64_t port = 0;         // platform gateway port
  std::string driverId;     // "driver.id"
  std::string driverName;   // "driver.name"
  std::string serviceId;    // random identifier of this process instance
  std::string distributed;  // "driver.distributed"
  bool secure = false;      // "platform.tls.enabled": wss instead of ws
};

// "ws://<host>:<port>/driver/ws?driverId=..&driverName=..&serviceId=..&distributed=.." ("wss"
// when `secure`), every
// query value percent-encoded (a driver name may hold blanks or '&'). An IPv6 host is bracketed.
std::string ControlAddress(const ControlIdentity& id);

// When to dial again after a failed dial: 10 seconds after each of the first five failures in a
// row, 60 seconds from the sixth on; a successful connection starts the count afresh.
class RedialSchedule {
 public:
  static constexpr std::chrono::seconds kShortWait{10};
  static constexpr std::chrono::seconds kLongWait{60};
  static constexpr int kShortAttempts = 5;

  // Records one failed dial and returns the wait before the next one.
  std::chrono::seconds Failed();
  // Records a successful connection.
  void Connected() { attempts_ = 0; }
  // Failed dials since the last connection.
  int attempts() const { return attempts_; }

 private:
  int attempts_ = 0;
};

// A request of the platform.
struct WsRequest {
  std::string RequestId;
  std::string Action;  // matched exactly
  json::Value Data;    // null when absent

  JSON_RECORD(WsRequest, kLowerFirst, RequestId, Action, Data)
};

// The argument of "run".
struct Command {
  std::string NodeId;
  json::Value Command;

  JSON_RECORD(Command, kLowerFirst, NodeId, Command)
};

// Decodes one control message: its first JSON value (anything after it is ignored) into a fresh
// WsRequest. Fails for an empty or malformed message and for members of the wrong JSON type.
base::Result<WsRequest> DecodeRequest(std::string_view message);

// The driver configuration query: the platform's body, unparsed, or an error.
using ConfigQuery = std::function<base::Result<std::string>()>;

// What one request needs: the driver and the object handed to it, the configuration query, the
// flag that a "start"/"reload" sets, and what ends a "start" that retries (RequestFlow).
struct ActionContext {
  App& app;
  Driver& driver;
  ConfigQuery queryConfig;
  std::atomic<bool>& reloadFlag;
  std::stop_token giveUp = {};
};

// Handles one request and returns the reply text (compact JSON followed by a line feed):
// {"requestId":..,"data":{"code":200|400,"result":..}}. Fails only when the reply cannot be
// encoded (a driver result without a JSON form). Runs the driver operation on the calling thread;
// "start" calls StartRetrying of the driver with `ctx.giveUp`.
base::Result<std::string> HandleRequest(const ActionContext& ctx, const WsRequest& request);

// When the control channel reads its next request, and which driver start a request ends: a state
// machine without I/O (not thread-safe; ControlChannel guards it with a lock).
//
// Requests run one at a time in arrival order and are answered in that order. The next request is
// read once every earlier one has been answered, except while a "start" has not been answered (it
// may retry for as long as the alarm platform is unreachable): then reading goes on, up to
// kMaxUnanswered requests, so that a later "start", "reload" or "stop" can end it. Such a request
// ends every driver start before it, the configuration poll's included: a start that retries
// makes no further attempt and is answered with its last attempt's error, and the request runs
// after it. A "start" or "reload" also ends the configuration poll's claim to start the driver.
class RequestFlow {
 public:
  static constexpr size_t kMaxUnanswered = 16;

  // A request with `action` has been read and is handed to the driver operations. Returns the
  // token that its "start" passes to the driver (other actions: a token never requested).
  std::stop_token Received(std::string_view action);
  // The oldest unanswered request has been answered (its reply written) or its reply dropped.
  void Answered();
  // Whether the next request may be read now.
  bool MayRead() const;

  // The configuration poll is about to start the driver: the token to pass, or nullopt when a
  // "start" or "reload" has come (the platform has taken over; the poll starts nothing).
  std::optional<std::stop_token> PollStartBegins();
  // The configuration poll's start has returned.
  void PollStartEnded();
  // Whether the configuration poll's start is under way ("start" and "reload" wait for its end).
  bool PollStartRunning() const { return pollStart_.has_value(); }

  // Ends every driver start in progress or waiting (shutdown).
  void EndStarts();
  // Whether a "start" is unanswered or the configuration poll's start is under way.
  bool StartsPending() const;

 private:
  struct Unanswered {
    bool start = false;
    std::stop_source giveUp{std::nostopstate};  // "start" only
  };
  std::deque<Unanswered> unanswered_;          // oldest first
  std::optional<std::stop_source> pollStart_;  // set while the poll's start runs
  bool takenOver_ = false;                     // a "start" or "reload" has come
};

// Interruptible sleep shared by the control channel's threads.
class StopSignal {
 public:
  // Waits for `d` or until Stop(); returns false when stopped.
  bool SleepFor(std::chrono::milliseconds d);
  void Stop();

 private:
  std::mutex mu_;  // guards stopped_ for the condition variable
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Sleeps for the given time; returns false when the task should end instead.
using Sleeper = std::function<bool(std::chrono::milliseconds)>;

// Runs the driver's start with a configuration and returns its error, or returns nullopt without
// running it when the platform's own "start" or "reload" has taken over.
using StartDriver = std::function<std::optional<base::Error>(std::string_view config)>;

// The configuration-poll task, run once: waits for the first connection (checking every 10
// seconds), queries the configuration (retrying every 60 seconds after a failure or an exactly "[]"
// body), and starts the driver with the body unless a "start"/"reload" came first. Logs on
// `logger` (the application logger). Returns when done or when `sleep` says to stop.
struct ConfigPoll {
  static constexpr std::chrono::seconds kConnectedCheck{10};
  static constexpr std::chrono::seconds kRetry{60};

  StartDriver startDriver;
  ConfigQuery queryConfig;
  const std::atomic<bool>& wsConnected;
  const std::atomic<bool>& reloadFlag;
  base::Logger& logger;
  Sleeper sleep;

  void Run();
};

// The two background tasks of the control channel. Start() launches them; Stop() makes them end
// (no new dial, waits cut short, the current connection closed, a driver start that retries
// ended); a driver operation in progress finishes first.
//
// Threads: the connection runs on `loop` (one strand). The requests' driver operations run one at
// a time on a thread of this object ("zavo-driver"): the Driver contract's operations block (a
// start sequence talks to the alarm platform and retries), and must not hold up the loop; while a
// "start" retries there, the connection goes on reading (RequestFlow). The configuration poll runs
// once on a thread of its own, which ends with it: its start of the driver may retry for as long
// as the platform's requests are served beside it.
class ControlChannel {
 public:
  struct Options {
    ControlIdentity identity;
    ConfigQuery queryConfig;
    // TLS of the connection when identity.secure ("platform.tls.*").
    std::shared_ptr<const net::tls::Settings> tls;
    // Every wait of both tasks is divided by this (tests shorten redials and polls with it). The
    // waits always end at Stop().
    int waitDivisor = 1;
    // Told of every connection after the first (the metrics count them); may be empty.
    std::function<void()> onReconnect;
  };

  // `loop`, `app`, `driver` and `logger` (the application logger) must outlive this object; the
  // loop must run for the channel to do anything.
  ControlChannel(boost::asio::io_context& loop, App& app, Driver& driver, base::Logger& logger,
                 Options options);
  // Stop(), then waits for the driver operation and the configuration poll in progress, and for
  // the connection's handler that runs at this moment, if any.
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Starts the connection task and the configuration-poll task. Call once.
  void Start();
  // Ends every driver start in progress or waiting (RequestFlow::EndStarts) and waits up to
  // `limit` for them to return and for their replies to be written. Safe from any thread.
  void EndStarts(std::chrono::milliseconds limit);
  // Ends both tasks as soon as they can and closes the current connection; ends every driver start
  // as EndStarts does, without waiting. Safe from any thread.
  void Stop();

  // Whether the control connection has been established at least once (never cleared).
  bool wsConnected() const;
  // Whether a control connection is up right now, as Transport::IsConnected asks it of a broker
  // (cleared when the connection ends). Safe from any thread, never waits.
  bool IsConnected() const;
  bool reloadFlag() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the handlers queued on the loop
  std::thread driverThread_;
  std::thread pollThread_;
};

}  // namespace runtime
