#include "runtime/mqtt.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/event_loop.h"
#include "base/log.h"
#include "base/tls.h"
#include "runtime/drop_report.h"
#include "runtime/mqtt_codec.h"
#include "runtime/outbox.h"

// The client speaks MQTT 3.1.1 itself (runtime/mqtt_codec) on a socket of the event loop.
// Publishes are gathered into one write while the window allows and acknowledgements are read in
// bulk, so that a message costs a small share of a system call; the client libraries measured
// beside it made several system calls per message (bench/mqtt_client_bench).
//
// Everything below runs under the client lock: on loop threads (several may run the loop) and
// for publishers on any thread. Each connection is a Conn with one read and at most one write
// pending; handlers of a connection that is no longer the current one return at once. The outbox
// is the one record of what went out and what must go out again.

namespace runtime {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kKeepAliveSeconds = 60;
constexpr auto kKeepAlive = std::chrono::seconds(kKeepAliveSeconds);
constexpr auto kPingTimeout = std::chrono::seconds(10);
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kRedialMin = std::chrono::seconds(1);
constexpr auto kRedialMax = std::chrono::minutes(10);
constexpr auto kMiscInterval = std::chrono::seconds(1);
constexpr auto kCloseGrace = std::chrono::milliseconds(250);
// MQTT packet identifiers have 16 bits: no more can be in flight at once.
constexpr size_t kMaxWindow = 65535;
// One write gathers publishes up to about this many bytes; the rest go with the next one.
constexpr size_t kWriteBatchBytes = 256 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

// Whether `s` is UTF-8 without U+0000, as MQTT requires of a topic.
bool validTopicText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// A publish topic is a non-empty UTF-8 name without the subscription wildcards.
base::Error checkTopic(std::string_view topic) {
  if (topic.empty()) return base::Fail("invalid MQTT topic for publish: empty");
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return base::Fail(
        fmt::format("invalid MQTT topic for publish: \"{}\" holds a wildcard ('+' or '#')", topic));
  }
  if (topic.size() > 0xffff) return base::Fail("invalid MQTT topic for publish: too long");
  if (!validTopicText(topic)) {
    return base::Fail("invalid MQTT topic for publish: not UTF-8 text without NUL");
  }
  return {};
}

std::string lostText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "The connection was lost.";
  return ec.message();
}

// The TLS of a client: the context every connection is made with and the name it verifies.
struct TlsUse {
  std::shared_ptr<base::tls::ClientContext> client;  // names the cause of a failed handshake
  std::shared_ptr<asio::ssl::context> context;       // the same OpenSSL context, for Asio
  std::string serverName;                            // also sent as SNI when it is a host name
};

