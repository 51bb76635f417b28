#include "mosquitto_mqtt.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.h"
#include "transport/drop_report.h"
#include "transport/outbox.h"

// libmosquitto is driven from the event loop: the loop waits on the client's socket and calls
// mosquitto_loop_read / mosquitto_loop_write when it is ready, and a one-second timer calls
// mosquitto_loop_misc (keep-alive). Every call into the library happens under the client lock,
// so a pool of loop threads and publishers on any thread are safe. The library's callbacks run
// inside those calls, under the same lock.
//
// Each connection gets a fresh library handle: the library would otherwise send its own
// unacknowledged messages again after a reconnection, behind the outbox's back. The outbox is
// the one record of what went out and what must go out again.

namespace bench {

using namespace transport;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 60;
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kRedialMin = std::chrono::seconds(1);
constexpr auto kRedialMax = std::chrono::minutes(10);
constexpr auto kMiscInterval = std::chrono::seconds(1);
constexpr auto kCloseGrace = std::chrono::milliseconds(250);
// The longest single poll of the first connection, so its deadline is checked often enough.
constexpr int kFirstConnectPollMs = 100;
constexpr int kQos = 1;
// MQTT packet identifiers have 16 bits: no more can be in flight at once.
constexpr size_t kMaxWindow = 65535;
// How many of the window's publishes the library puts on the wire at once; it holds the rest in
// its own queue, in order, and sends the next one with each acknowledgement. The library walks
// its list of publishes on the wire on every acknowledgement, so its cost per message grows with
// this number (at 1,000 the walk was a third of the driver's CPU under load).
constexpr size_t kWireQuota = 100;

// A publish topic is a non-empty name without the subscription wildcards.
base::Error checkTopic(std::string_view topic) {
  if (topic.empty()) return base::Fail("invalid MQTT topic for publish: empty");
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return base::Fail(
        fmt::format("invalid MQTT topic for publish: \"{}\" holds a wildcard ('+' or '#')", topic));
  }
  return {};
}

// The text of a library result; `err` is errno as it was right after the call.
std::string errorText(int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(err);
  return mosquitto_strerror(rc);
}

void initLibrary() {
  // mosquitto_lib_init is not thread-safe: once per process.
  static const bool done = [] {
    mosquitto_lib_init();
    return true;
  }();
  (void)done;
}

// Whether a publish the library refused can never succeed, so that the message fails alone.
bool refusesMessage(int rc) {
  return rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET ||
         rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_INVAL;
}

}  // namespace

