// The MQTT connection's rules against real brokers on loopback: two mosquittos joined by
// mosquitto's own bridge as a cluster, a broker behind a proxy that goes half-open, a password
// that stops working, a name lookup that hangs, a message larger than the limit. Then the
// transport's main cases against a second broker we did not write, RabbitMQ's MQTT plugin.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "support/brokers.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/running_loop.h"
#include "transport/mqtt.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Eventually;
using testsupport::LogCapture;

// Counts matches that may overlap, because each search resumes one character after the last hit:
// "aa" is found twice in "aaa". The log tests use it to tell a line written once from one repeated
// on every redial.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Takes the messages of either collector: those with a payload member or, failing that, those with
// a body. The test is made at compile time, so the branch naming the absent member is never
// instantiated. Copies of one text collapse into one entry, which lets the callers tell a
// redelivered message from a missing one.
template <class Messages>
std::set<std::string> Distinct(const Messages& got) {
  std::set<std::string> out;
  for (const auto& m : got) {
    if constexpr (requires { m.payload; }) {
      out.insert(m.payload);
    } else {
      out.insert(m.body);
    }
  }
  return out;
}

// Only the broker list is set, the rest keeps its defaults. The order of the list matters to the
// callers: the tests put the broker to be tried first at the front.
transport::MqttSettings Settings(std::vector<transport::BrokerAddress> hosts) {
  transport::MqttSettings s;
  s.hosts = std::move(hosts);
  return s;
}

// A port on 127.0.0.1 that refuses connections (bound, not listening) while the value lives.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0, so the kernel picks a free one at bind, and getsockname reads back which
    // it was.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Holding the socket open is what reserves the port. Once it is closed another process could
  // bind the number and accept.
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP proxy to a port on 127.0.0.1 that can go half-open: Freeze stops forwarding on the
// connections open now, in both directions, and keeps their sockets open, as a broker that hangs
// or a dead middlebox would; a connection made later is forwarded again. A frozen connection ends
// when the client closes its side. Cut ends the connections open now.
class FreezingProxy {
 public:
  explicit FreezingProxy(int upstream) : upstream_(upstream) {}
  int port() const { return server_.port(); }
  // Connections are told apart by number, not by a flag each. With one connection opened so far
  // the limit becomes 1: index 0 is below it and freezes, while index 1, the redial, is forwarded.
  // This needs indexes that count from 0 in step with opened_. A session sees the new limit on its
  // next turn.
  void Freeze() { frozenBelow_ = opened_.load(); }
  // Closes the connections open now on both sides, as a broker's restart would.
  void Cut() { cutBelow_ = opened_.load(); }

