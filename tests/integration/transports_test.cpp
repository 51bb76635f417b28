// The message transports against real brokers on loopback: mosquitto and rabbitmq-server started
// by the test (one rabbit node per test process), plus a loopback MQTT listener that records the
// packets the client sends. Publishing returns at once: every check of what reached a broker is an
// "eventually" with a written limit.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/log.h"
#include "support/brokers.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/running_loop.h"
#include "transport/amqp.h"
#include "transport/mqtt.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Eventually;
using testsupport::LogCapture;

using Loop = testsupport::RunningLoop;

// Messages the transport still holds: waiting to be written or to be acknowledged.
uint64_t Held(const transport::Transport& t) {
  const auto c = t.Counters();
  return c.buffered + c.inFlight;
}

// Lines of `text` that contain `what`.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What an MQTT client put into its CONNECT packet.
struct ConnectPacket {
  std::string protocol;
  int level = -1;
  bool cleanSession = false;
  bool hasUser = false;
  bool hasPassword = false;
  int keepAlive = -1;
  std::string clientId;
  std::string user;
  std::string password;
};

// A PUBLISH as a broker received it.
struct ReceivedPublish {
  int connection = 0;  // 0 for the client's first connection
  int qos = -1;
  std::string topic, payload;
};

// A loopback MQTT broker for one client at a time, enough of one for the transport: records each
// CONNECT and answers CONNACK, answers PINGREQ, records every PUBLISH and acknowledges those of
// QoS 1 from connection `ackFrom` on (numbered from 0). On an earlier connection it acknowledges
// nothing and closes the connection after `closeAfter` PUBLISHes, as a broker that stops would.
class FakeBroker {
 public:
  explicit FakeBroker(int ackFrom = 0, int closeAfter = 1)
      : ackFrom_(ackFrom), closeAfter_(closeAfter) {}
  int port() const { return server_.port(); }
  // The first CONNECT; valid once NewMqtt has returned.
  ConnectPacket packet() {
    std::lock_guard lock(mu_);
    return connects_.empty() ? ConnectPacket{} : connects_.front();
  }
  int connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(connects_.size());
  }
  std::vector<ReceivedPublish> publishes() {
    std::lock_guard lock(mu_);
    return publishes_;
  }

 private:
  bool readPacket(int fd, unsigned char* head, std::string* body) {
    if (!server_.ReadFull(fd, head, 1)) return false;
    size_t remaining = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      unsigned char b;
      if (!server_.ReadFull(fd, &b, 1)) return false;
      remaining |= static_cast<size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    body->assign(remaining, '\0');
    return remaining == 0 || server_.ReadFull(fd, body->data(), remaining);
  }

  void session(int c, int connection) {
    unsigned char head;
    std::string body;
    if (!readPacket(c, &head, &body) || head != 0x10) return;
    record(body);
    const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
    (void)!::write(c, connack, sizeof connack);
    int received = 0;
    while (readPacket(c, &head, &body)) {
      const int type = head >> 4;
      if (type == 12) {  // PINGREQ
        const unsigned char pingresp[] = {0xd0, 0x00};
        (void)!::write(c, pingresp, sizeof pingresp);
      } else if (type == 14) {  // DISCONNECT
        return;
      } else if (type == 3) {
        ReceivedPublish p;
        p.connection = connection;
        p.qos = (head >> 1) & 3;
        size_t at = 0;
        const size_t topicLen =
            (static_cast<unsigned char>(body.at(0)) << 8) | static_cast<unsigned char>(body.at(1));
        p.topic = body.substr(2, topicLen);
        at = 2 + topicLen;
        std::string packetId;
        if (p.qos > 0) {
          packetId = body.substr(at, 2);
          at += 2;
        }
        p.payload = body.substr(at);
        {
          std::lock_guard lock(mu_);
          publishes_.push_back(p);
        }
        if (connection < ackFrom_) {
          if (++received >= closeAfter_) return;  // gone before acknowledging
          continue;
        }
        if (p.qos == 1) {
          const std::string puback = std::string("\x40\x02", 2) + packetId;
          (void)!::write(c, puback.data(), puback.size());
        }
      }
    }
  }

  void record(const std::string& b) {
    size_t at = 0;
    auto u16 = [&] {
      int v =
          (static_cast<unsigned char>(b.at(at)) << 8) | static_cast<unsigned char>(b.at(at + 1));
      at += 2;
      return v;
    };
    auto text = [&] {
      int n = u16();
      std::string s = b.substr(at, static_cast<size_t>(n));
      at += static_cast<size_t>(n);
      return s;
    };
    ConnectPacket p;
    p.protocol = text();
    p.level = static_cast<unsigned char>(b.at(at++));
    int flags = static_cast<unsigned char>(b.at(at++));
    p.cleanSession = flags & 0x02;
    p.hasPassword = flags & 0x40;
    p.hasUser = flags & 0x80;
    p.keepAlive = u16();
    p.clientId = text();
    if (flags & 0x04) {  // will topic and message
      text();
      text();
    }
    if (p.hasUser) p.user = text();
    if (p.hasPassword) p.password = text();
    std::lock_guard lock(mu_);
    connects_.push_back(p);
  }

  const int ackFrom_, closeAfter_;
  std::mutex mu_;  // guards what was recorded
  std::vector<ConnectPacket> connects_;
  std::vector<ReceivedPublish> publishes_;
  // last: its thread ends before what the sessions use goes away
  testsupport::LoopbackServer server_{[this](int fd, int index) { session(fd, index); }, 4};
};

