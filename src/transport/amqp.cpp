#include "transport/amqp.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "transport/drop_report.h"
#include "transport/outbox.h"
#include "transport/redial.h"

namespace transport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
// One long-lived channel for every publish: cycling through channel numbers grows the library's
// per-channel memory until the connection is destroyed.
constexpr amqp_channel_t kChannel = 1;
constexpr timeval kConnectTimeout{5, 0};
constexpr timeval kRpcTimeout{10, 0};
constexpr timeval kCloseTimeout{2, 0};
// The longest wait for the broker's frames while nothing is to be written: heartbeats are sent
// from inside the library's calls, well within the 10 s heartbeat.
constexpr int kIdlePollMs = 1000;
constexpr int64_t kRedialMinMs = 500;
constexpr int64_t kRedialMaxMs = 30'000;
// A redial failing the same way again is logged at most this often.
constexpr int64_t kRepeatLogMs = 60'000;
// TCP keep-alive on the broker socket, beside the AMQP heartbeat.
constexpr int kTcpKeepIdleSeconds = 30;
constexpr int kTcpKeepIntervalSeconds = 10;
constexpr int kTcpKeepCount = 3;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
constexpr auto kCloseGrace = std::chrono::milliseconds(250);
// Frames taken in one go before the thread writes again.
constexpr int kMaxFramesPerTurn = 1000;

struct ConnectionDeleter {
  void operator()(amqp_connection_state_t conn) const { amqp_destroy_connection(conn); }
};
using Connection = std::unique_ptr<amqp_connection_state_t_, ConnectionDeleter>;

amqp_bytes_t bytesOf(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string textOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

std::string channelCloseText(const amqp_channel_close_t& m) {
  return fmt::format("channel closed by the broker ({}): {}", m.reply_code, textOf(m.reply_text));
}

std::string connectionCloseText(const amqp_connection_close_t& m) {
  return fmt::format("connection closed by the broker ({}): {}", m.reply_code,
                     textOf(m.reply_text));
}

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
        case AMQP_CONNECTION_CLOSE_METHOD:
          return connectionCloseText(
              *static_cast<const amqp_connection_close_t*>(reply.reply.decoded));
        case AMQP_CHANNEL_CLOSE_METHOD:
          return channelCloseText(*static_cast<const amqp_channel_close_t*>(reply.reply.decoded));
        default:
          return fmt::format("unexpected method 0x{:08x} from the broker", reply.reply.id);
      }
  }
  return "unknown reply";
}

// The exchange a broker's "no exchange 'x' in vhost '/'" refusal names, if it names one.
std::optional<std::string> missingExchange(const std::string& text) {
  static constexpr std::string_view kMarker = "no exchange '";
  const auto at = text.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + kMarker.size();
  const auto to = text.find('\'', from);
  if (to == std::string::npos) return std::nullopt;
  return text.substr(from, to - from);
}

struct Settings {
  std::vector<BrokerAddress> hosts;  // dialled in order at start, then in turn after a loss
  std::string username;
  std::string password;
  std::string vhost;
  net::tls::Settings tls;
};

bool isSslStatus(int status) {
  return status <= AMQP_STATUS_SSL_ERROR && status > _AMQP_STATUS_SSL_NEXT_VALUE;
}

// A TLS socket for a new connection: the library's hostname check (against the host dialled) is
// off; the context's own verification checks the chain and `serverName` instead.
base::Result<std::shared_ptr<net::tls::ClientContext>> tlsSocket(amqp_connection_state_t conn,
                                                                 const net::tls::Settings& tls,
                                                                 amqp_socket_t** socket) {
  *socket = amqp_ssl_socket_new(conn);
  if (*socket == nullptr) return base::Fail("could not create a TLS socket");
  amqp_ssl_socket_set_verify_hostname(*socket, 0);
  amqp_ssl_socket_set_verify_peer(*socket, tls.insecureSkipVerify ? 0 : 1);
  return net::tls::ClientContext::Adopt(
      static_cast<ssl_ctx_st*>(amqp_ssl_socket_get_context(*socket)), tls, "rabbit");
}