// One connection to the broker: its socket (and TLS session), what was read and not yet taken
// apart, what waits for the next write and what is being written.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(const asio::any_io_executor& ex) : socket(ex) {}

  tcp::socket socket;
  std::optional<asio::ssl::stream<tcp::socket&>> ssl;  // with TLS, over `socket`
  mqtt::PacketReader reader;
  std::array<char, kReadChunk> in{};
  std::string out;      // packets for the next write
  std::string writing;  // the write in progress
  bool writeBusy = false;

  template <class Handler>
  void ReadSome(Handler&& handler) {
    if (ssl) {
      ssl->async_read_some(asio::buffer(in), std::forward<Handler>(handler));
    } else {
      socket.async_read_some(asio::buffer(in), std::forward<Handler>(handler));
    }
  }
  // Writes all of `writing`.
  template <class Handler>
  void Write(Handler&& handler) {
    if (ssl) {
      asio::async_write(*ssl, asio::buffer(writing), std::forward<Handler>(handler));
    } else {
      asio::async_write(socket, asio::buffer(writing), std::forward<Handler>(handler));
    }
  }

  // The handshake's end: an error text, or the CONNACK's return code.
  using HandshakeDone = std::function<void(std::string error, int connack)>;

  // Connects to the first of `endpoints` that answers, makes the TLS session when `tls` is set
  // (never falling back to plain text), writes `connect` and reads the CONNACK.
  void Handshake(const tcp::resolver::results_type& endpoints, std::string connect,
                 const TlsUse* tls, HandshakeDone done) {
    writing = std::move(connect);
    std::optional<TlsUse> use;
    if (tls != nullptr) use = *tls;
    asio::async_connect(socket, endpoints,
                        [self = shared_from_this(), use = std::move(use), done = std::move(done)](
                            const boost::system::error_code& ec, const tcp::endpoint&) mutable {
                          if (ec) return done(ec.message(), -1);
                          boost::system::error_code ignored;
                          self->socket.set_option(tcp::no_delay(true), ignored);
                          if (!use) return self->sendConnect(std::move(done), nullptr);
                          self->startTls(std::move(*use), std::move(done));
                        });
  }

 private:
  void startTls(TlsUse use, HandshakeDone done) {
    try {
      ssl.emplace(socket, *use.context);
    } catch (const std::exception& e) {
      return done(std::string("TLS handshake failed: ") + e.what(), -1);
    }
    boost::system::error_code notAddress;
    asio::ip::make_address(use.serverName, notAddress);
    if (notAddress && !use.serverName.empty()) {
      SSL_set_tlsext_host_name(ssl->native_handle(), use.serverName.c_str());
    }
    use.client->ClearVerifyResult();
    auto client = use.client;
    ssl->async_handshake(
        asio::ssl::stream_base::client, [self = shared_from_this(), client, done = std::move(done)](
                                            const boost::system::error_code& ec) mutable {
          if (ec) {
            return done(client->HandshakeFailure("TLS handshake failed: " + ec.message()), -1);
          }
          self->sendConnect(std::move(done), client);
        });
  }

  void sendConnect(HandshakeDone done, std::shared_ptr<base::tls::ClientContext> client) {
    Write([self = shared_from_this(), client, done = std::move(done)](
              const boost::system::error_code& ec, size_t) mutable {
      if (ec) return done(self->failureText(ec, client.get()), -1);
      self->writing.clear();
      self->readConnack(std::move(done), std::move(client));
    });
  }

  // Why the session ended before the CONNACK. A broker that wants a client certificate it did
  // not get (or does not trust) often ends the TLS session right after the handshake, with no
  // alert the client could still read.
  std::string failureText(const boost::system::error_code& ec,
                          base::tls::ClientContext* client) const {
    if (client == nullptr) return lostText(ec);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
      return client->HandshakeFailure(
          "TLS handshake failed: the broker ended the TLS session (does it want a client "
          "certificate?)");
    }
    return client->HandshakeFailure("TLS handshake failed: " + ec.message());
  }

  void readConnack(HandshakeDone done, std::shared_ptr<base::tls::ClientContext> client) {
    ReadSome([self = shared_from_this(), client, done = std::move(done)](
                 const boost::system::error_code& ec, size_t n) mutable {
      if (ec) return done(self->failureText(ec, client.get()), -1);
      self->reader.Feed(std::string_view(self->in.data(), n));
      mqtt::Packet p;
      switch (self->reader.Next(p)) {
        case mqtt::PacketReader::Result::kNeedMore:
          return self->readConnack(std::move(done), std::move(client));
        case mqtt::PacketReader::Result::kMalformed:
          return done("malformed packet from the broker", -1);
        case mqtt::PacketReader::Result::kPacket:
          break;
      }
      const int code = mqtt::ConnackCode(p);
      if (code < 0) return done("the broker answered CONNECT with another packet", -1);
      done({}, code);
    });
  }
};

}  // namespace