// ---------------------------------------------------------------------------------------------
// MQTT

TEST(MqttTransport, ConnectSendsProtocolSessionKeepAliveAndOnlyTheGivenCredentials) {
  struct Case {
    std::string user, password;
    bool hasUser, hasPassword;
  };
  const Case cases[] = {
      {"alice", "secret", true, true},
      {"alice", "", true, false},  // empty password: user name alone
      {"", "secret", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("user '" + c.user + "' password '" + c.password + "'");
    FakeBroker server;
    Loop loop;
    auto mqtt =
        transport::Mqtt::NewMqtt(loop.context(), "127.0.0.1", server.port(), c.user, c.password);
    ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
    ConnectPacket p = server.packet();
    EXPECT_EQ(p.protocol, "MQTT");
    EXPECT_EQ(p.level, 4);
    EXPECT_TRUE(p.cleanSession);
    EXPECT_EQ(p.keepAlive, 60);
    EXPECT_EQ(p.clientId, "");
    EXPECT_EQ(p.hasUser, c.hasUser);
    EXPECT_EQ(p.hasPassword, c.hasPassword);
    EXPECT_EQ(p.user, c.hasUser ? c.user : "");
    EXPECT_EQ(p.password, c.hasPassword ? c.password : "");
    (*mqtt)->Close();
  }
}

TEST(MqttTransport, WhatABrokenConnectionLeftUnacknowledgedGoesOutAgainAfterTheReconnection) {
  Loop loop;
  FakeBroker broker(/*ackFrom=*/1);
  LogCapture log;
  auto mqtt = transport::Mqtt::NewMqtt(loop.context(), "127.0.0.1", broker.port(), "", "");
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  auto& m = **mqtt;
  // The broker takes the message and goes away without acknowledging it: it goes out again on the
  // next connection, before the newer one.
  EXPECT_TRUE(m.Publish("data/u1", "first"));
  ASSERT_TRUE(Eventually([&] { return m.Counters().acknowledged == 1; }, 20s)) << log.Text();
  EXPECT_TRUE(m.Publish("data/u1", "second"));
  ASSERT_TRUE(Eventually([&] { return m.Counters().acknowledged == 2; }, 10s)) << log.Text();

  auto got = broker.publishes();
  ASSERT_EQ(got.size(), 3u);
  const std::pair<int, std::string> expected[] = {{0, "first"}, {1, "first"}, {1, "second"}};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].connection, expected[i].first);
    EXPECT_EQ(got[i].payload, expected[i].second);
    EXPECT_EQ(got[i].topic, "data/u1");
    EXPECT_EQ(got[i].qos, 1);
  }
  EXPECT_EQ(m.Counters().resent, 1u);
  EXPECT_EQ(m.Counters().acknowledged, 2u);
  EXPECT_EQ(m.Counters().failed, 0u);
  EXPECT_EQ(m.Counters().dropped, 0u);
  EXPECT_EQ(Held(m), 0u);
  EXPECT_EQ(CountOf(log.Text(), "消息队列发送失败"), 0u) << log.Text();
  m.Close();
}