// Opens and logs in a new connection to broker `index`; does not touch any shared state.
base::Result<Connection> dial(const Settings& s, size_t index) {
  const BrokerAddress& address = s.hosts.at(index);
  if (address.port <= 0 || address.port > 65535) {
    return base::Fail(fmt::format("invalid port {}", address.port));
  }
  Connection conn(amqp_new_connection());
  if (!conn) return base::Fail("out of memory");
  amqp_socket_t* socket = nullptr;
  std::shared_ptr<net::tls::ClientContext> tls;
  if (s.tls.enabled) {
    auto context = tlsSocket(conn.get(), s.tls, &socket);
    if (!context) return context.error();
    tls = std::move(*context);
  } else {
    socket = amqp_tcp_socket_new(conn.get());
    if (socket == nullptr) return base::Fail("could not create a TCP socket");
  }
  timeval connectTimeout = kConnectTimeout;
  if (int status = amqp_socket_open_noblock(socket, address.host.c_str(),
                                            static_cast<int>(address.port), &connectTimeout);
      status != AMQP_STATUS_OK) {
    if (tls && isSslStatus(status)) {
      return base::Fail(tls->HandshakeFailure(std::string("TLS handshake failed: ") +
                                              amqp_error_string2(status)));
    }
    return base::Fail(amqp_error_string2(status));
  }
  if (const int fd = amqp_socket_get_sockfd(socket); fd >= 0) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kTcpKeepIdleSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kTcpKeepIntervalSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kTcpKeepCount, sizeof(int));
  }
  timeval rpcTimeout = kRpcTimeout;
  amqp_set_handshake_timeout(conn.get(), &rpcTimeout);
  amqp_set_rpc_timeout(conn.get(), &rpcTimeout);
  // The library's default locale is "en_US".
  amqp_rpc_reply_t reply =
      amqp_login(conn.get(), s.vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds,
                 AMQP_SASL_METHOD_PLAIN, s.username.c_str(), s.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    // With TLS 1.3 a broker that refuses the client's certificate (or its absence) ends the
    // session after the client's side of the handshake: the login's first read fails.
    if (tls && reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        isSslStatus(reply.library_error)) {
      return base::Fail(tls->HandshakeFailure(
          "TLS handshake failed: the broker ended the TLS session (does it want a client "
          "certificate?)"));
    }
    return base::Fail(replyText(reply));
  }
  return conn;
}

// Opens the publishing channel with publisher confirms on. Fails with the reply's text.
base::Error openChannel(amqp_connection_state_t conn) {
  if (amqp_channel_open(conn, kChannel) == nullptr) {
    return base::Fail(replyText(amqp_get_rpc_reply(conn)));
  }
  if (amqp_confirm_select(conn, kChannel) == nullptr) {
    return base::Fail(replyText(amqp_get_rpc_reply(conn)));
  }
  return {};
}

}  // namespace

struct Amqp::Impl {
  Impl(Settings s, TransportLimits limits)
      : settings(std::move(s)),
        roomWait(limits.roomWait),
        outbox(limits.buffer(), limits.inflight(), TransportLimits::kMaxAttempts) {}
  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  const Settings settings;
  const std::chrono::milliseconds roomWait;
  // Mirrors `conn != nullptr` for readers on other threads.
  std::atomic<bool> connected{false};
  DropReport dropReport;
  int wakeFd = -1;  // eventfd: publishers and Close wake the thread out of its wait

  // The outbox lock: publishers on any thread and the transport's thread.
  mutable std::mutex mu;
  Outbox outbox;
  std::condition_variable room;  // the waiting line shrank, the connection went or Close came
  int roomWaiters = 0;
  bool closed = false;       // Close was called: Publish refuses, the thread finishes
  bool wakePending = false;  // a wake-up is written and not yet seen