struct Mqtt::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& context, std::string h, int p, std::string user, std::string pass,
       TransportLimits limits)
      : io(context),
        strand(asio::make_strand(context)),
        host(std::move(h)),
        port(p),
        username(std::move(user)),
        password(std::move(pass)),
        window(std::min(limits.inflight(), kMaxWindow)),
        roomWait(limits.roomWait),
        outbox(limits.buffer(), window, TransportLimits::kMaxAttempts) {}

  enum class State { kWaiting, kConnecting, kUp, kClosed };

  asio::io_context& io;
  // Every operation on the connections' sockets and the timers, and every handler of theirs, runs
  // here: an Asio socket is not safe to use from two threads at once, and Close or a publisher
  // on another thread must not touch one while the loop completes an operation of it.
  asio::strand<asio::io_context::executor_type> strand;
  const std::string host;
  const int port;
  const std::string username, password;
  const size_t window;
  const std::chrono::milliseconds roomWait;
  std::optional<TlsUse> tls;  // TLS for every connection; none: plain TCP

  // Mirrors `state == kUp` for readers that must not wait for the lock.
  std::atomic<bool> connected{false};
  DropReport dropReport;

  // The client lock: guards the connection and its state, the timers and the outbox.
  mutable std::mutex mu;
  State state = State::kWaiting;
  std::shared_ptr<Conn> conn;  // while connecting or up
  std::optional<asio::steady_timer> miscTimer, redialTimer;
  uint16_t lastId = 0;
  Clock::time_point connectDeadline, lastWrite;
  std::optional<Clock::time_point> pingSent;  // a PINGREQ waits for its PINGRESP
  Clock::duration redialDelay = kRedialMin;
  bool flushPosted = false;
  bool closing = false;          // Close waits for the broker's acknowledgements (progress)
  bool goodbyePending = false;   // Close's DISCONNECT waits to be written on the strand
  std::string tlsLogged;         // the TLS failure last logged while redialling
  std::condition_variable room;  // publishers waiting for room in a crowded waiting line
  int roomWaiters = 0;
  std::condition_variable progress;  // Close's wait
  Outbox outbox;

  std::string connectPacket() const {
    std::string p;
    mqtt::AppendConnect(p, {"", username, password, kKeepAliveSeconds, true});
    return p;
  }

  base::Result<tcp::resolver::results_type> resolve() {
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return base::Fail(ec.message());
    return endpoints;
  }

  base::Error firstConnect();
  // Everything below runs with `mu` held.
  void dialLocked();
  void onHandshake(const std::shared_ptr<Conn>& c, const std::string& error, int connack);
  void upLocked();
  void readLocked(const std::shared_ptr<Conn>& c);
  void onRead(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec, size_t n);
  void writeLocked();
  void startWriteLocked();
  void onWritten(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec);
  void lostLocked(const std::string& reason);
  void dropConnLocked();
  void scheduleRedialLocked();
  void scheduleMiscLocked();
  void onMisc(const boost::system::error_code& ec);
  void onRedial(const boost::system::error_code& ec);
  void onFlush();
  // Runs onFlush on the strand, from any thread.
  void postFlush() {
    asio::post(strand, [self = shared_from_this()] { self->onFlush(); });
  }
  void graceLocked(std::unique_lock<std::mutex>& lock);
};