struct MosquittoMqtt::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& context, std::string h, int p, std::string user, std::string pass,
       TransportLimits limits)
      : io(context),
        host(std::move(h)),
        port(p),
        username(std::move(user)),
        password(std::move(pass)),
        window(std::min(limits.inflight(), kMaxWindow)),
        outbox(limits.buffer(), window, TransportLimits::kMaxAttempts) {}

  enum class State { kWaiting, kConnecting, kUp, kClosed };

  asio::io_context& io;
  const std::string host;
  const int port;
  const std::string username, password;
  const size_t window;

  // Mirrors `state == kUp` for readers that must not wait for the lock.
  std::atomic<bool> connected{false};
  DropReport dropReport;

  // The client lock: guards the library handle, the connection state, the loop's waits and
  // timers, and the outbox.
  mutable std::mutex mu;
  State state = State::kWaiting;
  mosquitto* mosq = nullptr;
  // The loop waits on a duplicate of the library's socket: the library closes its own descriptor
  // when a connection breaks, and a number it closed may be reused at once by another socket of
  // the process, which the loop must never take for ours.
  std::optional<asio::posix::stream_descriptor> socket;
  std::optional<asio::steady_timer> miscTimer, redialTimer;
  bool reading = false, writing = false;  // a wait of the current connection is pending
  uint64_t generation = 0;                // bumped per connection: earlier handlers return
  Clock::time_point connectDeadline;
  Clock::duration redialDelay = kRedialMin;
  bool flushPosted = false;
  std::optional<int> connack;       // set by the connect callback
  std::optional<int> disconnectRc;  // set by the disconnect callback
  Outbox outbox;
  std::condition_variable room;  // the waiting line shrank, or the connection changed
  int roomWaiters = 0;

  // Library callbacks: run inside library calls, under `mu`.
  static void onConnect(mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->connack = rc; }
  static void onDisconnect(mosquitto*, void* self, int rc) {
    static_cast<Impl*>(self)->disconnectRc = rc;
  }
  static void onPublish(mosquitto*, void* self, int mid) {
    static_cast<Impl*>(self)->outbox.Acknowledge(static_cast<uint64_t>(mid));
  }

  // Everything below runs with `mu` held.
  base::Error dialLocked();
  base::Error firstConnectLocked();
  base::Error watchSocketLocked();
  void armLocked();
  int writeLocked(int* err);
  void afterIoLocked(int rc, int err);
  void upLocked();
  void lostLocked(const std::string& reason);
  void dropClientLocked();
  void scheduleRedialLocked();
  void scheduleMiscLocked();
  void graceLocked();
  std::string lostText(int rc, int err) const;

  // Loop handlers.
  void onReadable(uint64_t gen, const boost::system::error_code& ec);
  void onWritable(uint64_t gen, const boost::system::error_code& ec);
  void onMisc(const boost::system::error_code& ec);
  void onRedial(const boost::system::error_code& ec);
  void onFlush();
};

base::Error MosquittoMqtt::Impl::dialLocked() {
  connack.reset();
  disconnectRc.reset();
  mosq = mosquitto_new(nullptr, true, this);
  if (mosq == nullptr) return base::Fail(std::strerror(errno));
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(std::min(window, kWireQuota)));
  // Publishes are queued by the library and written by the loop in one go, not one write each
  // on the publisher's thread.
  mosquitto_threaded_set(mosq, true);
  if (!username.empty()) {
    mosquitto_username_pw_set(mosq, username.c_str(),
                              password.empty() ? nullptr : password.c_str());
  }
  mosquitto_connect_callback_set(mosq, &Impl::onConnect);
  mosquitto_disconnect_callback_set(mosq, &Impl::onDisconnect);
  mosquitto_publish_callback_set(mosq, &Impl::onPublish);
  const int rc = mosquitto_connect_async(mosq, host.c_str(), port, kKeepAliveSeconds);
  const int err = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    dropClientLocked();
    return base::Fail(errorText(rc, err));
  }
  connectDeadline = Clock::now() + kConnectTimeout;
  state = State::kConnecting;
  return {};
}

// Drives the first connection on the calling thread until the broker's CONNACK or the connect
// time-out, so that it works whether or not threads run the loop yet.
base::Error MosquittoMqtt::Impl::firstConnectLocked() {
  if (auto err = dialLocked(); !err) return err;
  for (;;) {
    if (connack) {
      if (*connack == 0) return {};
      return base::Fail(mosquitto_connack_string(*connack));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(connectDeadline - Clock::now());
    if (left.count() <= 0) return base::Fail("connect timed out");
    const int fd = mosquitto_socket(mosq);
    if (fd < 0) return base::Fail(lostText(MOSQ_ERR_SUCCESS, 0));
    pollfd p{fd, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0};
    const int n =
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kFirstConnectPollMs)));
    if (n < 0 && errno != EINTR) return base::Fail(std::strerror(errno));
    if (n <= 0) continue;
    if (p.revents & (POLLOUT | POLLERR | POLLHUP)) {
      const int rc = mosquitto_loop_write(mosq, 1);
      const int err = errno;
      if (rc != MOSQ_ERR_SUCCESS) return base::Fail(errorText(rc, err));
    }
    if (!connack && (p.revents & (POLLIN | POLLERR | POLLHUP)) && mosquitto_socket(mosq) >= 0) {
      const int rc = mosquitto_loop_read(mosq, 1);
      const int err = errno;
      if (rc != MOSQ_ERR_SUCCESS && !connack) return base::Fail(errorText(rc, err));
    }
  }
}

