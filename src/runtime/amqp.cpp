#include "runtime/amqp.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "runtime/drop_report.h"

namespace runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
// One channel number for every send: cycling through numbers grows the library's per-channel
// memory until the connection is destroyed.
constexpr amqp_channel_t kChannel = 1;
constexpr timeval kConnectTimeout{5, 0};
constexpr timeval kRpcTimeout{10, 0};
constexpr timeval kNoWait{0, 0};
// The broker answers our channel.close with a close-ok also when it had closed the channel first.
constexpr auto kCloseOkWait = std::chrono::seconds(2);
constexpr auto kKeepAliveTick = std::chrono::seconds(1);
constexpr auto kRedialMin = std::chrono::seconds(1);
constexpr auto kRedialMax = std::chrono::seconds(30);
// Frames taken per keep-alive tick; more wait for the next tick.
constexpr int kMaxFramesPerTick = 1000;
// Queued messages sent per turn of the keep-alive thread; Sends get the lock in between.
constexpr int kDrainBatch = 200;

struct ConnectionDeleter {
  void operator()(amqp_connection_state_t conn) const { amqp_destroy_connection(conn); }
};
using Connection = std::unique_ptr<amqp_connection_state_t_, ConnectionDeleter>;

amqp_bytes_t bytesOf(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string textOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The readable text of a failed reply. Never holds credentials: the library's texts are fixed
// and the broker's texts name neither user password nor address.
std::string replyText(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "missing reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      switch (reply.reply.id) {
        case AMQP_CONNECTION_CLOSE_METHOD: {
          auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
          return fmt::format("connection closed by the broker ({}): {}", m->reply_code,
                             textOf(m->reply_text));
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
          auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
          return fmt::format("channel closed by the broker ({}): {}", m->reply_code,
                             textOf(m->reply_text));
        }
        default:
          return fmt::format("unexpected method 0x{:08x} from the broker", reply.reply.id);
      }
  }
  return "unknown reply";
}

struct Settings {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::string vhost;
};

// Opens and logs in a new connection; does not touch any shared state.
base::Result<Connection> dial(const Settings& s) {
  Connection conn(amqp_new_connection());
  if (!conn) return base::Fail("out of memory");
  amqp_socket_t* socket = amqp_tcp_socket_new(conn.get());
  if (socket == nullptr) return base::Fail("could not create a TCP socket");
  timeval connectTimeout = kConnectTimeout;
  if (int status = amqp_socket_open_noblock(socket, s.host.c_str(), s.port, &connectTimeout);
      status != AMQP_STATUS_OK) {
    return base::Fail(amqp_error_string2(status));
  }
  timeval rpcTimeout = kRpcTimeout;
  amqp_set_handshake_timeout(conn.get(), &rpcTimeout);
  amqp_set_rpc_timeout(conn.get(), &rpcTimeout);
  // The library's default locale is "en_US".
  amqp_rpc_reply_t reply =
      amqp_login(conn.get(), s.vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds,
                 AMQP_SASL_METHOD_PLAIN, s.username.c_str(), s.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) return base::Fail(replyText(reply));
  return conn;
}

// A message waiting for the connection.
struct Queued {
  std::string exchange;
  std::string routerKey;
  std::string data;
};

}  // namespace

struct Amqp::Impl {
  Impl(Settings s, Connection c, int64_t bound)
      : settings(std::move(s)), bufferSize(bound), conn(std::move(c)) {}

  const Settings settings;
  const int64_t bufferSize;
  DropReport dropReport;

  // Serialises every use of the connection (the library is not thread-safe per connection) and
  // guards the connection state below.
  mutable std::mutex mu;
  Connection conn;             // null while lost or after Close
  // Mirrors `conn != nullptr` for readers that must not wait for the lock (a publish or a
  // broker that stopped answering can hold it for seconds): health and metrics probes.
  std::atomic<bool> connected{true};
  bool closed = false;         // Close was called: no more redials
  std::string lostReason;      // why the last connection was lost
  Clock::time_point nextDial;  // earliest next redial while lost
  Clock::duration redialDelay = kRedialMin;
  std::condition_variable wake;  // Close and queued messages wake the keep-alive thread
  std::thread keeper;
  std::deque<Queued> queue;  // messages waiting for the connection, oldest first
  uint64_t sent = 0, dropped = 0, failed = 0;

  void keepAlive();
  void serviceLocked();
  base::Error publishLocked(const std::string& exchange, const std::string& routerKey,
                            const std::string& data);
  // Queues a message, dropping the oldest when full; the new total of drops when one was dropped.
  std::optional<uint64_t> enqueueLocked(Queued message);
  void drainLocked(std::unique_lock<std::mutex>& lock);
  void loseLocked(const std::string& reason);
  void settleFailureLocked(const amqp_rpc_reply_t& reply);
  void awaitChannelCloseOkLocked();
};