 private:
  // Carries one client connection from start to end and returns when either side closes, Cut
  // covers its index or the server stops. It closes only the upstream socket it opened itself, not
  // the client's.
  void session(int client, int index) {
    // Counted before the upstream connection is tried, so a failed attempt counts too and opened_
    // stays in step with the index.
    ++opened_;
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(upstream_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(up);
      return;
    }
    char buf[16384];
    // The limits are read again on every turn, and the polls below wait at most 50 ms, so an idle
    // session notices a Cut or a stop within about that time. Cut is tested before the freeze, so
    // it also ends a frozen connection.
    while (!server_.Stopping() && index >= cutBelow_.load()) {
      if (index < frozenBelow_.load()) {
        // Half-open: nothing read, nothing forwarded; only the client's going is noticed.
        pollfd p{client, POLLRDHUP, 0};
        // POLLIN is left out on purpose: bytes the client has sent stay unread here, and asking
        // for them would make poll return at once on every turn.
        if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      // A timeout is the normal case on a quiet connection. It leads back to the loop's condition,
      // where the limits are checked.
      if (::poll(p, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // A hang-up or an error goes on to the read as well. The read first hands over bytes still
        // queued, then returns 0 or -1, which ends the session.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        const int to = i == 0 ? up : client;
        // A write may take only part of the buffer. If 16384 bytes were read and 10000 were taken,
        // the next turn sends the remaining 6384 from offset 10000. Dropping the rest would
        // corrupt the MQTT stream.
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(up);
  }

  const int upstream_;
  // Atomic because the sessions raise it while the test's thread reads it in Freeze and Cut.
  std::atomic<int> opened_{0};
  // At 0 no index lies below the limit, so nothing is frozen until the first Freeze. The same
  // holds for cutBelow_.
  std::atomic<int> frozenBelow_{0};
  std::atomic<int> cutBelow_{0};
  // Declared last so that it is built after the counters its callback uses and destroyed before
  // them.
  testsupport::LoopbackServer server_{[this](int fd, int index) { session(fd, index); }, 8};
};

class MqttConnection : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running, so the tests can start a broker without
  // checking for it again.
  void SetUp() override {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
  }
};

// ---------------------------------------------------------------------------------------------
// A cluster of two brokers

TEST_F(MqttConnection, StartTriesTheBrokersInOrderAndFailsOnlyWhenNoneAccepts) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  // Both hold their ports at the same time, so the two numbers differ and stay refused for the
  // whole test.
  RefusingPort refusing, refusingToo;
  testsupport::RunningLoop loop;
  // The refusing address comes first, so success shows that the start went on to the second one.
  auto mqtt = transport::Mqtt::NewMqtt(
      loop.context(), Settings({{"127.0.0.1", refusing.port()}, {"127.0.0.1", (*broker)->port()}}));
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  EXPECT_TRUE((*mqtt)->IsConnected());
  (*mqtt)->Close();

  auto none = transport::Mqtt::NewMqtt(
      loop.context(),
      Settings({{"127.0.0.1", refusing.port()}, {"127.0.0.1", refusingToo.port()}}));
  ASSERT_FALSE(none.ok());
  // When every address fails the caller gets one error: the usual prefix and the system's text for
  // a refused connection.
  EXPECT_EQ(none.error().text(), "消息队列连接错误,Connection refused");
}

TEST_F(MqttConnection, StoppingTheFirstBrokerOfABridgedPairUnderLoadLosesNoPoint) {
  auto first = testsupport::Mosquitto::Start();
  ASSERT_TRUE(first.ok()) << first.error().text();
  testsupport::MosquittoOptions bridged;
  bridged.bridgeFromPort = (*first)->port();
  auto second = testsupport::Mosquitto::Start(bridged);
  ASSERT_TRUE(second.ok()) << second.error().text();
  // The subscriber sits on the second broker. Points sent to the first one reach it only over the
  // bridge, and points sent after the failover reach it directly, so it sees both halves of the
  // load.
  auto sub = testsupport::MqttCollector::Connect("127.0.0.1", (*second)->port(), "data/#");
  ASSERT_TRUE(sub.ok()) << sub.error().text();

  testsupport::RunningLoop loop;
  LogCapture log;
  auto mqtt = transport::Mqtt::NewMqtt(
      loop.context(),
      Settings({{"127.0.0.1", (*first)->port()}, {"127.0.0.1", (*second)->port()}}));
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  auto& m = **mqtt;
  // The bridge carries messages once a probe gets across.
  int probes = 0;
  // The number of probes needed is not known beforehand, and each one raises the acknowledged
  // counter. They are counted so the later check can expect the exact sum, for example 2003 after
  // three probes.
  ASSERT_TRUE(Eventually(
      [&] {
        EXPECT_TRUE(m.Publish("data/probe", "probe"));
        ++probes;
        return !(*sub)->WaitFor(1, 100ms).empty();
      },
      10s));

  // 2,000 points at about 1,000 a second; the first broker stops halfway.
  constexpr int kPoints = 2000;
  std::thread stopper;
  for (int i = 0; i < kPoints; ++i) {
    ASSERT_TRUE(m.Publish("data/u1", std::to_string(i)));
    // The stop runs on its own thread, so publishing keeps its pace while the broker goes down and
    // some messages are likely to be caught in flight.
    if (i == kPoints / 2) stopper = std::thread([&] { (*first)->Stop(); });
    std::this_thread::sleep_for(1ms);
  }
  stopper.join();
  ASSERT_TRUE(
      Eventually([&] { return m.Counters().acknowledged == uint64_t(kPoints + probes); }, 30s))
      << m.Counters().acknowledged << "\n"
      << log.Text();
  std::set<std::string> arrived;
  ASSERT_TRUE(Eventually(
      [&] {
        // Asking for 0 messages with no wait takes what has arrived so far. The set hides copies,
        // since a message handed over again after the failover may arrive twice. The probe is
        // removed so that only points are counted.
        arrived = Distinct((*sub)->WaitFor(0, 0ms));
        arrived.erase("probe");
        return arrived.size() >= size_t{kPoints};
      },
      10s));
  // pushed = acknowledged = arrived; nothing failed, dropped or lost
  EXPECT_EQ(arrived.size(), size_t{kPoints});
  EXPECT_EQ(m.Counters().failed, 0u);
  EXPECT_EQ(m.Counters().dropped, 0u);
  // Nothing may be left waiting either: together with the failed and dropped counts this accounts
  // for every message published.
  EXPECT_EQ(m.Counters().buffered + m.Counters().inFlight, 0u);
  EXPECT_TRUE(m.IsConnected());
  EXPECT_GE(CountOf(log.Text(), "消息队列连接错误,"), 1u);
  std::printf("failover: %d points, %llu handed over again\n", kPoints,
              static_cast<unsigned long long>(m.Counters().resent));
  m.Close();
}

// ---------------------------------------------------------------------------------------------
// Faults

TEST_F(MqttConnection, AHalfOpenBrokerIsFoundWithinTheAckTimeoutAndEveryPointArrives) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  FreezingProxy proxy((*broker)->port());
  // The subscriber connects to the broker itself, not through the proxy, so the freeze does not
  // touch it.
  auto sub = testsupport::MqttCollector::Connect("127.0.0.1", (*broker)->port(), "data/#");
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  testsupport::RunningLoop loop;
  LogCapture log;
  auto settings = Settings({{"127.0.0.1", proxy.port()}});
  settings.ackTimeout = 2s;
  auto mqtt = transport::Mqtt::NewMqtt(loop.context(), settings);
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  auto& m = **mqtt;

  constexpr int kPoints = 100;
  Clock::time_point frozenAt{}, lostAt{};
  for (int i = 0; i < kPoints; ++i) {
    ASSERT_TRUE(m.Publish("data/u1", std::to_string(i)));
    if (i == 20) {
      // Numbers 0 to 20 make 21 messages. With all of them acknowledged before the freeze, the
      // first message to go unanswered is one sent after it, and the measured time does not
      // include an older deadline.
      ASSERT_TRUE(Eventually([&] { return m.Counters().acknowledged == 21; }, 5s));
      proxy.Freeze();
      frozenAt = Clock::now();
    }
    // Only the first sighting is kept, with an error of about one 30 ms step. The 79 messages
    // after the freeze take about 2.4 s, so the loss normally shows within this loop; the wait
    // after it covers a slower run.
    if (i > 20 && lostAt == Clock::time_point{} && !m.IsConnected()) lostAt = Clock::now();
    std::this_thread::sleep_for(30ms);
  }
  if (lostAt == Clock::time_point{}) {
    ASSERT_TRUE(Eventually([&] { return !m.IsConnected(); }, 5s));
    lostAt = Clock::now();
  }
  // The ack deadline, and a margin for the loop and the polling here.
  EXPECT_GE(lostAt - frozenAt, 1500ms);
  // The upper limit is 2.7 s, counted from the freeze and not from the first unanswered message,
  // which goes out about 30 ms later.
  EXPECT_LT(lostAt - frozenAt, 2s + 700ms);
  ASSERT_TRUE(Eventually([&] { return m.Counters().acknowledged == kPoints; }, 20s)) << log.Text();
  ASSERT_TRUE(Eventually([&] { return Distinct((*sub)->WaitFor(0, 0ms)).size() == kPoints; }, 10s));
  EXPECT_EQ(m.Counters().failed, 0u);
  // Exactly one such line: the redial gets an index above the frozen ones, is forwarded, and must
  // not time out again.
  EXPECT_EQ(
      CountOf(log.Text(), "消息队列连接错误,no acknowledgement from the broker within 2000 ms"), 1u)
      << log.Text();
  m.Close();
}

TEST_F(MqttConnection, AWrongPasswordIsLoggedOnceWithItsCauseWhileRedialling) {
  auto broker = testsupport::Mosquitto::StartWithLogin("driver", "right-pw");
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  auto& b = **broker;
  // Rewrites the user's entry in the broker's password file. The tests restart the broker after
  // each change so that it runs with the new password.
  const auto setPassword = [&](const std::string& pw) {
    const std::string command = fmt::format("/usr/bin/mosquitto_passwd -b '{}' driver '{}'",
                                            (b.dir() / "passwords").string(), pw);
    ASSERT_EQ(std::system(command.c_str()), 0);
  };
  testsupport::RunningLoop loop;
  LogCapture log;
  auto mqtt = transport::Mqtt::NewMqtt(loop.context(), "127.0.0.1", b.port(), "driver", "right-pw");
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  auto& m = **mqtt;

  // The broker comes back with another password: every redial is refused.
  setPassword("other-pw");
  ASSERT_TRUE(b.Restart().ok());
  // Accepted although the broker refuses the login: the message is held, and its acknowledgement
  // at the end shows that it outlived the refusals.
  ASSERT_TRUE(m.Publish("data/u1", "while refused"));
  // Redials after about 0.5, 1, 2 and 4 s (mosquitto writes its log only when it ends): at least
  // three refusals.
  std::this_thread::sleep_for(5s);
  const std::string text = log.Text();
  // The two counts work together. One line with the general prefix and one with the full cause
  // mean that the single refusal logged is the one naming the cause.
  EXPECT_EQ(CountOf(text, "消息队列连接错误,Connection Refused: "), 1u) << text;
  EXPECT_EQ(CountOf(text, "消息队列连接错误,Connection Refused: not authorised."), 1u) << text;
  EXPECT_EQ(CountOf(text, "right-pw"), 0u);

  // The right password again: the next redial gets through and the message goes out.
  setPassword("right-pw");
  ASSERT_TRUE(b.Restart().ok());
  // The pause between redials has grown by now, so the wait is much longer than the first pauses.
  EXPECT_TRUE(Eventually([&] { return m.Counters().acknowledged == 1; }, 40s)) << log.Text();
  m.Close();
}

TEST_F(MqttConnection, OversizedMessageFailsAloneAndTheConnectionStays) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  auto sub = testsupport::MqttCollector::Connect("127.0.0.1", (*broker)->port(), "data/#");
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  testsupport::RunningLoop loop;
  LogCapture log;
  auto settings = Settings({{"127.0.0.1", (*broker)->port()}});
  settings.maxMessageSize = 1000;
  auto mqtt = transport::Mqtt::NewMqtt(loop.context(), settings);
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  auto& m = **mqtt;
  ASSERT_TRUE(m.Publish("data/u1", "before"));
  // One byte over the limit of 1000. Publish still returns true: the failure shows later, in the
  // failed counter and the log.
  ASSERT_TRUE(m.Publish("data/u1", std::string(1001, 'x')));
  ASSERT_TRUE(m.Publish("data/u1", "after"));
  const auto got = (*sub)->WaitFor(2, 10s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "before");
  EXPECT_EQ(got[1].payload, "after");
  ASSERT_TRUE(Eventually([&] { return m.Counters().acknowledged == 2; }, 5s));
  EXPECT_EQ(m.Counters().failed, 1u);
  // Neither neighbour was sent twice, which would point to a connection dropped and made again.
  EXPECT_EQ(m.Counters().resent, 0u);
  const std::string text = log.Text();
  EXPECT_EQ(CountOf(text,
                    "消息队列发送失败, 丢弃消息: message too large for MQTT (1001 bytes, at "
                    "most 1000)"),
            1u)
      << text;
  EXPECT_EQ(CountOf(text, "消息队列连接错误"), 0u) << text;
  m.Close();
}