  // The transport's thread and what only it touches once it runs.
  std::thread thread;
  Connection conn;
  size_t address = 0;    // the broker of `conn`, or the next one to dial
  int dialFailures = 0;  // dials failed since the last connection
  RedialBackoff backoff{kRedialMinMs, kRedialMaxMs,
                        static_cast<uint64_t>(Clock::now().time_since_epoch().count())};
  FailureLog failureLog{kRepeatLogMs};
  uint64_t lastTag = 0;  // delivery tag of the last publish on the channel
  // Exchanges the broker confirmed on this channel. A message for any other goes out alone,
  // after a passive declare of its exchange, so that a missing exchange fails that message only
  // and closes no channel under others in flight.
  std::set<std::string> knownExchanges;
  Clock::time_point nextDial;

  void run();
  bool publishBatch();
  bool checkExchange(const std::string& exchange);
  void readFrames(int waitMs);
  bool handleFrame(const amqp_frame_t& frame);
  void channelClosed(const std::string& text);
  bool reopenChannel();
  void lose(const std::string& reason);
  void redial();
  void finish();
  void wake();
  void drainWake();
  bool closing();
  void logFailures(const std::vector<Outbox::Failure>& failures);
};

void Amqp::Impl::wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

void Amqp::Impl::drainWake() {
  uint64_t n = 0;
  (void)!::read(wakeFd, &n, sizeof n);
}

bool Amqp::Impl::closing() {
  std::lock_guard lock(mu);
  return closed;
}

void Amqp::Impl::logFailures(const std::vector<Outbox::Failure>& failures) {
  for (const auto& f : failures) base::StdLogger().Error("Amqp发送缓冲消息错误," + f.reason);
}

void Amqp::Impl::run() {
  // rabbitmq-c only has blocking calls (publish, RPCs, the wait for frames), so the connection
  // gets this one thread of its own instead of a place on the event loop.
  pthread_setname_np(pthread_self(), "zavo-amqp");
  while (!closing()) {
    if (!conn) {
      redial();
      continue;
    }
    const bool barrier = publishBatch();
    if (!conn) continue;
    bool more = false;
    if (!barrier) {
      std::lock_guard lock(mu);
      more = outbox.Front() != nullptr;
    }
    readFrames(more ? 0 : kIdlePollMs);
  }
  finish();
}

// Publishes what the window allows, back to back. True when it stopped before a message whose
// exchange must first be checked while others are in flight: there is nothing to write until
// their confirms have come.
bool Amqp::Impl::publishBatch() {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = AMQP_DELIVERY_NONPERSISTENT;
  for (;;) {
    std::vector<Outbox::Message> batch;
    std::optional<std::string> unknown;
    bool barrier = false;
    {
      std::lock_guard lock(mu);
      wakePending = false;
      while (const Outbox::Message* m = outbox.Front()) {
        if (!m->exchange.empty() && knownExchanges.count(m->exchange) == 0) {
          if (batch.empty() && outbox.InFlight().empty()) {
            unknown = m->exchange;
          } else {
            barrier = true;
          }
          break;
        }
        batch.push_back(*m);
        outbox.MarkWritten(++lastTag);
      }
      if (roomWaiters > 0 && !batch.empty() && outbox.Roomy()) room.notify_all();
    }
    for (const auto& m : batch) {
      const int status = amqp_basic_publish(conn.get(), kChannel, bytesOf(m.exchange),
                                            bytesOf(m.topic), 0, 0, &props, bytesOf(m.payload));
      if (status != AMQP_STATUS_OK) {
        lose(amqp_error_string2(status));
        return false;
      }
    }
    if (!unknown) return barrier;
    if (!checkExchange(*unknown)) return false;
  }
}