TEST(MqttTransport, EveryMessageInFlightFromManyThreadsWhenTheConnectionBreaksArrivesOnce) {
  Loop loop;
  // Eight senders, a broker that reads four publishes and goes away: the messages waiting for
  // an acknowledgement, written into the closing connection or buffered meanwhile all go out
  // on the next connection, whatever order the client fails them in.
  FakeBroker broker(/*ackFrom=*/1, /*closeAfter=*/4);
  LogCapture log;
  auto mqtt = transport::Mqtt::NewMqtt(loop.context(), "127.0.0.1", broker.port(), "", "");
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  auto& m = **mqtt;
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!m.Publish("data/u1", fmt::format("{}-{}", t, i))) ++failures;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(Eventually([&] { return m.Counters().acknowledged == kThreads * kEach; }, 30s))
      << "sent " << m.Counters().acknowledged << " failed " << m.Counters().failed << " dropped "
      << m.Counters().dropped << "\n"
      << log.Text();
  std::set<std::string> later;
  for (const auto& p : broker.publishes()) {
    if (p.connection > 0) {
      EXPECT_TRUE(later.insert(p.payload).second) << p.payload;
    }
  }
  EXPECT_EQ(later.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(m.Counters().failed, 0u);
  EXPECT_EQ(m.Counters().dropped, 0u);
  EXPECT_EQ(Held(m), 0u);
  EXPECT_GE(m.Counters().resent, 4u);
  m.Close();
}

TEST(MqttTransport, AMessageEveryConnectionLosesIsGivenUpAfterFiveAttemptsAndLogged) {
  Loop loop;
  FakeBroker broker(/*ackFrom=*/INT_MAX);
  LogCapture log;
  auto mqtt = transport::Mqtt::NewMqtt(loop.context(), "127.0.0.1", broker.port(), "", "");
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  auto& m = **mqtt;
  EXPECT_TRUE(m.Publish("data/u1", "doomed"));
  ASSERT_TRUE(Eventually([&] { return m.Counters().failed == 1; }, 60s)) << log.Text();
  EXPECT_EQ(broker.publishes().size(), 5u);
  EXPECT_EQ(m.Counters().resent, 4u);
  EXPECT_EQ(Held(m), 0u);
  EXPECT_EQ(CountOf(log.Text(), "消息队列发送失败, 丢弃消息: "), 1u) << log.Text();
  m.Close();
}

TEST(MqttTransport, PublishesArePipelinedUpToTheWindowAndCloseDiscardsTheRest) {
  Loop loop;
  // A broker that takes publishes and never acknowledges them.
  FakeBroker broker(/*ackFrom=*/INT_MAX, /*closeAfter=*/INT_MAX);
  LogCapture log;
  auto mqtt = transport::Mqtt::NewMqtt(loop.context(), "127.0.0.1", broker.port(), "", "",
                                       {.bufferSize = 100, .maxInflight = 3, .roomWait = 100ms});
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  auto& m = **mqtt;
  // Three go out, three wait: a window's worth. Each later one, published as a push worker does
  // (in a batch that may wait), waits for room until its wait runs out, and is then buffered all
  // the same.
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    {
      const transport::PublishBatch worker(transport::PublishBatch::Room::kMayWait);
      ASSERT_TRUE(m.Publish("data/u1", std::to_string(i)));
    }
    took.push_back(std::chrono::steady_clock::now() - start);
    if (i == 2) {
      ASSERT_TRUE(Eventually([&] { return m.Counters().inFlight == 3; }, 5s));
    }
  }
  for (int i = 0; i < 6; ++i) EXPECT_LT(took[i], 100ms) << i;
  for (int i = 6; i < 10; ++i) EXPECT_GE(took[i], 100ms) << i;
  ASSERT_TRUE(Eventually([&] { return broker.publishes().size() == 3; }, 5s));
  std::this_thread::sleep_for(200ms);  // no more than the window goes out
  EXPECT_EQ(broker.publishes().size(), 3u);
  EXPECT_EQ(m.Counters().inFlight, 3u);
  EXPECT_EQ(m.Counters().buffered, 7u);
  // A publisher that did not say it may wait (the event loop's handlers) never waits.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.Publish("data/u1", "loop"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  m.Close();
  EXPECT_EQ(CountOf(log.Text(), "关闭连接, 丢弃未发送的缓冲消息: 11"), 1u) << log.Text();
  EXPECT_TRUE(m.Publish("data/u1", "late").failed());
}

