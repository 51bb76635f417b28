#include "transport/mqtt.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <semaphore>
#include <utility>
#include <vector>

#include "base/log.h"
#include "net/tls.h"
#include "transport/drop_report.h"
#include "transport/mqtt_codec.h"
#include "transport/mqtt_session.h"
#include "transport/outbox.h"

// The client speaks MQTT 3.1.1 itself (transport/mqtt_codec) on a socket of the event loop.
// Publishes are gathered into one write while the window allows and acknowledgements are read in
// bulk, so that a message costs a small share of a system call; the client libraries measured
// beside it made several system calls per message (bench/mqtt_client_bench).
//
// The connection's rules live in mqtt::Session, which this adapter feeds with what the sockets,
// the timer and the publishers bring and whose actions it carries out. Everything touching the
// session, the sockets and the timers runs on one strand; publishers hand their messages over by
// posting to it (a batch of a thread in one go), and read counters and the connection state from
// atomics the strand keeps. Each connection is a Conn with one read and at most one write
// pending; handlers of a connection that is no longer the current one return at once.

namespace transport {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kCloseGrace = std::chrono::milliseconds(250);
constexpr size_t kReadChunk = size_t{16} * 1024;
constexpr auto kRoomSlice = std::chrono::milliseconds(20);
// TCP keep-alive on broker sockets: a peer gone without a word is found within about a minute
// even while nothing is written.
constexpr int kTcpKeepIdleSeconds = 30;
constexpr int kTcpKeepIntervalSeconds = 10;
constexpr int kTcpKeepCount = 3;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

void keepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kTcpKeepIdleSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kTcpKeepIntervalSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kTcpKeepCount, sizeof(int));
}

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
  std::shared_ptr<net::tls::ClientContext> client;  // names the cause of a failed handshake
  std::shared_ptr<asio::ssl::context> context;      // the same OpenSSL context, for Asio
  std::string serverName;                           // also sent as SNI when it is a host name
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
  // (never falling back to plain text), writes `connect` and reads the CONNACK; with an empty
  // `connect` it ends after the TLS handshake (connack 0).
  void Handshake(const tcp::resolver::results_type& endpoints, std::string connect,
                 const TlsUse* tls, HandshakeDone done) {
    writing = std::move(connect);
    std::optional<TlsUse> use;
    if (tls != nullptr) use = *tls;
    asio::async_connect(socket, endpoints,
                        [self = shared_from_this(), use = std::move(use), done = std::move(done)](
                            const boost::system::error_code& ec, const tcp::endpoint&) mutable {
                          if (ec) return done(ec.message(), -1);
                          keepAlive(self->socket);
                          if (!use) return self->sendConnect(std::move(done), nullptr);
                          self->startTls(*use, std::move(done));
                        });
  }

 private:
  void startTls(const TlsUse& use, HandshakeDone done) {
    try {
      ssl.emplace(socket, *use.context);
    } catch (const std::exception& e) {
      return done(std::string("TLS handshake failed: ") + e.what(), -1);
    }
    boost::system::error_code notAddress;
    asio::ip::make_address(use.serverName, notAddress);
    if (notAddress && !use.serverName.empty()) {
      net::tls::SetServerName(ssl->native_handle(), use.serverName);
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

  void sendConnect(HandshakeDone done, std::shared_ptr<net::tls::ClientContext> client) {
    if (writing.empty()) return done({}, 0);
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
                          net::tls::ClientContext* client) const {
    if (client == nullptr) return lostText(ec);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
      return client->HandshakeFailure(
          "TLS handshake failed: the broker ended the TLS session (does it want a client "
          "certificate?)");
    }
    return client->HandshakeFailure("TLS handshake failed: " + ec.message());
  }

  void readConnack(HandshakeDone done, std::shared_ptr<net::tls::ClientContext> client) {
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
  Impl(asio::io_context& context, MqttSettings settings)
      : io(context),
        strand(asio::make_strand(context)),
        hosts(std::move(settings.hosts)),
        username(std::move(settings.username)),
        password(std::move(settings.password)),
        resolver(std::move(settings.resolver)),
        roomWait(settings.limits.roomWait),
        highWater(std::min(settings.limits.buffer(),
                           std::min<size_t>(settings.limits.inflight(), 65535))),
        session(sessionSettings(settings, hosts.size(), username, password)),
        timer(strand),
        graceTimer(strand) {}

  static mqtt::SessionSettings sessionSettings(const MqttSettings& m, size_t addresses,
                                               const std::string& user, const std::string& pass) {
    mqtt::SessionSettings s;
    s.addresses = addresses;
    s.username = user;
    s.password = pass;
    s.ackTimeoutMs = m.ackTimeout.count();
    s.maxMessageSize = m.maxMessageSize;
    s.bufferSize = m.limits.buffer();
    s.window = std::min<size_t>(m.limits.inflight(), 65535);
    s.maxAttempts = TransportLimits::kMaxAttempts;
    s.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
             reinterpret_cast<uintptr_t>(&m);
    return s;
  }

  asio::io_context& io;
  // Every operation on the session, the sockets and the timers, and every handler of theirs.
  asio::strand<asio::io_context::executor_type> strand;
  const std::vector<BrokerAddress> hosts;
  const std::string username, password;
  const MqttResolver resolver;  // empty: Asio's
  const std::chrono::milliseconds roomWait;
  const size_t highWater;     // Outbox::Crowded, as publishers see it
  std::optional<TlsUse> tls;  // TLS for every connection; none: plain TCP
  DropReport dropReport;

  // The strand's own.
  mqtt::Session session;
  std::shared_ptr<Conn> conn;  // while dialling or up
  uint64_t dial = 0;           // the current dial's number: answers to earlier ones are dropped
  std::optional<tcp::resolver> asioResolver;
  asio::steady_timer timer;
  int64_t timerAt = -1;  // when the timer fires; -1: not armed
  bool closing = false;  // Close waits for the outbox to empty (graceTimer bounds it)
  bool goodbye = false;  // DISCONNECT handed to the session
  std::shared_ptr<std::promise<void>> closed;  // Close's caller waits for it
  bool roomOpen = true;  // the room waiters were released since the line was last crowded
  asio::steady_timer graceTimer;

  // Shared with publishers and readers on any thread, kept by the strand.
  std::atomic<bool> connected{false};
  std::atomic<bool> closedFlag{false};
  std::atomic<uint64_t> acknowledged{0}, inFlight{0}, buffered{0}, dropped{0}, failed{0}, resent{0};
  std::atomic<int64_t> intake{0};  // handed over by publishers, not yet in the outbox
  std::atomic<int> roomWaiters{0};
  std::counting_semaphore<1 << 20> room{0};  // released when the waiting line has room again

  bool crowded() const {
    return static_cast<int64_t>(buffered.load()) + intake.load() >= static_cast<int64_t>(highWater);
  }

  void post(std::function<void()> f) { asio::post(strand, std::move(f)); }
  void take(std::vector<Outbox::Message> messages);
  void carry(mqtt::Actions a);
  void sync();
  void arm(int64_t at);
  void onTimer(const boost::system::error_code& ec);
  void startDial(size_t index);
  void onResolved(uint64_t n, const std::string& error, const std::vector<std::string>& addresses);
  void onOpen(const std::shared_ptr<Conn>& c, const std::string& error);
  void read(const std::shared_ptr<Conn>& c);
  void onRead(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec, size_t n);
  void write(std::string bytes);
  void onWritten(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec);
  void dropConn();
  void beginClose(std::shared_ptr<std::promise<void>> done);
  void finishClose();
  void closedNow();
  base::Result<size_t> firstConnect();
  base::Result<tcp::resolver::results_type> resolveHere(const BrokerAddress& a);
};

namespace {

// What a thread publishes inside a PublishBatch, per transport, until the batch ends.
struct PendingBatch {
  const void* transport;
  std::vector<Outbox::Message> messages;
};
thread_local std::vector<PendingBatch> tPending;

std::vector<Outbox::Message> takePending(const void* transport) {
  for (auto it = tPending.begin(); it != tPending.end(); ++it) {
    if (it->transport == transport) {
      auto messages = std::move(it->messages);
      tPending.erase(it);
      return messages;
    }
  }
  return {};
}

}  // namespace

void Mqtt::Impl::take(std::vector<Outbox::Message> messages) {
  bool drop = false;
  const auto n = static_cast<int64_t>(messages.size());
  for (auto& m : messages) drop |= session.Push(std::move(m));
  auto a = session.Flush(nowMs());
  a.dropped |= drop;
  carry(std::move(a));
  // After the outbox's figures are out: a reader may count a message twice for a moment, never
  // miss it.
  intake -= n;
}

void Mqtt::Impl::carry(mqtt::Actions a) {
  if (a.close) dropConn();
  if (!a.write.empty() && conn) write(std::move(a.write));
  for (const auto& e : a.errors) base::StdLogger().Error(e);
  sync();
  if (a.dropped) dropReport.Dropped(dropped.load());
  if (a.dial) startDial(*a.dial);
  arm(a.nextTick);
  if (closing && goodbye && !conn) closedNow();
  if (closing && !goodbye && (!session.Up() || session.outbox().Empty())) finishClose();
}

// Publishes the session's state to the other threads.
void Mqtt::Impl::sync() {
  const bool up = session.Up();
  if (up && !connected.load()) {
    // The last total of an outage, if the throttling held it back.
    dropReport.Flush(session.outbox().Counters().dropped);
  }
  connected = up;
  // The current figures first, the growing ones after: a reader who sees a message counted as
  // done also sees it gone from the current ones.
  const auto c = session.outbox().Counters();
  inFlight = c.inFlight;
  buffered = c.buffered;
  dropped = c.dropped;
  failed = c.failed;
  resent = c.resent;
  acknowledged = c.acknowledged;
  // Publishers waiting for room hear of it once per turn from crowded to roomy (or down).
  if (session.outbox().Crowded() && up) {
    roomOpen = false;
  } else if (const int w = roomWaiters.load();
             w > 0 && !roomOpen && (!up || session.outbox().Roomy())) {
    roomOpen = true;
    room.release(w);
  }
}

void Mqtt::Impl::arm(int64_t at) {
  if (at < 0 || (timerAt >= 0 && timerAt <= at)) return;  // the earlier tick re-arms
  timerAt = at;
  timer.expires_at(Clock::time_point(std::chrono::milliseconds(at)));
  timer.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->onTimer(ec); });
}