// Declares `exchange` passively with nothing in flight. A missing one fails the message in front
// (the one waiting for it) and the channel is opened again. False when the connection is gone.
bool Amqp::Impl::checkExchange(const std::string& exchange) {
  amqp_exchange_declare(conn.get(), kChannel, bytesOf(exchange), amqp_empty_bytes, 1, 0, 0, 0,
                        amqp_empty_table);
  const amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn.get());
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    knownExchanges.insert(exchange);
    return true;
  }
  if (reply.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION ||
      reply.reply.id != AMQP_CHANNEL_CLOSE_METHOD) {
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(conn.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    }
    lose(replyText(reply));
    return false;
  }
  const std::string text = replyText(reply);
  amqp_channel_close_ok_t ok{};
  if (int status = amqp_send_method(conn.get(), kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      status != AMQP_STATUS_OK) {
    lose(amqp_error_string2(status));
    return false;
  }
  std::optional<Outbox::Failure> failure;
  {
    std::lock_guard lock(mu);
    // The front may have been dropped meanwhile by a full buffer: fail it only if it is still
    // one for this exchange.
    const Outbox::Message* front = outbox.Front();
    if (front != nullptr && front->exchange == exchange) failure = outbox.FailFront(text);
  }
  if (failure) logFailures({*failure});
  return reopenChannel();
}
// Takes the broker's frames: confirms, refusals, heartbeats, closes. Waits at most `waitMs` for
// the first one, or for a publisher's wake-up.
void Amqp::Impl::readFrames(int waitMs) {
  if (!amqp_frames_enqueued(conn.get()) && !amqp_data_in_buffer(conn.get())) {
    pollfd fds[2] = {{amqp_get_sockfd(conn.get()), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) < 0 && errno != EINTR) return lose(base::ErrnoText(errno));
    if (fds[1].revents & POLLIN) drainWake();
  }
  // Also when nothing arrived: the library sends our heartbeat from inside this call when due.
  for (int i = 0; i < kMaxFramesPerTurn && conn; ++i) {
    amqp_frame_t frame;
    timeval noWait{0, 0};
    const int status = amqp_simple_wait_frame_noblock(conn.get(), &frame, &noWait);
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) return lose(amqp_error_string2(status));
    if (!handleFrame(frame)) return;
  }
  if (conn) amqp_maybe_release_buffers(conn.get());
}