std::string MosquittoMqtt::Impl::lostText(int rc, int err) const {
  if (rc != MOSQ_ERR_SUCCESS) return errorText(rc, err);
  if (disconnectRc && *disconnectRc != MOSQ_ERR_SUCCESS) return errorText(*disconnectRc, 0);
  return "connection lost";
}

// Hands the library's socket (a duplicate of it) to the loop.
base::Error MosquittoMqtt::Impl::watchSocketLocked() {
  const int fd = mosquitto_socket(mosq);
  if (fd < 0) return base::Fail("no socket");
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::Fail(std::strerror(errno));
  try {
    socket.emplace(io, copy);
  } catch (const std::exception& e) {
    ::close(copy);
    return base::Fail(e.what());
  }
  ++generation;
  reading = writing = false;
  armLocked();
  return {};
}

void MosquittoMqtt::Impl::armLocked() {
  if (!socket || mosq == nullptr) return;
  const uint64_t gen = generation;
  if (!reading) {
    reading = true;
    socket->async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), gen](const boost::system::error_code& ec) {
                         self->onReadable(gen, ec);
                       });
  }
  if (!writing && mosquitto_want_write(mosq)) {
    writing = true;
    socket->async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this(), gen](const boost::system::error_code& ec) {
                         self->onWritable(gen, ec);
                       });
  }
}

// Hands what the window allows to the library and writes what it holds. Returns the library's
// result of the write (errno in *err).
int MosquittoMqtt::Impl::writeLocked(int* err) {
  while (const Outbox::Message* m = outbox.Front()) {
    if (m->payload.size() > static_cast<size_t>(INT32_MAX)) {
      auto failure = outbox.FailFront(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
      base::StdLogger().Error("消息队列发送失败, 丢弃消息: " + failure.reason);
      continue;
    }
    int mid = 0;
    const int rc =
        mosquitto_publish(mosq, &mid, m->topic.c_str(), static_cast<int>(m->payload.size()),
                          m->payload.data(), kQos, false);
    if (rc == MOSQ_ERR_SUCCESS) {
      outbox.MarkWritten(static_cast<uint64_t>(mid));
      if (roomWaiters > 0) room.notify_all();
    } else if (refusesMessage(rc)) {
      auto failure = outbox.FailFront(errorText(rc, errno));
      base::StdLogger().Error("消息队列发送失败, 丢弃消息: " + failure.reason);
    } else {
      break;  // the connection's state decides; the message stays first
    }
  }
  *err = 0;
  if (!mosquitto_want_write(mosq)) return MOSQ_ERR_SUCCESS;
  const int rc = mosquitto_loop_write(mosq, 1);
  *err = errno;
  return rc;
}

// After a library call on the loop: take note of the CONNACK, of a broken connection, and
// otherwise write what waits and wait for the socket again.
void MosquittoMqtt::Impl::afterIoLocked(int rc, int err) {
  if (state == State::kConnecting && connack) {
    if (*connack != 0) return lostLocked(mosquitto_connack_string(*connack));
    upLocked();
  }
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) return lostLocked(lostText(rc, err));
  if (state == State::kUp) {
    rc = writeLocked(&err);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) return lostLocked(lostText(rc, err));
  }
  armLocked();
}

void MosquittoMqtt::Impl::upLocked() {
  state = State::kUp;
  connected = true;
  redialDelay = kRedialMin;
  // The last total of an outage, if the throttling held it back.
  dropReport.Flush(outbox.Counters().dropped);
}