void Mqtt::Impl::onTimer(const boost::system::error_code& ec) {
  if (ec) return;  // re-armed or closing
  timerAt = -1;
  if (closedFlag.load() && goodbye) return;
  carry(session.Tick(nowMs()));
}

void Mqtt::Impl::startDial(size_t index) {
  const uint64_t n = ++dial;
  const auto& address = hosts.at(index);
  boost::system::error_code notAddress;
  asio::ip::make_address(address.host, notAddress);
  if (!notAddress) return onResolved(n, {}, {address.host});
  auto done = [self = shared_from_this(), n](std::string error,
                                             std::vector<std::string> addresses) {
    asio::post(self->strand, [self, n, error = std::move(error), addresses = std::move(addresses)] {
      self->onResolved(n, error, addresses);
    });
  };
  if (resolver) return resolver(address.host, address.port, std::move(done));
  // Asio's resolver runs getaddrinfo on a thread of its own, never on the loop's.
  if (!asioResolver) asioResolver.emplace(io);
  asioResolver->async_resolve(address.host, std::to_string(address.port),
                              [done = std::move(done)](const boost::system::error_code& ec,
                                                       const tcp::resolver::results_type& results) {
                                if (ec) return done(ec.message(), {});
                                std::vector<std::string> out;
                                for (const auto& r : results)
                                  out.push_back(r.endpoint().address().to_string());
                                done({}, std::move(out));
                              });
}