// The first connection is made on a private io_context on the calling thread, so that it works
// whether or not threads run the loop yet; its socket then moves to the loop.
base::Error Mqtt::Impl::firstConnect() {
  auto endpoints = resolve();
  if (!endpoints.ok()) return endpoints.error();
  asio::io_context own(1);
  auto c = std::make_shared<Conn>(own.get_executor());
  std::optional<std::pair<std::string, int>> result;
  c->Handshake(
      *endpoints, connectPacket(), tls ? &*tls : nullptr,
      [&result](std::string error, int connack) { result.emplace(std::move(error), connack); });
  own.run_for(kConnectTimeout);
  if (!result) return base::Fail("connect timed out");
  if (!result->first.empty()) return base::Fail(result->first);
  if (result->second != 0) return base::Fail(std::string(mqtt::ConnackText(result->second)));
  if (tls) {
    // A TLS session cannot move to another io_context: this connection proved that the broker
    // takes us, says goodbye, and the loop dials the one it keeps (upLocked comes with its
    // CONNACK).
    std::string bye;
    mqtt::AppendDisconnect(bye);
    boost::system::error_code ignored;
    asio::write(*c->ssl, asio::buffer(bye), ignored);
    return {};
  }
  try {
    const auto protocol = c->socket.local_endpoint().protocol();
    auto live = std::make_shared<Conn>(strand);
    live->socket.assign(protocol, c->socket.release());
    live->reader = std::move(c->reader);
    conn = std::move(live);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return {};
}

void Mqtt::Impl::dialLocked() {
  auto endpoints = resolve();
  if (!endpoints.ok()) {
    state = State::kWaiting;
    scheduleRedialLocked();
    return;
  }
  conn = std::make_shared<Conn>(strand);
  state = State::kConnecting;
  connectDeadline = Clock::now() + kConnectTimeout;
  conn->Handshake(*endpoints, connectPacket(), tls ? &*tls : nullptr,
                  [self = shared_from_this(), c = conn](std::string error, int connack) {
                    self->onHandshake(c, error, connack);
                  });
}

void Mqtt::Impl::onHandshake(const std::shared_ptr<Conn>& c, const std::string& error,
                             int connack) {
  std::lock_guard lock(mu);
  if (c != conn || state != State::kConnecting) return;
  if (!error.empty()) return lostLocked(error);
  if (connack != 0) return lostLocked(std::string(mqtt::ConnackText(connack)));
  upLocked();
}

void Mqtt::Impl::upLocked() {
  state = State::kUp;
  tlsLogged.clear();
  connected = true;
  redialDelay = kRedialMin;
  pingSent.reset();
  lastWrite = Clock::now();
  // The last total of an outage, if the throttling held it back.
  dropReport.Flush(outbox.Counters().dropped);
  readLocked(conn);
  writeLocked();
}

void Mqtt::Impl::readLocked(const std::shared_ptr<Conn>& c) {
  c->ReadSome([self = shared_from_this(), c](const boost::system::error_code& ec, size_t n) {
    self->onRead(c, ec, n);
  });
}

void Mqtt::Impl::onRead(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec,
                        size_t n) {
  std::lock_guard lock(mu);
  if (c != conn || state != State::kUp) return;
  if (ec) return lostLocked(lostText(ec));
  c->reader.Feed(std::string_view(c->in.data(), n));
  mqtt::Packet p;
  for (;;) {
    const auto r = c->reader.Next(p);
    if (r == mqtt::PacketReader::Result::kNeedMore) break;
    if (r == mqtt::PacketReader::Result::kMalformed) {
      return lostLocked("malformed packet from the broker");
    }
    if (p.type == mqtt::PacketType::kPuback) {
      const uint16_t id = mqtt::PubackId(p);
      if (id == 0) return lostLocked("malformed PUBACK from the broker");
      outbox.Acknowledge(id);  // an unknown id (from an earlier connection) changes nothing
    } else if (p.type == mqtt::PacketType::kPingresp) {
      pingSent.reset();
    } else {
      return lostLocked(
          fmt::format("unexpected packet of type {} from the broker", static_cast<int>(p.type)));
    }
  }
  if (closing) progress.notify_all();
  writeLocked();
  readLocked(c);
}

// Hands what the window allows to the connection and starts a write if none is in progress.
void Mqtt::Impl::writeLocked() {
  Conn& c = *conn;
  bool handed = false;
  while (c.out.size() < kWriteBatchBytes) {
    const Outbox::Message* m = outbox.Front();
    if (m == nullptr) break;
    lastId = lastId == 65535 ? 1 : lastId + 1;
    if (!mqtt::AppendPublish(c.out, m->topic, m->payload, lastId)) {
      auto failure =
          outbox.FailFront(fmt::format("message too large for MQTT ({} bytes)", m->payload.size()));
      base::StdLogger().Error("消息队列发送失败, 丢弃消息: " + failure.reason);
      continue;
    }
    outbox.MarkWritten(lastId);
    handed = true;
  }
  if (handed && roomWaiters > 0 && outbox.Roomy()) room.notify_all();
  startWriteLocked();
}

void Mqtt::Impl::startWriteLocked() {
  Conn& c = *conn;
  if (c.writeBusy || c.out.empty()) return;
  c.writeBusy = true;
  c.writing.swap(c.out);
  c.out.clear();
  lastWrite = Clock::now();
  c.Write([self = shared_from_this(), c = conn](const boost::system::error_code& ec, size_t) {
    self->onWritten(c, ec);
  });
}

void Mqtt::Impl::onWritten(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec) {
  std::lock_guard lock(mu);
  if (c != conn) return;
  c->writeBusy = false;
  if (closing) progress.notify_all();
  if (state == State::kClosed) return;
  if (ec) return lostLocked(lostText(ec));
  if (state == State::kUp) writeLocked();
}

void Mqtt::Impl::lostLocked(const std::string& reason) {
  const bool wasUp = state == State::kUp;
  dropConnLocked();
  connected = false;
  state = State::kWaiting;
  if (roomWaiters > 0) room.notify_all();  // publishers stop waiting for room
  if (closing) progress.notify_all();
  if (wasUp) {
    base::StdLogger().Error("消息队列连接错误," + reason);
  } else if (tls && reason != tlsLogged &&
             (reason.starts_with("certificate verification") || reason.starts_with("TLS"))) {
    // A redial that fails its handshake: said once, not at every attempt.
    tlsLogged = reason;
    base::StdLogger().Error("消息队列连接错误," + reason);
  }
  auto out = outbox.ConnectionLost(reason);
  for (const auto& f : out.givenUp) {
    base::StdLogger().Error("消息队列发送失败, 丢弃消息: " + f.reason);
  }
  if (out.dropped > 0) dropReport.Dropped(outbox.Counters().dropped);
  scheduleRedialLocked();
}

void Mqtt::Impl::dropConnLocked() {
  if (!conn) return;
  // Pending operations end with operation_aborted. Off the strand the close waits its turn there.
  asio::dispatch(strand, [c = std::move(conn)] {
    boost::system::error_code ec;
    c->socket.close(ec);
  });
  conn.reset();
}

void Mqtt::Impl::scheduleRedialLocked() {
  if (!redialTimer) return;
  redialTimer->expires_after(redialDelay);
  redialDelay = std::min<Clock::duration>(redialDelay * 2, kRedialMax);
  redialTimer->async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onRedial(ec); });
}