// A name lookup the test holds: it answers when released.
class HeldResolver {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive the transport
  // that uses it. It only stores the callback and returns, leaving the lookup open until Release.
  transport::MqttResolver Resolver() {
    return [this](const std::string& host, int64_t,
                  std::function<void(std::string, std::vector<std::string>)> done) {
      std::lock_guard lock(mu_);
      asked_.push_back(host);
      pending_.push_back(std::move(done));
    };
  }
  size_t Asked() {
    std::lock_guard lock(mu_);
    return asked_.size();
  }
  void Release(const std::string& address) {
    std::vector<std::function<void(std::string, std::vector<std::string>)>> pending;
    {
      std::lock_guard lock(mu_);
      // The callbacks are taken out under the lock and run without it. One that led to another
      // lookup on the same thread would otherwise wait for a mutex already held here. Each runs on
      // the thread that calls Release.
      pending.swap(pending_);
    }
    for (auto& done : pending) done({}, {address});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<std::function<void(std::string, std::vector<std::string>)>> pending_;
};

// Publishes one message at a time and waits for its acknowledgement: the 99th percentile of
// `samples` round trips.
Clock::duration AckP99(transport::Mqtt& m, int samples) {
  std::vector<Clock::duration> took;
  for (int i = 0; i < samples; ++i) {
    // Read before the publish, so an acknowledgement that comes at once still counts as a change.
    // No other sender may use this transport meanwhile, or its acknowledgements would end the wait
    // early.
    const auto before = m.Counters().acknowledged;
    const auto start = Clock::now();
    EXPECT_TRUE(m.Publish("data/a", std::to_string(i)));
    // The limit turns a lost acknowledgement into a sample of about 5 s instead of a hang, which
    // then shows in the percentile if there are enough of them.
    while (m.Counters().acknowledged == before && Clock::now() - start < 5s) {
      std::this_thread::sleep_for(100us);
    }
    took.push_back(Clock::now() - start);
  }
  std::sort(took.begin(), took.end());
  // With 200 samples this is index 198, the second largest, so a single outlier does not decide
  // the result. It needs at least one sample.
  return took[took.size() * 99 / 100];
}

TEST_F(MqttConnection, AHangingNameLookupDoesNotSlowAcknowledgementsOnTheSameLoop) {
  auto broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  auto other = testsupport::Mosquitto::Start();
  ASSERT_TRUE(other.ok()) << other.error().text();
  auto sub = testsupport::MqttCollector::Connect("127.0.0.1", (*broker)->port(), "data/b");
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  // One loop thread, as a small machine runs it: a lookup on it would stop everything.
  base::EventLoop loop(1);
  loop.Start("mqtt-test");
  auto a = transport::Mqtt::NewMqtt(loop.context(), "127.0.0.1", (*broker)->port(), "", "");
  ASSERT_TRUE(a.ok()) << a.error().text();
  // A second transport whose next broker is a name.
  HeldResolver resolver;
  auto settings =
      Settings({{"127.0.0.1", (*other)->port()}, {"broker.held.test", (*broker)->port()}});
  settings.resolver = resolver.Resolver();
  auto b = transport::Mqtt::NewMqtt(loop.context(), settings);
  ASSERT_TRUE(b.ok()) << b.error().text();

  const auto before = AckP99(**a, 200);
  (*other)->Stop();
  // From here on the lookup is known to be pending, so the second measurement falls within it.
  ASSERT_TRUE(Eventually([&] { return resolver.Asked() >= 1; }, 10s));
  const auto start = Clock::now();
  ASSERT_TRUE((*b)->Publish("data/b", "waits for the lookup"));
  EXPECT_LT(Clock::now() - start, 50ms);
  const auto during = AckP99(**a, 200);
  std::printf("ack p99 before %lld us, during the lookup %lld us\n",
              static_cast<long long>(before / 1us), static_cast<long long>(during / 1us));
  // The fixed floor keeps a fast baseline from making the test fragile: 1 ms before allows 100 ms
  // during, while 80 ms before allows 160 ms.
  EXPECT_LT(during, std::max<Clock::duration>(2 * before, 100ms));

  // The answer comes: the transport connects and its message goes out.
  resolver.Release("127.0.0.1");
  ASSERT_TRUE(Eventually([&] { return (*b)->IsConnected(); }, 10s));
  // The collector listens to data/b only, so the 400 messages of the measurements on data/a do not
  // appear here.
  const auto got = (*sub)->WaitFor(1, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "waits for the lookup");
  (*b)->Close();
  (*a)->Close();
}

// ---------------------------------------------------------------------------------------------
// A second broker: RabbitMQ's MQTT plugin

class RabbitMqtt : public ::testing::Test {
 protected:
  // One broker serves the whole suite. A failure to start is kept as text and reported by SetUp in
  // each test.
  static void SetUpTestSuite() {
    if (!testsupport::RabbitInstalled()) return;
    auto r = testsupport::Rabbit::Start({.mqtt = true});
    if (!r.ok()) {
      startError_ = new std::string(r.error().text());
      return;
    }
    // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
    rabbit_ = r->release();
  }
  static void TearDownTestSuite() {
    delete rabbit_;
    rabbit_ = nullptr;
  }
  void SetUp() override {
    if (!testsupport::RabbitInstalled()) GTEST_SKIP() << "rabbitmq-server is not installed";
    ASSERT_NE(rabbit_, nullptr) << (startError_ ? *startError_ : "");
    // The plugin's listener may open a moment after the AMQP one.
    ASSERT_TRUE(Eventually(
        [&] {
          // Each try makes a full login and the connection is dropped when the lambda returns, so
          // the test's body starts with no transport of its own.
          auto probe = transport::Mqtt::NewMqtt(loop_.context(), "127.0.0.1", rabbit_->mqttPort(),
                                                "guest", "guest");
          return probe.ok();
        },
        30s));
  }
  base::Result<std::unique_ptr<transport::Mqtt>> Connect(const std::string& user = "guest",
                                                         const std::string& password = "guest") {
    return transport::Mqtt::NewMqtt(loop_.context(), "127.0.0.1", rabbit_->mqttPort(), user,
                                    password);
  }