TEST(MqttTransport, UnreachableBrokerFailsWithTheConnectError) {
  Loop loop;
  // A bound socket that does not listen: connections to its port are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto mqtt = transport::Mqtt::NewMqtt(loop.context(), "127.0.0.1", ntohs(addr.sin_port), "", "");
  ::close(fd);
  ASSERT_FALSE(mqtt.ok());
  EXPECT_THAT(mqtt.error().text(), StartsWith("消息队列连接错误,"));
}

class MqttBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    auto broker = testsupport::Mosquitto::Start();
    ASSERT_TRUE(broker.ok()) << broker.error().text();
    broker_ = std::move(*broker);
  }
  Loop loop_;
  std::unique_ptr<testsupport::Mosquitto> broker_;
};

TEST_F(MqttBroker, MessagesFromManyThreadsArriveUnchanged) {
  auto sub = testsupport::MqttCollector::Connect(broker_->host(), broker_->port(), "#");
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  auto mqtt =
      transport::Mqtt::NewMqtt(loop_.context(), broker_->host(), broker_->port(), "driver", "");
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  EXPECT_TRUE((*mqtt)->IsConnected());

  const std::string json = R"({"uid":"u1","fields":{"a":1.5},"time":1700000000000})";
  ASSERT_TRUE((*mqtt)->Publish("data/u1", json));
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!(*mqtt)->Publish("logs/info/t" + std::to_string(t), std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);

  auto got = (*sub)->WaitFor(1 + kThreads * kEach, 10s);
  ASSERT_EQ(got.size(), 1u + kThreads * kEach);
  EXPECT_EQ(got[0].topic, "data/u1");
  EXPECT_EQ(got[0].payload, json);
  // The broker saw an MQTT 3.1.1 clean session with keep-alive 60 and the user name.
  EXPECT_THAT(broker_->Log(), HasSubstr("(p2, c1, k60, u'driver')"));
}

TEST_F(MqttBroker, TopicsWithWildcardsOrEmptyAreRefusedBeforePublishing) {
  auto mqtt = transport::Mqtt::NewMqtt(loop_.context(), broker_->host(), broker_->port(), "", "");
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  const std::string nul("data/a\0b", 8);
  for (const std::string& topic :
       {std::string(), std::string("data/+"), std::string("data/#"), std::string("#"),
        std::string("a/+/b"), nul, std::string("data/\xff"), std::string("data/\xc3"),
        std::string("data/\xed\xa0\x80"), std::string(70000, 'd')}) {
    auto err = (*mqtt)->Publish(topic, "x");
    EXPECT_TRUE(err.failed()) << topic.size();
    EXPECT_THAT(err.text(), HasSubstr("invalid MQTT topic for publish")) << topic.size();
  }
  // The connection is still usable afterwards, also for topics in other scripts.
  auto sub = testsupport::MqttCollector::Connect(broker_->host(), broker_->port(), "data/#");
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  EXPECT_TRUE((*mqtt)->Publish("data/ok", "x"));
  EXPECT_TRUE((*mqtt)->Publish("data/报警", "y"));
  EXPECT_EQ((*sub)->WaitFor(2, 10s).size(), 2u);
}

TEST_F(MqttBroker, CloseIsIdempotentAndLaterSendsFail) {
  auto mqtt = transport::Mqtt::NewMqtt(loop_.context(), broker_->host(), broker_->port(), "", "");
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  (*mqtt)->Close();
  EXPECT_FALSE((*mqtt)->IsConnected());
  (*mqtt)->Close();
  EXPECT_TRUE((*mqtt)->Publish("data/u1", "x").failed());
}