void Amqp::Impl::loseLocked(const std::string& reason) {
  base::StdLogger().Error(fmt::format("Amqp连接断开,{}", reason));
  conn.reset();
  connected = false;
  lostReason = reason;
  redialDelay = kRedialMin;
  nextDial = Clock::now() + redialDelay;
}

// Brings the connection into a known state after a failed reply: a closed channel is
// acknowledged so channel number 1 can be opened again; a lost connection is dropped.
void Amqp::Impl::settleFailureLocked(const amqp_rpc_reply_t& reply) {
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    if (int status = amqp_send_method(conn.get(), kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        status != AMQP_STATUS_OK) {
      loseLocked(amqp_error_string2(status));
    }
    return;
  }
  std::string reason = replyText(reply);
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(conn.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  }
  loseLocked(reason);
}

// After the broker closed the channel while our own channel.close was under way, its close-ok
// for ours is still to come; take it now so that it is not left queued.
void Amqp::Impl::awaitChannelCloseOkLocked() {
  const auto deadline = Clock::now() + kCloseOkWait;
  while (conn) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    amqp_frame_t frame;
    int status = amqp_simple_wait_frame_noblock(conn.get(), &frame, &tv);
    if (status == AMQP_STATUS_TIMEOUT) return;
    if (status != AMQP_STATUS_OK) return loseLocked(amqp_error_string2(status));
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    if (frame.channel == kChannel && frame.payload.method.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
      return;
    }
    if (frame.channel == 0 && frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_rpc_reply_t reply{AMQP_RESPONSE_SERVER_EXCEPTION, frame.payload.method, 0};
      return settleFailureLocked(reply);
    }
  }
}

// Reads what the broker sent while no call was running: this is where heartbeats are answered
// and where a broker-side close or a dead socket is noticed.
void Amqp::Impl::serviceLocked() {
  for (int i = 0; i < kMaxFramesPerTick && conn; ++i) {
    amqp_frame_t frame;
    timeval tv = kNoWait;
    int status = amqp_simple_wait_frame_noblock(conn.get(), &frame, &tv);
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) return loseLocked(amqp_error_string2(status));
    if (frame.frame_type == AMQP_FRAME_METHOD && frame.channel == 0 &&
        frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_rpc_reply_t reply{AMQP_RESPONSE_SERVER_EXCEPTION, frame.payload.method, 0};
      return settleFailureLocked(reply);
    }
    // Heartbeats and late replies of finished calls carry nothing for us.
  }
  if (conn) amqp_maybe_release_buffers(conn.get());
}

std::optional<uint64_t> Amqp::Impl::enqueueLocked(Queued message) {
  std::optional<uint64_t> total;
  if (static_cast<int64_t>(queue.size()) >= bufferSize) {
    queue.pop_front();
    total = ++dropped;
  }
  queue.push_back(std::move(message));
  wake.notify_all();
  return total;
}

// Sends up to a batch of queued messages in order, then lets Sends have the lock. A message cut
// off by the loss of the connection stays first in the queue for the next connection.
void Amqp::Impl::drainLocked(std::unique_lock<std::mutex>& lock) {
  std::optional<std::string> refused;
  for (int i = 0; i < kDrainBatch && conn && !queue.empty(); ++i) {
    const Queued& next = queue.front();
    base::Error err = publishLocked(next.exchange, next.routerKey, next.data);
    if (err && !conn) break;
    if (err) {
      ++failed;
      if (!refused) refused = err.text();
    } else {
      ++sent;
    }
    queue.pop_front();
  }
  if (refused) base::StdLogger().Error("Amqp发送缓冲消息错误," + *refused);
  lock.unlock();
  std::this_thread::yield();
  lock.lock();
}

void Amqp::Impl::keepAlive() {
  std::unique_lock lock(mu);
  for (;;) {
    if (wake.wait_for(lock, kKeepAliveTick,
                      [this] { return closed || (conn && !queue.empty()); }) &&
        closed) {
      return;
    }
    if (conn) {
      serviceLocked();
      if (conn && !queue.empty()) drainLocked(lock);
      if (closed) return;
      continue;
    }
    if (Clock::now() < nextDial) continue;
    // Dial without holding the lock, so sends queue at once instead of waiting for the dial.
    lock.unlock();
    auto fresh = dial(settings);
    lock.lock();
    if (closed) return;  // the fresh connection is dropped unused
    if (fresh.ok()) {
      conn = std::move(fresh.value());
      connected = true;
      redialDelay = kRedialMin;
      base::StdLogger().Info("Amqp连接已恢复");
      dropReport.Flush(dropped);
    } else {
      redialDelay = std::min<Clock::duration>(redialDelay * 2, kRedialMax);
      nextDial = Clock::now() + redialDelay;
    }
  }
}