  static testsupport::Rabbit* rabbit_;
  static std::string* startError_;
  // Not static: each test has its own fixture object and with it a fresh loop.
  testsupport::RunningLoop loop_;
};

testsupport::Rabbit* RabbitMqtt::rabbit_ = nullptr;
std::string* RabbitMqtt::startError_ = nullptr;

TEST_F(RabbitMqtt, QosOneMessagesFromManyThreadsArriveUnchanged) {
  // MQTT publishes reach "amq.topic" with '/' in the topic turned into '.'.
  auto sink =
      testsupport::AmqpCollector::Connect("127.0.0.1", rabbit_->port(), "amq.topic", "data.#");
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  auto mqtt = Connect();
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // The thread's number is captured by value, since the loop changes it while the thread runs.
    // It makes each text unique, such as "2-17".
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE((*mqtt)->Publish("data/u" + std::to_string(t), fmt::format("{}-{}", t, i)));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(Eventually(
      [&] { return (*mqtt)->Counters().acknowledged == uint64_t{kThreads * kEach}; }, 30s));
  const auto got = (*sink)->WaitFor(kThreads * kEach, 30s);
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  // 1000 messages with 1000 distinct texts: none is missing and none came twice.
  EXPECT_EQ(Distinct(got).size(), size_t{kThreads * kEach});
  EXPECT_EQ(got[0].routingKey.rfind("data.u", 0), 0u) << got[0].routingKey;
  (*mqtt)->Close();
}

TEST_F(RabbitMqtt, RefusedLoginsFailWithTheirCause) {
  struct Case {
    std::string user, password, want;
  };
  const Case cases[] = {
      {"guest", "wrong", "消息队列连接错误,Connection Refused: bad user name or password."},
      {"nobody", "guest", "消息队列连接错误,Connection Refused: bad user name or password."},
      // anonymous logins are off
      {"", "", "消息队列连接错误,Connection Refused: "},
  };
  for (const auto& c : cases) {
    auto mqtt = Connect(c.user, c.password);
    ASSERT_FALSE(mqtt.ok()) << c.user;
    // Only the beginning is compared, because the last case leaves the cause after the colon open.
    EXPECT_EQ(mqtt.error().text().rfind(c.want, 0), 0u) << mqtt.error().text();
  }
}

TEST_F(RabbitMqtt, WhatABrokenConnectionLeftUnacknowledgedArrivesAfterTheReconnection) {
  // The connections cut under load by a proxy in front of the plugin's listener.
  FreezingProxy proxy(rabbit_->mqttPort());
  // The sink reads over AMQP straight from the broker, so the cuts hit only the publishing side.
  auto sink =
      testsupport::AmqpCollector::Connect("127.0.0.1", rabbit_->port(), "amq.topic", "data.#");
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  LogCapture log;
  auto mqtt =
      transport::Mqtt::NewMqtt(loop_.context(), "127.0.0.1", proxy.port(), "guest", "guest");
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  auto& m = **mqtt;
  constexpr int kPoints = 600;
  for (int i = 0; i < kPoints; ++i) {
    ASSERT_TRUE(m.Publish("data/u1", std::to_string(i)));
    if (i == 200 || i == 400) {
      // Cut reaches only connections already opened. Without this wait the second cut could come
      // before the redial and find nothing to close, and the log would not show two losses.
      ASSERT_TRUE(Eventually([&] { return m.IsConnected(); }, 10s));
      proxy.Cut();
    }
    if (i % 10 == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(Eventually([&] { return m.Counters().acknowledged == kPoints; }, 60s))
      << m.Counters().acknowledged << "\n"
      << log.Text();
  std::set<std::string> arrived;
  ASSERT_TRUE(Eventually(
      [&] {
        // Asks for twice the points so that copies sent again do not end the wait early. Each
        // round adds to the set, and texts already there change nothing.
        arrived.merge(Distinct((*sink)->WaitFor(2 * kPoints, 500ms)));
        return arrived.size() >= size_t{kPoints};
      },
      30s))
      << [&] {
           // Runs only when the assertion fails, and lists the missing numbers for the message.
           std::string missing;
           for (int i = 0; i < kPoints; ++i) {
             if (arrived.count(std::to_string(i)) == 0) missing += std::to_string(i) + " ";
           }
           return fmt::format("{} arrived; missing: {}", arrived.size(), missing);
         }();
  EXPECT_EQ(arrived.size(), size_t{kPoints});
  EXPECT_EQ(m.Counters().failed, 0u);
  EXPECT_EQ(m.Counters().dropped, 0u);
  // One line for each of the two cuts: redials that succeed add none.
  EXPECT_EQ(CountOf(log.Text(), "消息队列连接错误,"), 2u) << log.Text();
  m.Close();
}

}  // namespace