// Sends `count` numbered messages while the broker is down: each returns at once.
template <class SendFn>
void SendNumbered(int count, SendFn send) {
  for (int i = 0; i < count; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto err = send(std::to_string(i));
    ASSERT_TRUE(err) << "send " << i << ": " << err.text();
    ASSERT_LT(std::chrono::steady_clock::now() - started, 2s) << "send " << i << " waited";
  }
}

TEST(MqttOffline, WhileTheBrokerIsDownSendsAreBufferedTheOldestDroppedAndTheRestArriveInOrder) {
  Loop loop;
  if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
  auto broker = testsupport::Mosquitto::Start({.persistent = true});
  ASSERT_TRUE(broker.ok()) << broker.error().text();
  auto& b = **broker;
  // A persistent session on a broker that keeps it: what the transport flushes right after its
  // reconnection reaches the collector whether or not the collector is back first.
  auto sub = testsupport::MqttCollector::Connect(b.host(), b.port(), "data/#", "offline-sink");
  ASSERT_TRUE(sub.ok()) << sub.error().text();
  LogCapture log;
  auto mqtt =
      transport::Mqtt::NewMqtt(loop.context(), b.host(), b.port(), "", "", {.bufferSize = 5});
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  auto& m = **mqtt;
  ASSERT_TRUE(m.Publish("data/u1", "before"));
  ASSERT_EQ((*sub)->WaitFor(1, 5s).size(), 1u);

  b.Stop();
  ASSERT_TRUE(Eventually([&] { return !m.IsConnected(); }, 5s));
  // The loss, and the failed redials once per cause.
  EXPECT_TRUE(Eventually([&] { return CountOf(log.Text(), "消息队列连接错误,") >= 1; }, 5s));
  SendNumbered(20, [&](const std::string& text) { return m.Publish("data/u1", text); });
  // The loop takes them over from the publisher.
  EXPECT_TRUE(Eventually([&] { return m.Counters().buffered == 5; }, 5s)) << m.Counters().buffered;
  EXPECT_EQ(m.Counters().dropped, 15u);
  // The first drop is logged at once, the following ones wait for the next line.
  EXPECT_TRUE(Eventually(
      [&] { return CountOf(log.Text(), "消息缓冲已满, 丢弃最早的消息, 累计丢弃: 1\"") == 1; }, 5s))
      << log.Text();
  EXPECT_EQ(CountOf(log.Text(), "消息缓冲已满"), 1u) << log.Text();

  ASSERT_TRUE(b.Restart());
  ASSERT_TRUE(Eventually([&] { return m.IsConnected() && Held(m) == 0; }, 20s));
  // Distinct payloads in order of arrival: the collector's session may be sent a message again
  // that the broker had delivered but not seen acknowledged when it stopped.
  auto distinct = [&] {
    std::vector<std::string> payloads;
    for (const auto& msg : (*sub)->WaitFor(0, 0s)) {
      if (std::find(payloads.begin(), payloads.end(), msg.payload) == payloads.end()) {
        payloads.push_back(msg.payload);
      }
    }
    return payloads;
  };
  Eventually([&] { return distinct().size() >= 6; }, 20s);
  EXPECT_THAT(distinct(), ::testing::ElementsAre("before", "15", "16", "17", "18", "19"));
  EXPECT_EQ(m.Counters().acknowledged, 6u);
  EXPECT_EQ(m.Counters().dropped, 15u);
  // The reconnection logs the total the throttling held back.
  EXPECT_TRUE(Eventually(
      [&] { return CountOf(log.Text(), "消息缓冲已满, 丢弃最早的消息, 累计丢弃: 15") == 1; }, 5s))
      << log.Text();
  // Connected again: straight out.
  EXPECT_TRUE(m.Publish("data/u1", "after"));
  Eventually([&] { return distinct().size() >= 7; }, 10s);
  EXPECT_EQ(distinct().size(), 7u);
}

