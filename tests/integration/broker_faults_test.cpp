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
namespace bj = boost::json;

constexpr auto kLoad = 30s;        // pushing time
constexpr auto kBeforeStop = 10s;  // into the load when the broker stops
constexpr auto kOutage = 10s;      // the broker away
constexpr int kPushRate = 200;     // alarms per second, over all senders
constexpr int kSenders = 4;        // concurrent pushers

constexpr int64_t kFirstValue = testsupport::kFirstAlarmNumber;

class BrokerFaults : public testsupport::LoadRigTest {
 protected:
  void SetUp() override {
    // Sessions (and in rabbit mode a durable queue) survive the restart, so the collector's
    // subscription is in place when the driver flushes its buffer, whichever of the two
    // reconnects first.
    StartRig({.name = "faults"});
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = rig_->StartDriver();
    ASSERT_TRUE(started) << started.text();
    driver_ = rig_->driver.get();
    zavoUrl_ = rig_->zavoUrl;
  }

  testsupport::LoadRig::Arrivals Arrived() { return rig_->Arrived(); }
  void StopBroker() { rig_->StopBroker(); }
  base::Error StartBrokerAgain() { return rig_->RestartBroker(); }
  size_t DriverLines(const std::string &what) { return rig_->DriverLines(what); }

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

  ChildProcess *driver_ = nullptr;
  std::string zavoUrl_;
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
  std::atomic<uint64_t> pushed{0}, refused{0};
  testsupport::SteadyPushes pushes(
      fmt::format("http://127.0.0.1:{}/zavo/alarm", pushPort_), kPushRate, kSenders,
      [&](int64_t, bool ok) { (ok ? pushed : refused)++; }, kLoad);
  const auto loadStart = pushes.start();
  std::this_thread::sleep_until(loadStart + kBeforeStop);
  StopBroker();
  const auto stoppedAt = Clock::now();
  std::this_thread::sleep_until(stoppedAt + kOutage);
  auto restarted = StartBrokerAgain();
  pushes.Wait();
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
  ASSERT_TRUE(restarted) << restarted.text();

  // Everything the driver took reaches the collector once the broker is back.
  const uint64_t total = pushed.load();
  Eventually([&] { return Arrived().alarms.size() >= total; }, 90s);
  auto arrived = Arrived();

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
    for (int64_t v = kFirstValue; v < pushes.next(); ++v) {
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
                         [](const auto &testInfo) { return testInfo.param; });

}  // namespace