void MosquittoMqtt::Impl::lostLocked(const std::string& reason) {
  const bool wasUp = state == State::kUp;
  dropClientLocked();
  connected = false;
  state = State::kWaiting;
  if (roomWaiters > 0) room.notify_all();  // publishers stop waiting for room
  if (wasUp) base::StdLogger().Error("消息队列连接错误," + reason);
  auto out = outbox.ConnectionLost(reason);
  for (const auto& f : out.givenUp) {
    base::StdLogger().Error("消息队列发送失败, 丢弃消息: " + f.reason);
  }
  if (out.dropped > 0) dropReport.Dropped(outbox.Counters().dropped);
  scheduleRedialLocked();
}

void MosquittoMqtt::Impl::dropClientLocked() {
  ++generation;
  reading = writing = false;
  if (socket) {
    boost::system::error_code ec;
    socket->close(ec);  // our duplicate; the waits end with operation_aborted
    socket.reset();
  }
  if (mosq != nullptr) {
    mosquitto_destroy(mosq);
    mosq = nullptr;
  }
}

void MosquittoMqtt::Impl::scheduleRedialLocked() {
  redialTimer->expires_after(redialDelay);
  redialDelay = std::min<Clock::duration>(redialDelay * 2, kRedialMax);
  redialTimer->async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onRedial(ec); });
}

void MosquittoMqtt::Impl::scheduleMiscLocked() {
  miscTimer->expires_after(kMiscInterval);
  miscTimer->async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onMisc(ec); });
}

void MosquittoMqtt::Impl::onReadable(uint64_t gen, const boost::system::error_code& ec) {
  std::lock_guard lock(mu);
  if (gen != generation || state == State::kClosed) return;
  reading = false;
  if (ec) return;
  const int rc = mosquitto_loop_read(mosq, 1);
  afterIoLocked(rc, errno);
}

void MosquittoMqtt::Impl::onWritable(uint64_t gen, const boost::system::error_code& ec) {
  std::lock_guard lock(mu);
  if (gen != generation || state == State::kClosed) return;
  writing = false;
  if (ec) return;
  const int rc = mosquitto_loop_write(mosq, 1);
  afterIoLocked(rc, errno);
}

void MosquittoMqtt::Impl::onMisc(const boost::system::error_code& ec) {
  std::lock_guard lock(mu);
  if (ec || state == State::kClosed) return;
  if (state == State::kConnecting && Clock::now() >= connectDeadline) {
    lostLocked("connect timed out");
  } else if (state == State::kUp) {
    const int rc = mosquitto_loop_misc(mosq);
    afterIoLocked(rc, errno);
  }
  scheduleMiscLocked();
}

void MosquittoMqtt::Impl::onRedial(const boost::system::error_code& ec) {
  std::lock_guard lock(mu);
  if (ec || state != State::kWaiting) return;
  base::Error err = dialLocked();
  if (err) err = watchSocketLocked();
  if (!err) {
    dropClientLocked();
    state = State::kWaiting;
    scheduleRedialLocked();
  }
}

void MosquittoMqtt::Impl::onFlush() {
  std::lock_guard lock(mu);
  flushPosted = false;
  if (state != State::kUp) return;
  afterIoLocked(MOSQ_ERR_SUCCESS, 0);
}

// Closing while connected: this thread drives the socket for the grace period, so that what is
// in flight can be acknowledged, then says goodbye.
void MosquittoMqtt::Impl::graceLocked() {
  ++generation;
  reading = writing = false;
  if (socket) {
    boost::system::error_code ec;
    socket->close(ec);
    socket.reset();
  }
  const auto deadline = Clock::now() + kCloseGrace;
  for (;;) {
    int err = 0;
    if (writeLocked(&err) != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0) return;
    if (outbox.Empty()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{mosquitto_socket(mosq),
             static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) &&
        mosquitto_loop_read(mosq, 1) != MOSQ_ERR_SUCCESS) {
      return;
    }
  }
  if (mosquitto_disconnect(mosq) == MOSQ_ERR_SUCCESS) mosquitto_loop_write(mosq, 1);
}