TEST_F(MqttBroker, CloseWhileDownLogsHowManyBufferedMessagesItDiscards) {
  auto mqtt = transport::Mqtt::NewMqtt(loop_.context(), broker_->host(), broker_->port(), "", "");
  ASSERT_TRUE(mqtt.ok()) << mqtt.error().text();
  broker_->Stop();
  ASSERT_TRUE(Eventually([&] { return !(*mqtt)->IsConnected(); }, 5s));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*mqtt)->Publish("data/u1", std::to_string(i)));
  LogCapture log;
  (*mqtt)->Close();
  EXPECT_EQ(CountOf(log.Text(), "关闭连接, 丢弃未发送的缓冲消息: 3"), 1u) << log.Text();
  EXPECT_EQ((*mqtt)->Counters().dropped, 0u);
}

// ---------------------------------------------------------------------------------------------
// AMQP

class AmqpBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::RabbitInstalled()) GTEST_SKIP() << "rabbitmq-server is not installed";
    std::string error;
    rabbit_ = testsupport::SharedRabbit(&error);
    ASSERT_NE(rabbit_, nullptr) << error;
  }
  base::Result<std::unique_ptr<transport::Amqp>> Connect(const std::string& password = "guest") {
    return transport::Amqp::NewAmqp(rabbit_->host(), rabbit_->port(), "guest", password, "/");
  }
  testsupport::Rabbit* rabbit_ = nullptr;
};

TEST_F(AmqpBroker, ThousandsOfSendsArriveInOrderAsTransientText) {
  auto sink = testsupport::AmqpCollector::Connect(rabbit_->host(), rabbit_->port(), "data", "#");
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  auto amqp = Connect();
  ASSERT_TRUE(amqp.ok()) << amqp.error().text();

  constexpr int kSends = 3000;
  for (int i = 0; i < kSends; ++i) {
    auto err = (*amqp)->Publish("data", "data.u" + std::to_string(i % 3), std::to_string(i));
    ASSERT_TRUE(err) << "send " << i << ": " << err.text();
  }
  auto got = (*sink)->WaitFor(kSends, 30s);
  ASSERT_EQ(got.size(), static_cast<size_t>(kSends));
  for (int i = 0; i < kSends; ++i) {
    ASSERT_EQ(got[i].body, std::to_string(i));
    ASSERT_EQ(got[i].routingKey, "data.u" + std::to_string(i % 3));
  }
  EXPECT_TRUE(Eventually([&] { return (*amqp)->Counters().acknowledged == kSends; }, 10s));
  EXPECT_EQ(got[0].exchange, "data");
  EXPECT_EQ(got[0].contentType, "text/plain");
  EXPECT_EQ(got[0].deliveryMode, 1);
}

TEST_F(AmqpBroker, AMessageForAMissingExchangeFailsAloneAndTheOthersArrive) {
  auto sink = testsupport::AmqpCollector::Connect(rabbit_->host(), rabbit_->port(), "data", "#");
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  LogCapture log;
  auto amqp = Connect();
  ASSERT_TRUE(amqp.ok()) << amqp.error().text();
  auto& a = **amqp;

  // Back to back: the refused ones close the channel under the others.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(a.Publish("no-such-exchange", "data.u1", "lost"));
    ASSERT_TRUE(a.Publish("data", "data.u1", "after " + std::to_string(round)));
  }
  ASSERT_TRUE(Eventually([&] { return a.Counters().failed == 3 && Held(a) == 0; }, 20s))
      << log.Text();
  auto got = (*sink)->WaitFor(3, 10s);
  std::vector<std::string> bodies;
  for (const auto& msg : got) bodies.push_back(msg.body);
  EXPECT_THAT(bodies, ::testing::ElementsAre("after 0", "after 1", "after 2"));
  EXPECT_EQ(a.Counters().acknowledged, 3u);
  EXPECT_TRUE(a.IsConnected());
  const std::string text = log.Text();
  EXPECT_EQ(CountOf(text, "Amqp发送缓冲消息错误,"), 3u) << text;
  EXPECT_THAT(text, HasSubstr("NOT_FOUND"));
  EXPECT_EQ(CountOf(text, "Amqp连接断开"), 0u) << text;
}