void Mqtt::Impl::onResolved(uint64_t n, const std::string& error,
                            const std::vector<std::string>& addresses) {
  if (n != dial || session.state() != mqtt::Session::State::kDialing) return;
  if (!error.empty() || addresses.empty()) {
    return carry(session.DialFailed(nowMs(), error.empty() ? "no address found" : error));
  }
  std::vector<tcp::endpoint> endpoints;
  const auto port = static_cast<uint16_t>(hosts.at(session.address()).port);
  for (const auto& a : addresses) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(a, ec);
    if (!ec) endpoints.emplace_back(ip, port);
  }
  if (endpoints.empty()) return carry(session.DialFailed(nowMs(), "no address found"));
  conn = std::make_shared<Conn>(strand);
  conn->Handshake(
      tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(),
                                          hosts.at(session.address()).host, std::to_string(port)),
      {}, tls ? &*tls : nullptr,
      [self = shared_from_this(), c = conn](const std::string& why, int) { self->onOpen(c, why); });
}

void Mqtt::Impl::onOpen(const std::shared_ptr<Conn>& c, const std::string& error) {
  if (c != conn) return;
  if (!error.empty()) return carry(session.DialFailed(nowMs(), error));
  read(c);
  carry(session.Connected(nowMs()));
}

void Mqtt::Impl::read(const std::shared_ptr<Conn>& c) {
  c->ReadSome([self = shared_from_this(), c](const boost::system::error_code& ec, size_t n) {
    self->onRead(c, ec, n);
  });
}