void Mqtt::Impl::scheduleMiscLocked() {
  miscTimer->expires_after(kMiscInterval);
  miscTimer->async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onMisc(ec); });
}

// Once a second: the connect time-out, and the keep-alive (a PINGREQ after a quiet minute, the
// connection given up when its PINGRESP has not come within 10 s).
void Mqtt::Impl::onMisc(const boost::system::error_code& ec) {
  std::lock_guard lock(mu);
  if (ec || state == State::kClosed) return;
  const auto now = Clock::now();
  if (state == State::kConnecting && now >= connectDeadline) {
    lostLocked("connect timed out");
  } else if (state == State::kUp) {
    if (pingSent) {
      if (now - *pingSent >= kPingTimeout) lostLocked("no answer to the keep-alive ping");
    } else if (now - lastWrite >= kKeepAlive) {
      mqtt::AppendPingreq(conn->out);
      pingSent = now;
      startWriteLocked();
    }
  }
  scheduleMiscLocked();
}

void Mqtt::Impl::onRedial(const boost::system::error_code& ec) {
  std::lock_guard lock(mu);
  if (ec || state != State::kWaiting) return;
  dialLocked();
}

void Mqtt::Impl::onFlush() {
  std::lock_guard lock(mu);
  flushPosted = false;
  if (state == State::kUp) writeLocked();
}

// Closing while connected: the loop's threads get the grace period to write what waits and read
// the broker's acknowledgements, then the goodbye goes out. On a loop thread, which would wait for
// itself, or with no thread running the loop, the wait simply runs out.
void Mqtt::Impl::graceLocked(std::unique_lock<std::mutex>& lock) {
  const auto deadline = Clock::now() + kCloseGrace;
  if (!base::EventLoop::OnLoopThread()) {
    closing = true;
    postFlush();
    progress.wait_until(lock, deadline, [&] { return state != State::kUp || outbox.Empty(); });
    if (state == State::kUp) {
      // From here on the broker's closing of the connection is the expected end, not a loss.
      mqtt::AppendDisconnect(conn->out);
      goodbyePending = true;
      asio::post(strand, [self = shared_from_this(), c = conn] {
        std::lock_guard lock(self->mu);
        self->goodbyePending = false;
        if (c == self->conn) self->startWriteLocked();
        self->progress.notify_all();
      });
      state = State::kClosed;
      connected = false;
      progress.wait_until(lock, deadline + kCloseGrace,
                          [&] { return !conn || (!goodbyePending && !conn->writeBusy); });
    }
    goodbyePending = false;
    closing = false;
  }
}