MosquittoMqtt::MosquittoMqtt(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MosquittoMqtt::~MosquittoMqtt() { Close(); }

base::Result<std::unique_ptr<MosquittoMqtt>> MosquittoMqtt::NewMqtt(
    asio::io_context& io, const std::string& host, int64_t port, const std::string& username,
    const std::string& password, TransportLimits limits) {
  if (port <= 0 || port > 65535) {
    return base::Fail(fmt::format("消息队列连接错误,invalid port {}", port));
  }
  initLibrary();
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(io, host, static_cast<int>(port), username, password, limits);
    impl->miscTimer.emplace(io);
    impl->redialTimer.emplace(io);
  } catch (const std::exception& e) {
    return base::Fail(std::string("消息队列连接错误,") + e.what());
  }
  std::lock_guard lock(impl->mu);
  base::Error err = impl->firstConnectLocked();
  if (err) err = impl->watchSocketLocked();
  if (!err) {
    impl->dropClientLocked();
    impl->state = Impl::State::kClosed;
    impl->miscTimer.reset();
    impl->redialTimer.reset();
    return base::Fail("消息队列连接错误," + err.text());
  }
  impl->upLocked();
  impl->scheduleMiscLocked();
  return std::unique_ptr<MosquittoMqtt>(new MosquittoMqtt(impl));
}

base::Error MosquittoMqtt::Publish(std::string_view exchange, std::string_view topic,
                                   std::string payload, DeliveryTicket ticket) {
  if (!exchange.empty()) return base::Fail("MQTT publishes have no exchange");
  if (auto err = checkTopic(topic); !err) return err;
  auto& d = *impl_;
  bool dropped = false, flush = false;
  uint64_t total = 0;
  {
    std::unique_lock lock(d.mu);
    if (d.state == Impl::State::kClosed) return base::Fail("MQTT client is closed");
    if (d.state == Impl::State::kUp && d.outbox.Full() && transport::PublishBatch::MayWait()) {
      ++d.roomWaiters;
      d.room.wait_for(lock, std::chrono::seconds(5),
                      [&] { return d.state != Impl::State::kUp || !d.outbox.Full(); });
      --d.roomWaiters;
      if (d.state == Impl::State::kClosed) return base::Fail("MQTT client is closed");
    }
    dropped = d.outbox.Push(
        Outbox::Message{{}, std::string(topic), std::move(payload), 0, 0, std::move(ticket)});
    if (dropped) total = d.outbox.Counters().dropped;
    if (d.state == Impl::State::kUp && !d.flushPosted) flush = d.flushPosted = true;
  }
  // Written by the loop: publishers arriving meanwhile join the same batch.
  if (flush) {
    auto wake = [self = impl_] { asio::post(self->io, [self] { self->onFlush(); }); };
    if (!PublishBatch::Defer(impl_.get(), wake)) wake();
  }
  if (dropped) d.dropReport.Dropped(total);
  return {};
}

void MosquittoMqtt::Close() {
  auto& d = *impl_;
  size_t left = 0;
  uint64_t dropped = 0;
  {
    std::lock_guard lock(d.mu);
    if (d.state == Impl::State::kClosed) return;
    if (d.state == Impl::State::kUp) d.graceLocked();
    d.dropClientLocked();
    d.state = Impl::State::kClosed;
    d.connected = false;
    d.room.notify_all();
    // The timers go now, while the loop surely exists; their handlers see the closed state.
    d.miscTimer.reset();
    d.redialTimer.reset();
    left = d.outbox.DiscardAll();
    dropped = d.outbox.Counters().dropped;
  }
  d.dropReport.Flush(dropped);
  if (left > 0) base::StdLogger().Warn(DiscardLogLine(left));
}

bool MosquittoMqtt::IsConnected() const { return impl_->connected.load(); }

OutboxCounters MosquittoMqtt::Counters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->outbox.Counters();
}

}  // namespace bench