void Mqtt::Impl::onRead(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec,
                        size_t n) {
  if (c != conn) return;
  if (ec) return carry(session.Lost(nowMs(), lostText(ec)));
  carry(session.Read(nowMs(), std::string_view(c->in.data(), n)));
  if (c == conn) read(c);
}

void Mqtt::Impl::write(std::string bytes) {
  conn->writing = std::move(bytes);
  conn->Write([self = shared_from_this(), c = conn](const boost::system::error_code& ec, size_t) {
    self->onWritten(c, ec);
  });
}

void Mqtt::Impl::onWritten(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec) {
  if (c != conn) return;
  if (ec) return carry(session.Lost(nowMs(), lostText(ec)));
  session.Recycle(std::move(c->writing));
  carry(session.Written(nowMs()));
}

void Mqtt::Impl::dropConn() {
  if (!conn) return;
  boost::system::error_code ignored;
  conn->socket.close(ignored);  // pending operations end with operation_aborted
  conn.reset();
}

// Closing, on the strand: the messages in flight and waiting get the grace period, then the
// goodbye goes out; Close's caller hears of it when the connection is gone.
void Mqtt::Impl::beginClose(std::shared_ptr<std::promise<void>> done) {
  closed = std::move(done);
  closing = true;
  graceTimer.expires_after(kCloseGrace);
  graceTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (!self->goodbye) return self->finishClose();
    // The goodbye did not get out in time either.
    self->dropConn();
    self->closedNow();
  });
  carry(session.Flush(nowMs()));
}

void Mqtt::Impl::finishClose() {
  goodbye = true;
  graceTimer.expires_after(kCloseGrace);
  graceTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || !self->closing) return;
    self->dropConn();
    self->closedNow();
  });
  carry(session.Goodbye(nowMs()));
}

void Mqtt::Impl::closedNow() {
  if (!closing) return;
  closing = false;
  dropConn();
  timer.cancel();
  graceTimer.cancel();
  const size_t left = session.outbox().DiscardAll();
  sync();
  connected = false;
  room.release(std::max(roomWaiters.load(), 1));
  dropReport.Flush(dropped.load());
  if (left > 0) base::StdLogger().Warn(DiscardLogLine(left));
  if (closed) closed->set_value();
  closed.reset();
}

