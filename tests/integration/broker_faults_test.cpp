// Broker faults under load: the built binary beside both simulators and real
// brokers, a steady stream of alarm pushes, and the broker that carries the
// points stopped for 10 s in the middle and started again on the same port. The
// process keeps running, reconnects by itself, and every point published while
// the broker was away arrives after its return: nothing is dropped by the
// buffer bound and nothing is unaccounted for. Prints the figures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/alarm_load.h"
#include "support/brokers.h"
#include "support/harness.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Call;
using testsupport::ChildProcess;
using testsupport::Eventually;
using testsupport::Spawn;
namespace bj = boost::json;

constexpr auto kLoad = 30s;               // pushing time
constexpr auto kBeforeStop = 10s;         // into the load when the broker stops
constexpr auto kOutage = 10s;             // the broker away
constexpr int kPushRate = 200;            // alarms per second, over all senders
constexpr int kSenders = 4;               // concurrent pushers

using testsupport::AlarmNumber;
constexpr int64_t kFirstValue = testsupport::kFirstAlarmNumber;

// The points that reached the collector: how many messages, how many distinct
// alarms.
struct Arrivals {
  size_t messages = 0;
  std::set<int64_t> alarms;
};

class BrokerFaults : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    rabbitMode_ = GetParam() == "rabbit";
    if (rabbitMode_ && !testsupport::RabbitInstalled()) {
      GTEST_SKIP() << "rabbitmq-server is not installed";
    }
    // Sessions survive the restart, so the collector's subscription is in place
    // when the driver flushes its buffer, whichever of the two reconnects
    // first.
    auto mq = testsupport::Mosquitto::Start({.persistent = true});
    ASSERT_TRUE(mq.ok()) << mq.error().text();
    mosquitto_ = std::move(mq.value());
    if (rabbitMode_) {
      // "data" durable, and below a durable queue bound to it: both outlive the
      // restart.
      auto r = testsupport::Rabbit::Start({.durableData = true});
      ASSERT_TRUE(r.ok()) << r.error().text();
      rabbit_ = std::move(r.value());
    }

    auto zavo =
        testsupport::StartSim("zavo-sim", {"--hosts", "1", "--channels", "1", "--seed", "7"});
    ASSERT_TRUE(zavo.ok()) << zavo.error().text();
    zavo_ = std::move(zavo->process);
    zavoUrl_ = zavo->url;

    dir_ = testsupport::MakeTempDir("zavo-faults");
    pushPort_ = testsupport::FreePort();
    std::ofstream(dir_ / "model.json") << testsupport::SingleAssetModel(pushPort_, zavo->port);
    auto platform = testsupport::StartSim(
        "platform-sim", {"--config", (dir_ / "model.json").string(), "--auto-start"});
    ASSERT_TRUE(platform.ok()) << platform.error().text();
    platform_ = std::move(platform->process);

    if (rabbitMode_) {
      auto c = testsupport::AmqpCollector::Connect("127.0.0.1", rabbit_->port(), "data", "data.#",
                                                   "faults-sink");
      ASSERT_TRUE(c.ok()) << c.error().text();
      // The consumer reads only inside WaitFor: a thread of its own keeps it
      // reading, so that nothing waits on the broker when it stops.
      amqpSink_ = std::move(c.value());
      amqpReader_ = std::thread([this] {
        while (!stopReading_) {
          auto got = amqpSink_->WaitFor(SIZE_MAX, 200ms);
          std::lock_guard lock(mu_);
          amqpBodies_.clear();
          for (auto &m : got) amqpBodies_.push_back(std::move(m.body));
        }
      });
    } else {
      auto c = testsupport::MqttCollector::Connect("127.0.0.1", mosquitto_->port(), "data/#",
                                                   "faults-sink");
      ASSERT_TRUE(c.ok()) << c.error().text();
      mqttSink_ = std::move(c.value());
    }

    testsupport::DriverDirSettings s;
    s.platformPort = platform->port;
    s.sendMethod = rabbitMode_ ? "rabbit" : "";
    s.mqttPort = mosquitto_->port();
    s.rabbitPort = rabbitMode_ ? rabbit_->port() : 0;
    s.pushPort = pushPort_;
    ASSERT_TRUE(testsupport::WriteDriverDir(dir_ / "driver", s));
    std::string err;
    driver_ = Spawn({testsupport::BinaryPath()}, &err, testsupport::DriverEnv(), dir_ / "driver");
    ASSERT_NE(driver_, nullptr) << err;
  }

  void TearDown() override {
    driver_.reset();
    platform_.reset();
    zavo_.reset();
    stopReading_ = true;
    if (amqpReader_.joinable()) amqpReader_.join();
    amqpSink_.reset();
    mqttSink_.reset();
    mosquitto_.reset();
    rabbit_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  Arrivals Arrived() {
    Arrivals a;
    auto count = [&](const std::string &payload) {
      if (auto n = AlarmNumber(payload)) {
        ++a.messages;
        a.alarms.insert(*n);
      }
    };
    if (rabbitMode_) {
      std::lock_guard lock(mu_);
      for (const auto &b : amqpBodies_) count(b);
    } else {
      for (const auto &m : mqttSink_->WaitFor(0, 0ms)) count(m.payload);
    }
    return a;
  }

  void StopBroker() {
    if (rabbitMode_) {
      rabbit_->Stop();
    } else {
      mosquitto_->Stop();
    }
  }
  base::Error StartBrokerAgain() {
    return rabbitMode_ ? rabbit_->Restart() : mosquitto_->Restart();
  }

  // Lines of the driver's output that contain `what`.
  size_t DriverLines(const std::string &what) {
    size_t n = 0;
    for (const auto &line : driver_->Lines()) n += line.find(what) != std::string::npos;
    return n;
  }

  // The largest running total of the driver's buffer-drop lines (0 when there
  // are none).
  uint64_t DroppedByDriver() {
    uint64_t most = 0;
    const std::string marker = "累计丢弃: ";
    for (const auto &line : driver_->Lines()) {
      auto at = line.find(marker);
      if (at != std::string::npos) {
        most =
            std::max<uint64_t>(most, std::strtoull(line.c_str() + at + marker.size(), nullptr, 10));
      }
    }
    return most;
  }

  bool rabbitMode_ = false;
  std::unique_ptr<testsupport::Mosquitto> mosquitto_;
  std::unique_ptr<testsupport::Rabbit> rabbit_;
  std::unique_ptr<ChildProcess> zavo_, platform_, driver_;
  std::unique_ptr<testsupport::MqttCollector> mqttSink_;
  std::unique_ptr<testsupport::AmqpCollector> amqpSink_;
  std::thread amqpReader_;
  std::atomic<bool> stopReading_{false};
  std::mutex mu_;  // guards amqpBodies_
  std::vector<std::string> amqpBodies_;
  std::filesystem::path dir_;
  std::string zavoUrl_;
  int pushPort_ = 0;
};