Mqtt::Mqtt(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Mqtt::~Mqtt() { Close(); }

base::Result<std::unique_ptr<Mqtt>> Mqtt::NewMqtt(asio::io_context& io, const std::string& host,
                                                  int64_t port, const std::string& username,
                                                  const std::string& password,
                                                  TransportLimits limits,
                                                  const base::tls::Settings& tls) {
  if (port <= 0 || port > 65535) {
    return base::Fail(fmt::format("消息队列连接错误,invalid port {}", port));
  }
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(io, host, static_cast<int>(port), username, password, limits);
    if (tls.enabled) {
      auto client = base::tls::ClientContext::Make(tls, "mqtt");
      if (!client) return base::Fail("消息队列连接错误," + client.error().text());
      SSL_CTX_up_ref((*client)->native());  // the Asio context takes this reference over
      auto context = std::make_shared<asio::ssl::context>((*client)->native());
      impl->tls = TlsUse{std::move(*client), std::move(context), tls.serverName};
    }
    impl->miscTimer.emplace(impl->strand);
    impl->redialTimer.emplace(impl->strand);
  } catch (const std::exception& e) {
    return base::Fail(std::string("消息队列连接错误,") + e.what());
  }
  if (auto err = impl->firstConnect(); !err) {
    std::lock_guard lock(impl->mu);
    impl->state = Impl::State::kClosed;
    impl->miscTimer.reset();
    impl->redialTimer.reset();
    return base::Fail("消息队列连接错误," + err.text());
  }
  std::lock_guard lock(impl->mu);
  if (impl->conn) {
    impl->upLocked();
  } else {
    impl->dialLocked();  // TLS: the connection the loop keeps
  }
  impl->scheduleMiscLocked();
  return std::unique_ptr<Mqtt>(new Mqtt(impl));
}

base::Error Mqtt::Publish(std::string_view exchange, std::string_view topic, std::string payload,
                          DeliveryTicket ticket) {
  if (!exchange.empty()) return base::Fail("MQTT publishes have no exchange");
  if (auto err = checkTopic(topic); !err) return err;
  auto& d = *impl_;
  bool dropped = false, flush = false;
  uint64_t total = 0;
  {
    std::unique_lock lock(d.mu);
    if (d.state == Impl::State::kClosed) return base::Fail("MQTT client is closed");
    if (d.state == Impl::State::kUp && d.outbox.Crowded() && !base::EventLoop::OnLoopThread()) {
      // The flush may be this thread's, held back until its batch ends: the loop needs it now.
      if (d.flushPosted) d.postFlush();
      ++d.roomWaiters;
      d.room.wait_for(lock, d.roomWait,
                      [&] { return d.state != Impl::State::kUp || d.outbox.Roomy(); });
      --d.roomWaiters;
      if (d.state == Impl::State::kClosed) return base::Fail("MQTT client is closed");
    }
    dropped = d.outbox.Push(
        Outbox::Message{{}, std::string(topic), std::move(payload), 0, 0, std::move(ticket)});
    if (dropped) total = d.outbox.Counters().dropped;
    if (d.state == Impl::State::kUp && !d.flushPosted) flush = d.flushPosted = true;
  }
  // Written by the loop: publishers arriving meanwhile join the same write.
  if (flush) {
    auto wake = [self = impl_] { self->postFlush(); };
    if (!PublishBatch::Defer(impl_.get(), wake)) wake();
  }
  if (dropped) d.dropReport.Dropped(total);
  return {};
}

void Mqtt::Close() {
  auto& d = *impl_;
  size_t left = 0;
  uint64_t dropped = 0;
  {
    std::unique_lock lock(d.mu);
    if (d.state == Impl::State::kClosed || d.closing) return;  // closed, or closing elsewhere
    if (d.state == Impl::State::kUp) d.graceLocked(lock);      // may leave the state closed
    d.dropConnLocked();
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

bool Mqtt::IsConnected() const { return impl_->connected.load(); }

OutboxCounters Mqtt::Counters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->outbox.Counters();
}

}  // namespace runtime