TEST_F(AmqpBroker, LoginFailureNamesNeitherPasswordNorAddress) {
  LogCapture log;
  const std::string password = "Sup3r-secret-pw";
  auto amqp = Connect(password);
  ASSERT_FALSE(amqp.ok());
  EXPECT_THAT(amqp.error().text(), StartsWith("创建Amqp连接错误,"));
  EXPECT_THAT(amqp.error().text(), Not(HasSubstr(password)));
  EXPECT_THAT(amqp.error().text(), Not(HasSubstr("amqp://")));
  EXPECT_THAT(log.Text(), Not(HasSubstr(password)));

  // Nothing listening at all.
  auto refused = transport::Amqp::NewAmqp("127.0.0.1", 1, "guest", password, "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(), StartsWith("创建Amqp连接错误,"));
  EXPECT_THAT(refused.error().text(), Not(HasSubstr(password)));
}

TEST_F(AmqpBroker, CloseTwiceLogsNothingTheSecondTime) {
  auto amqp = Connect();
  ASSERT_TRUE(amqp.ok()) << amqp.error().text();
  LogCapture log;
  (*amqp)->Close();
  EXPECT_FALSE((*amqp)->IsConnected());
  std::string afterFirst = log.Text();
  (*amqp)->Close();
  EXPECT_EQ(log.Text(), afterFirst);
  EXPECT_THAT(afterFirst, Not(HasSubstr("关闭Amqp连接错误")));
  auto err = (*amqp)->Publish("data", "data.u1", "x");
  EXPECT_THAT(err.text(), StartsWith("打开Channel错误,"));
}

TEST_F(AmqpBroker, WhileTheBrokerIsDownSendsAreQueuedTheOldestDroppedAndTheRestArriveInOrder) {
  // A durable exchange and queue of their own survive the restart: the collector receives what
  // the transport drains whether or not it is back first.
  ASSERT_TRUE(rabbit_->DeclareExchange("offline", "topic", /*durable=*/true));
  auto sink = testsupport::AmqpCollector::Connect(rabbit_->host(), rabbit_->port(), "offline", "#",
                                                  "offline-sink");
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  auto amqp = transport::Amqp::NewAmqp(rabbit_->host(), rabbit_->port(), "guest", "guest", "/",
                                       {.bufferSize = 5});
  ASSERT_TRUE(amqp.ok()) << amqp.error().text();
  auto& a = **amqp;
  ASSERT_TRUE(a.Publish("offline", "data.u1", "before"));
  ASSERT_EQ((*sink)->WaitFor(1, 10s).size(), 1u);
  LogCapture log;

  rabbit_->Stop();
  ASSERT_TRUE(Eventually([&] { return !a.IsConnected(); }, 5s));
  SendNumbered(20, [&](const std::string& text) { return a.Publish("offline", "data.u1", text); });
  EXPECT_EQ(a.Counters().buffered, 5u);
  EXPECT_EQ(a.Counters().dropped, 15u);
  EXPECT_EQ(CountOf(log.Text(), "消息缓冲已满, 丢弃最早的消息, 累计丢弃: 1\""), 1u) << log.Text();
  EXPECT_EQ(CountOf(log.Text(), "消息缓冲已满"), 1u) << log.Text();

  auto restarted = rabbit_->Restart();
  ASSERT_TRUE(restarted) << restarted.text();
  ASSERT_TRUE(Eventually([&] { return a.IsConnected() && Held(a) == 0; }, 90s));
  // Connected and the buffer drained: this one goes straight out, behind the others.
  ASSERT_TRUE(a.Publish("offline", "data.u1", "after"));
  auto got = (*sink)->WaitFor(7, 30s);
  std::vector<std::string> bodies;
  for (const auto& msg : got) bodies.push_back(msg.body);
  EXPECT_THAT(bodies, ::testing::ElementsAre("before", "15", "16", "17", "18", "19", "after"));
  EXPECT_EQ(a.Counters().acknowledged, 7u);
  EXPECT_EQ(a.Counters().dropped, 15u);

  std::string text = log.Text();
  EXPECT_EQ(CountOf(text, "Amqp连接断开,"), 1u) << text;
  EXPECT_EQ(CountOf(text, "Amqp连接已恢复"), 1u) << text;
  EXPECT_EQ(CountOf(text, "消息缓冲已满, 丢弃最早的消息, 累计丢弃: 15"), 1u) << text;
}

}  // namespace