TEST_P(BrokerFaults, BrokerStoppedDuringSteadyPushesLosesNoPoint) {
  // Started: the platform's "start" made the driver register its push endpoint.
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Call("GET", zavoUrl_ + "/sim/registrations");
        return r.ok() && r->body.find(std::to_string(pushPort_)) != std::string::npos;
      },
      60s))
      << driver_->Output();
  // Registered is not yet started: the start sequence learns the devices and channels after the
  // registration, and only then does an alarm find its asset. Ready says the sequence is done.
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Call("GET", fmt::format("http://127.0.0.1:{}/readyz", pushPort_));
        return r.ok() && r->status == 200;
      },
      60s))
      << driver_->Output();

  // Steady load: every sender pushes its share of alarms, each with a number of
  // its own.
  const std::string url = fmt::format("http://127.0.0.1:{}/zavo/alarm", pushPort_);
  std::atomic<int64_t> next{kFirstValue};
  std::atomic<uint64_t> pushed{0}, refused{0};
  std::atomic<bool> stopPushing{false};
  const auto every = std::chrono::microseconds(1000000 * kSenders / kPushRate);
  const auto loadStart = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      auto due = loadStart + every * t / kSenders;
      while (!stopPushing && Clock::now() - loadStart < kLoad) {
        std::this_thread::sleep_until(due);
        due += every;
        auto r = Call("POST", url, testsupport::NumberedAlarm(next++));
        (r.ok() && r->status == 200 ? pushed : refused)++;
      }
    });
  }

  std::this_thread::sleep_until(loadStart + kBeforeStop);
  StopBroker();
  const auto stoppedAt = Clock::now();
  std::this_thread::sleep_until(stoppedAt + kOutage);
  auto restarted = StartBrokerAgain();
  for (auto &s : senders) s.join();
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
  ASSERT_FALSE(restarted) << restarted.text();

  // Everything the driver took reaches the collector once the broker is back.
  const uint64_t total = pushed.load();
  Eventually([&] { return Arrived().alarms.size() >= total; }, 90s);
  Arrivals arrived = Arrived();

  const uint64_t published = DriverLines("报警推送写数据成功");
  const uint64_t sendFailed = DriverLines("写数据, ");
  const uint64_t dropped = DroppedByDriver();
  const int64_t unaccounted = static_cast<int64_t>(total) -
                              static_cast<int64_t>(arrived.alarms.size()) -
                              static_cast<int64_t>(dropped);
  std::printf(
      "[broker faults] transport=%s load=%.1fs rate=%.0f/s outage=%llds "
      "pushed=%llu refused=%llu "
      "published=%llu send-failed=%llu arrived=%zu duplicates=%zu dropped=%llu "
      "unaccounted=%lld\n",
      GetParam().c_str(), loadSeconds, total / loadSeconds,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kOutage).count()),
      static_cast<unsigned long long>(total), static_cast<unsigned long long>(refused.load()),
      static_cast<unsigned long long>(published), static_cast<unsigned long long>(sendFailed),
      arrived.alarms.size(), arrived.messages - arrived.alarms.size(),
      static_cast<unsigned long long>(dropped), static_cast<long long>(unaccounted));
  std::fflush(stdout);

  EXPECT_TRUE(driver_->Running()) << driver_->Output();
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_EQ(sendFailed, 0u);
  EXPECT_EQ(dropped, 0u);
  EXPECT_GE(unaccounted, 0);
  EXPECT_EQ(published, total);
  EXPECT_EQ(unaccounted, 0);
  if (unaccounted != 0 || published != total) {
    // Which alarms went missing, and every line the driver wrote about them.
    for (int64_t v = kFirstValue; v < next.load(); ++v) {
      if (arrived.alarms.count(v) != 0) continue;
      std::printf("missing alarm %lld\n", static_cast<long long>(v));
      for (const auto &line : driver_->Lines()) {
        if (line.find(std::to_string(v)) != std::string::npos) std::printf("  %s\n", line.c_str());
      }
    }
    for (const auto &line : driver_->Lines()) {
      if (line.find("未加入平台") != std::string::npos) std::printf("  %s\n", line.c_str());
    }
  }
  // The loss was seen and the connection came back without a restart of the
  // process.
  if (rabbitMode_) {
    EXPECT_GE(DriverLines("Amqp连接断开,"), 1u);
    EXPECT_GE(DriverLines("Amqp连接已恢复"), 1u);
  } else {
    EXPECT_GE(DriverLines("消息队列连接错误,"), 1u);
  }

  driver_->Signal(SIGTERM);
  auto status = driver_->Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, BrokerFaults, ::testing::Values("mqtt", "rabbit"),
                         [](const auto &info) { return info.param; });

}  // namespace