// False when the connection is gone.
bool Amqp::Impl::handleFrame(const amqp_frame_t& frame) {
  // Heartbeats carry nothing for us; content frames only follow a returned message, which
  // cannot happen without the mandatory flag.
  if (frame.frame_type != AMQP_FRAME_METHOD) return true;
  const amqp_method_t& method = frame.payload.method;
  if (frame.channel == 0 && method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(conn.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    lose(connectionCloseText(*static_cast<const amqp_connection_close_t*>(method.decoded)));
    return false;
  }
  if (frame.channel != kChannel) return true;
  switch (method.id) {
    case AMQP_BASIC_ACK_METHOD: {
      auto* ack = static_cast<const amqp_basic_ack_t*>(method.decoded);
      std::lock_guard lock(mu);
      if (ack->multiple) {
        outbox.AcknowledgeThrough(ack->delivery_tag);
      } else {
        outbox.Acknowledge(ack->delivery_tag);
      }
      return true;
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* nack = static_cast<const amqp_basic_nack_t*>(method.decoded);
      std::vector<Outbox::Failure> failures;
      {
        std::lock_guard lock(mu);
        std::vector<uint64_t> tags;
        for (const auto& m : outbox.InFlight()) {
          if (m.tag == nack->delivery_tag || (nack->multiple && m.tag < nack->delivery_tag)) {
            tags.push_back(m.tag);
          }
        }
        for (uint64_t tag : tags) {
          if (auto f = outbox.Refuse(tag, "refused by the broker (nack)")) {
            failures.push_back(std::move(*f));
          }
        }
      }
      logFailures(failures);
      return true;
    }
    case AMQP_CHANNEL_CLOSE_METHOD:
      channelClosed(channelCloseText(*static_cast<const amqp_channel_close_t*>(method.decoded)));
      return static_cast<bool>(conn);
    default:
      return true;
  }
}

// The broker closed the channel over a message it refused (for example one for a missing
// exchange): that message fails, the others in flight go out again on a fresh channel.
void Amqp::Impl::channelClosed(const std::string& text) {
  amqp_channel_close_ok_t ok{};
  if (int status = amqp_send_method(conn.get(), kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      status != AMQP_STATUS_OK) {
    return lose(amqp_error_string2(status));
  }
  std::vector<Outbox::Failure> failures;
  size_t dropped = 0;
  uint64_t droppedTotal = 0;
  {
    std::lock_guard lock(mu);
    std::optional<uint64_t> culprit;
    const auto exchange = missingExchange(text);
    for (const auto& m : outbox.InFlight()) {
      if (exchange && m.exchange == *exchange) {
        culprit = m.tag;
        break;
      }
    }
    if (culprit) {
      if (auto f = outbox.Refuse(*culprit, text)) failures.push_back(std::move(*f));
    }
    auto out = outbox.ConnectionLost(text);
    for (auto& f : out.givenUp) failures.push_back(std::move(f));
    dropped = out.dropped;
    droppedTotal = outbox.Counters().dropped;
  }
  logFailures(failures);
  if (dropped > 0) dropReport.Dropped(droppedTotal);
  reopenChannel();
}

// Opens the channel again after the broker closed it. False (connection dropped) on failure.
bool Amqp::Impl::reopenChannel() {
  lastTag = 0;
  knownExchanges.clear();
  if (auto err = openChannel(conn.get()); !err) {
    base::StdLogger().Error("打开Channel错误," + err.text());
    lose(err.text());
    return false;
  }
  return true;
}

void Amqp::Impl::lose(const std::string& reason) {
  base::StdLogger().Error("Amqp连接断开," + reason);
  conn.reset();
  connected = false;
  {
    std::lock_guard lock(mu);
    room.notify_all();  // publishers stop waiting for room
  }
  lastTag = 0;
  knownExchanges.clear();
  dialFailures = 0;
  address = (address + 1) % settings.hosts.size();
  nextDial = Clock::now() + std::chrono::milliseconds(backoff.Wait(0));
  std::vector<Outbox::Failure> failures;
  size_t dropped = 0;
  uint64_t droppedTotal = 0;
  {
    std::lock_guard lock(mu);
    auto out = outbox.ConnectionLost(reason);
    failures = std::move(out.givenUp);
    dropped = out.dropped;
    droppedTotal = outbox.Counters().dropped;
  }
  logFailures(failures);
  if (dropped > 0) dropReport.Dropped(droppedTotal);
}

// Waits for the next dial (a publisher or Close may wake it) and dials.
void Amqp::Impl::redial() {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextDial - Clock::now());
  if (left.count() > 0) {
    pollfd fd{wakeFd, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), kIdlePollMs))) > 0) {
      drainWake();
    }
    return;
  }
  auto fresh = dial(settings, address);
  base::Error err = fresh.ok() ? openChannel(fresh->get()) : fresh.error();
  if (!err) {
    // Logged once per cause, then at most once a minute while it lasts.
    if (failureLog.ShouldLog(err.text(), nowMs())) {
      base::StdLogger().Error("Amqp连接错误," + err.text());
    }
    address = (address + 1) % settings.hosts.size();
    nextDial = Clock::now() + std::chrono::milliseconds(backoff.Wait(++dialFailures));
    return;
  }
  conn = std::move(*fresh);
  connected = true;
  dialFailures = 0;
  failureLog.Reset();
  lastTag = 0;
  knownExchanges.clear();
  base::StdLogger().Info("Amqp连接已恢复");
  uint64_t dropped = 0;
  {
    std::lock_guard lock(mu);
    dropped = outbox.Counters().dropped;
  }
  dropReport.Flush(dropped);
}

// Closing: up to the grace period for what is in flight and waiting, then the connection's close.
void Amqp::Impl::finish() {
  if (conn) {
    const auto deadline = Clock::now() + kCloseGrace;
    while (conn) {
      publishBatch();
      if (!conn) break;
      {
        std::lock_guard lock(mu);
        if (outbox.Empty()) break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      readFrames(static_cast<int>(left.count()));
    }
  }
  if (conn) {
    timeval closeTimeout = kCloseTimeout;
    amqp_set_rpc_timeout(conn.get(), &closeTimeout);
    amqp_rpc_reply_t reply = amqp_connection_close(conn.get(), AMQP_REPLY_SUCCESS);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      base::StdLogger().Error("关闭Amqp连接错误 " + replyText(reply));
    }
    conn.reset();
  }
  connected = false;
  size_t left = 0;
  uint64_t dropped = 0;
  {
    std::lock_guard lock(mu);
    left = outbox.DiscardAll();
    dropped = outbox.Counters().dropped;
  }
  dropReport.Flush(dropped);
  if (left > 0) base::StdLogger().Warn(DiscardLogLine(left));
}