Amqp::Amqp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Amqp::~Amqp() {
  Close();
  if (impl_->keeper.joinable()) impl_->keeper.join();
}

base::Result<std::unique_ptr<Amqp>> Amqp::NewAmqp(const std::string& host, int64_t port,
                                                  const std::string& username,
                                                  const std::string& password,
                                                  const std::string& vhost, int64_t bufferSize) {
  if (bufferSize < 1) bufferSize = kDefaultBufferSize;
  if (port <= 0 || port > 65535) {
    return base::Fail(fmt::format("创建Amqp连接错误,invalid port {}", port));
  }
  Settings settings{host, static_cast<int>(port), username, password, vhost};
  auto conn = dial(settings);
  if (!conn.ok()) return base::Fail("创建Amqp连接错误," + conn.error().text());
  try {
    std::unique_ptr<Amqp> amqp(
        new Amqp(std::make_unique<Impl>(std::move(settings), std::move(conn.value()), bufferSize)));
    amqp->impl_->keeper = std::thread([p = amqp->impl_.get()] { p->keepAlive(); });
    return amqp;
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("创建Amqp连接错误,{}", e.what()));
  }
}

base::Error Amqp::Send(const std::string& exchange, const std::string& routerKey,
                       const std::string& data) {
  auto& d = *impl_;
  std::optional<uint64_t> dropTotal;
  base::Error err;
  {
    std::lock_guard lock(d.mu);
    if (d.closed) return base::Fail("打开Channel错误,connection is closed");
    if (d.conn && d.queue.empty()) {
      err = d.publishLocked(exchange, routerKey, data);
      if (!err) {
        ++d.sent;
        return {};
      }
      // Cut off by the loss of the connection: whether the broker took it is unknown, so it is
      // sent again after the reconnection.
      if (!d.conn) {
        err = {};
        dropTotal = d.enqueueLocked(Queued{exchange, routerKey, data});
      }
    } else {
      // Down, or earlier messages still wait: behind them, in order.
      dropTotal = d.enqueueLocked(Queued{exchange, routerKey, data});
    }
  }
  if (dropTotal) d.dropReport.Dropped(*dropTotal);
  return err;
}

base::Error Amqp::Impl::publishLocked(const std::string& exchange, const std::string& routerKey,
                                      const std::string& data) {
  Impl& d = *this;
  if (amqp_channel_open(d.conn.get(), kChannel) == nullptr) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(d.conn.get());
    std::string text = replyText(reply);
    d.settleFailureLocked(reply);
    return base::Fail("打开Channel错误," + text);
  }

  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = AMQP_DELIVERY_NONPERSISTENT;
  base::Error err;
  if (int status = amqp_basic_publish(d.conn.get(), kChannel, bytesOf(exchange), bytesOf(routerKey),
                                      0, 0, &props, bytesOf(data));
      status != AMQP_STATUS_OK) {
    err = base::Fail(amqp_error_string2(status));
  }

  // The broker handles frames in order, so a refused publish (for example a missing exchange)
  // shows up here as the channel being closed by the broker.
  amqp_rpc_reply_t reply = amqp_channel_close(d.conn.get(), kChannel, AMQP_REPLY_SUCCESS);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    std::string text = replyText(reply);
    bool brokerClosedChannel = reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
                               reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD;
    d.settleFailureLocked(reply);
    if (brokerClosedChannel) d.awaitChannelCloseOkLocked();
    if (!err) err = base::Fail(text);
  }
  if (d.conn) amqp_maybe_release_buffers(d.conn.get());
  return err;
}

void Amqp::Close() {
  auto& d = *impl_;
  uint64_t dropTotal = 0;
  size_t left = 0;
  {
    std::lock_guard lock(d.mu);
    if (d.closed) return;
    d.closed = true;
    dropTotal = d.dropped;
    left = d.queue.size();
    d.queue.clear();
    if (d.conn) {
      amqp_rpc_reply_t reply = amqp_connection_close(d.conn.get(), AMQP_REPLY_SUCCESS);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        base::StdLogger().Error("关闭Amqp连接错误 " + replyText(reply));
      }
      d.conn.reset();
      d.connected = false;
    }
  }
  d.wake.notify_all();
  d.dropReport.Flush(dropTotal);
  if (left > 0) base::StdLogger().Warn(DiscardLogLine(left));
}

bool Amqp::IsConnected() const { return impl_->connected.load(); }

uint64_t Amqp::Sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}

uint64_t Amqp::Dropped() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dropped;
}

uint64_t Amqp::Failed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failed;
}

uint64_t Amqp::Buffered() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queue.size();
}

}  // namespace runtime