base::Result<tcp::resolver::results_type> Mqtt::Impl::resolveHere(const BrokerAddress& a) {
  boost::system::error_code ec;
  tcp::resolver r(io);
  auto endpoints = r.resolve(a.host, std::to_string(a.port), ec);
  if (ec) return base::Fail(ec.message());
  return endpoints;
}

// The first connection is made on a private io_context on the calling thread, so that it works
// whether or not threads run the loop yet; its socket then moves to the loop. Returns the index of
// the broker that accepted, or the last one's error.
base::Result<size_t> Mqtt::Impl::firstConnect() {
  std::string last;
  std::string connect;
  if (!mqtt::AppendConnect(connect, {"", username, password, 60, true})) {
    return base::Fail("user name or password too long for MQTT");
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto& address = hosts[i];
    if (address.port <= 0 || address.port > 65535) {
      last = fmt::format("invalid port {}", address.port);
      continue;
    }
    auto endpoints = resolveHere(address);
    if (!endpoints.ok()) {
      last = endpoints.error().text();
      continue;
    }
    asio::io_context own(1);
    auto c = std::make_shared<Conn>(own.get_executor());
    std::optional<std::pair<std::string, int>> result;
    c->Handshake(
        *endpoints, connect, tls ? &*tls : nullptr,
        [&result](std::string error, int connack) { result.emplace(std::move(error), connack); });
    own.run_for(kConnectTimeout);
    if (!result) {
      last = "connect timed out";
      continue;
    }
    if (!result->first.empty()) {
      last = result->first;
      continue;
    }
    if (result->second != 0) {
      last = std::string(mqtt::ConnackText(result->second));
      continue;
    }
    if (tls) {
      // A TLS session cannot move to another io_context: this connection proved that the broker
      // takes us, says goodbye, and the loop dials the one it keeps.
      std::string bye;
      mqtt::AppendDisconnect(bye);
      boost::system::error_code ignored;
      asio::write(*c->ssl, asio::buffer(bye), ignored);
      return i;
    }
    try {
      const auto protocol = c->socket.local_endpoint().protocol();
      auto live = std::make_shared<Conn>(strand);
      live->socket.assign(protocol, c->socket.release());
      conn = std::move(live);
    } catch (const std::exception& e) {
      last = e.what();
      continue;
    }
    return i;
  }
  return base::Fail(last);
}