Amqp::Amqp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Amqp::~Amqp() { Close(); }

base::Result<std::unique_ptr<Amqp>> Amqp::NewAmqp(const std::string& host, int64_t port,
                                                  const std::string& username,
                                                  const std::string& password,
                                                  const std::string& vhost, TransportLimits limits,
                                                  const net::tls::Settings& tls) {
  return NewAmqp(std::vector<BrokerAddress>{{host, port}}, username, password, vhost, limits, tls);
}

base::Result<std::unique_ptr<Amqp>> Amqp::NewAmqp(const std::vector<BrokerAddress>& hosts,
                                                  const std::string& username,
                                                  const std::string& password,
                                                  const std::string& vhost, TransportLimits limits,
                                                  const net::tls::Settings& tls) {
  if (hosts.empty()) return base::Fail("创建Amqp连接错误,no broker address");
  Settings settings{hosts, username, password, vhost, tls};
  // Tried in order; the last one's error when none takes us.
  std::optional<Connection> conn;
  size_t index = 0;
  std::string last;
  bool channelFailed = false;
  for (; index < hosts.size(); ++index) {
    auto c = dial(settings, index);
    if (!c.ok()) {
      last = c.error().text();
      channelFailed = false;
      continue;
    }
    if (auto err = openChannel(c->get()); !err) {
      last = err.text();
      channelFailed = true;
      continue;
    }
    conn = std::move(*c);
    break;
  }
  if (!conn) {
    return base::Fail((channelFailed ? "打开Channel错误," : "创建Amqp连接错误,") + last);
  }
  try {
    auto impl = std::make_unique<Impl>(std::move(settings), limits);
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0) return base::Fail("创建Amqp连接错误," + base::ErrnoText(errno));
    impl->conn = std::move(*conn);
    impl->address = index;
    impl->connected = true;
    Impl* p = impl.get();
    impl->thread = std::thread([p] { p->run(); });
    return std::unique_ptr<Amqp>(new Amqp(std::move(impl)));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("创建Amqp连接错误,{}", e.what()));
  }
}

base::Error Amqp::Publish(std::string_view exchange, std::string_view topic, std::string payload,
                          DeliveryTicket ticket) {
  auto& d = *impl_;
  bool dropped = false, wake = false;
  uint64_t total = 0;
  {
    std::unique_lock lock(d.mu);
    if (d.closed) return base::Fail("打开Channel错误,connection is closed");
    if (d.connected.load() && d.outbox.Crowded() && PublishBatch::MayWait()) {
      if (!d.wakePending) {
        d.wakePending = true;
        d.wake();  // the thread writes what waits, which makes room
      }
      ++d.roomWaiters;
      d.room.wait_for(lock, d.roomWait,
                      [&] { return d.closed || !d.connected.load() || d.outbox.Roomy(); });
      --d.roomWaiters;
      if (d.closed) return base::Fail("打开Channel错误,connection is closed");
    }
    dropped = d.outbox.Push(Outbox::Message{std::string(exchange), std::string(topic),
                                            std::move(payload), 0, 0, std::move(ticket)});
    if (dropped) total = d.outbox.Counters().dropped;
    if (!d.wakePending) wake = d.wakePending = true;
  }
  if (wake) d.wake();
  if (dropped) d.dropReport.Dropped(total);
  return {};
}

void Amqp::Close() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    if (d.closed) return;
    d.closed = true;
    d.room.notify_all();
  }
  d.wake();
  if (d.thread.joinable()) d.thread.join();
}

bool Amqp::IsConnected() const { return impl_->connected.load(); }

OutboxCounters Amqp::Counters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->outbox.Counters();
}

}  // namespace transport