Mqtt::Mqtt(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Mqtt::~Mqtt() {
  try {
    Close();
  } catch (...) {
    // Only an allocation or the thread library can fail in Close, and a destructor cannot report
    // it: the connection goes with the client's handlers.
  }
}

base::Result<std::unique_ptr<Mqtt>> Mqtt::NewMqtt(asio::io_context& io, const std::string& host,
                                                  int64_t port, const std::string& username,
                                                  const std::string& password,
                                                  TransportLimits limits,
                                                  const net::tls::Settings& tls) {
  if (port <= 0 || port > 65535) {
    return base::Fail(fmt::format("消息队列连接错误,invalid port {}", port));
  }
  MqttSettings s;
  s.hosts = {{host, port}};
  s.username = username;
  s.password = password;
  s.limits = limits;
  s.tls = tls;
  return NewMqtt(io, std::move(s));
}

base::Result<std::unique_ptr<Mqtt>> Mqtt::NewMqtt(asio::io_context& io, MqttSettings settings) {
  if (settings.hosts.empty()) return base::Fail("消息队列连接错误,no broker address");
  std::shared_ptr<Impl> impl;
  try {
    const auto tls = settings.tls;
    impl = std::make_shared<Impl>(io, std::move(settings));
    if (tls.enabled) {
      auto client = net::tls::ClientContext::Make(tls, "mqtt");
      if (!client) return base::Fail("消息队列连接错误," + client.error().text());
      SSL_CTX_up_ref((*client)->native());  // the Asio context takes this reference over
      auto context = std::make_shared<asio::ssl::context>((*client)->native());
      impl->tls = TlsUse{std::move(*client), std::move(context), tls.serverName};
    }
  } catch (const std::exception& e) {
    return base::Fail(std::string("消息队列连接错误,") + e.what());
  }
  auto first = impl->firstConnect();
  if (!first.ok()) return base::Fail("消息队列连接错误," + first.error().text());
  const size_t index = *first;
  if (impl->conn) impl->connected = true;
  asio::post(impl->strand, [impl, index] {
    if (impl->conn) {
      impl->read(impl->conn);
      impl->carry(impl->session.Adopt(nowMs(), index));
    } else {
      impl->carry(impl->session.Dial(nowMs(), index));  // TLS: the connection the loop keeps
    }
  });
  return std::unique_ptr<Mqtt>(new Mqtt(impl));
}

base::Error Mqtt::Publish(std::string_view exchange, std::string_view topic, std::string payload,
                          DeliveryTicket ticket) {
  if (!exchange.empty()) return base::Fail("MQTT publishes have no exchange");
  if (auto err = checkTopic(topic); !err) return err;
  auto& d = *impl_;
  if (d.closedFlag.load()) return base::Fail("MQTT client is closed");
  if (d.connected.load() && d.crowded() && PublishBatch::MayWait()) {
    // What this thread holds back for its batch goes now: the loop needs it.
    if (auto held = takePending(impl_.get()); !held.empty()) {
      d.post([self = impl_, held = std::move(held)]() mutable { self->take(std::move(held)); });
    }
    ++d.roomWaiters;
    const auto deadline = Clock::now() + d.roomWait;
    // In short slices: the strand's view of the line leaves out what is still on its way.
    while (d.connected.load() && d.crowded() && !d.closedFlag.load() && Clock::now() < deadline) {
      d.room.try_acquire_for(std::min<Clock::duration>(deadline - Clock::now(), kRoomSlice));
    }
    --d.roomWaiters;
    if (d.closedFlag.load()) return base::Fail("MQTT client is closed");
  }
  ++d.intake;
  Outbox::Message m{{}, std::string(topic), std::move(payload), 0, 0, std::move(ticket)};
  // Inside a batch the messages go over together when it ends.
  auto wake = [self = impl_] {
    auto held = takePending(self.get());
    if (held.empty()) return;
    self->post([self, held = std::move(held)]() mutable { self->take(std::move(held)); });
  };
  if (PublishBatch::Defer(impl_.get(), wake)) {
    auto it = std::find_if(tPending.begin(), tPending.end(),
                           [&](const PendingBatch& p) { return p.transport == impl_.get(); });
    if (it == tPending.end()) it = tPending.insert(tPending.end(), PendingBatch{impl_.get(), {}});
    it->messages.push_back(std::move(m));
    return {};
  }
  std::vector<Outbox::Message> one;
  one.push_back(std::move(m));
  d.post([self = impl_, one = std::move(one)]() mutable { self->take(std::move(one)); });
  return {};
}

void Mqtt::Close() {
  auto& d = *impl_;
  if (d.closedFlag.exchange(true)) return;
  d.room.release(std::max(d.roomWaiters.load(), 1));
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  d.post([self = impl_, done] { self->beginClose(done); });
  // A thread that runs the context would wait for handlers only it can run: it goes on, and the
  // goodbye follows once it returns to the loop.
  if (!d.io.get_executor().running_in_this_thread()) {
    // The grace period, the goodbye's own and a margin for a busy loop.
    finished.wait_for(kCloseGrace * 2 + std::chrono::milliseconds(500));
  }
}

bool Mqtt::IsConnected() const { return impl_->connected.load() && !impl_->closedFlag.load(); }

OutboxCounters Mqtt::Counters() const {
  const auto& d = *impl_;
  OutboxCounters c;
  c.acknowledged = d.acknowledged.load();
  c.inFlight = d.inFlight.load();
  c.buffered = d.buffered.load() + static_cast<uint64_t>(std::max<int64_t>(d.intake.load(), 0));
  c.dropped = d.dropped.load();
  c.failed = d.failed.load();
  c.resent = d.resent.load();
  return c;
}

}  // namespace transport
