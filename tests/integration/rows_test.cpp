// Worksheet rows with the built binary and the simulators: a slow platform holds back rows, never
// the points of later alarms; rows that surely never reached the platform (503) are written once
// it is back, exactly once; rows pending when the process is killed are written after a restart
// from the push journal. Prints the figures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_rig.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::DriverRig;
using testsupport::Eventually;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One alarm of host-01's channel 1 (a point on asset01 and a row in "alarm_log"); `time` tells
// its row apart.
std::string AlarmBody(const std::string& time) {
  return R"({"alarms":[{"devname":"host-01","chnname":"chn-1","alarmtime":")" + time +
         R"(","alarmmaintype":1001,"alarmsubtype":1011,"alarmstate":1}]})";
}

class Rows : public ::testing::Test {
 protected:
  void StartRig(std::vector<std::string> env, DriverRig::Options options = {}) {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    auto rig = DriverRig::Start(std::move(options));
    ASSERT_TRUE(rig.ok()) << rig.error().text();
    rig_ = std::move(rig.value());
    env_ = std::move(env);
    ASSERT_NO_FATAL_FAILURE(StartDriver());
  }

  void StartDriver() {
    auto err = rig_->StartDriver(env_);
    ASSERT_TRUE(err) << err.text() << "\n" << rig_->Diagnostics();
    ASSERT_TRUE(Eventually(
        [&] { return rig_->Registrations().find("/zavo/alarm") != std::string::npos; }, 30s))
        << rig_->Diagnostics();
  }

  bool Push(const std::string& time) {
    net::http::Request req;
    req.method = "POST";
    req.url = rig_->pushUrl + "/alarm";
    req.body = AlarmBody(time);
    req.timeout = 5s;
    auto r = net::http::Do(req);
    return r.ok() && r->status == 200;
  }

  size_t PushedPoints() {
    size_t n = 0;
    for (const auto& m : rig_->Points()) {
      n += m.payload.find(R"("fields":{"chn1_bj":10})") != std::string::npos;
    }
    return n;
  }

  // How many times each row "time" reached the platform's "alarm_log".
  std::map<std::string, int> RowTimes() {
    std::map<std::string, int> out;
    auto r = Call("GET", rig_->platformUrl + "/sim/rows?table=alarm_log");
    if (!r.ok() || r->status != 200) return out;
    const std::string key = R"("time":")";
    for (size_t at = 0; (at = r->body.find(key, at)) != std::string::npos;) {
      at += key.size();
      const size_t end = r->body.find('"', at);
      if (end == std::string::npos) break;
      ++out[r->body.substr(at, end - at)];
    }
    return out;
  }
  size_t RowCount() {
    size_t n = 0;
    for (const auto& [time, count] : RowTimes()) n += static_cast<size_t>(count);
    return n;
  }

  void Fault(const std::string& query) {
    auto r = Call("POST", rig_->platformUrl + "/sim/fault?path=/core/ext/&" + query);
    ASSERT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().text());
  }
  void ClearFaults() { ASSERT_TRUE(Call("DELETE", rig_->platformUrl + "/sim/fault").ok()); }

  // A counter of the driver's /metrics (0 when absent).
  double Metric(std::string_view name) {
    auto r = Call("GET", rig_->pushUrl.substr(0, rig_->pushUrl.rfind("/zavo")) + "/metrics");
    if (!r.ok()) return 0;
    const std::string key = "\n" + std::string(name) + " ";
    const size_t at = r->body.find(key);
    return at == std::string::npos ? 0 : std::stod(r->body.substr(at + key.size()));
  }

  // TCP connections a simulator has accepted so far (this query's own included).
  static long Accepted(const std::string& simUrl) {
    auto r = Call("GET", simUrl + "/sim/connections-accepted");
    if (!r.ok() || r->status != 200) return -1;
    const size_t at = r->body.find(':');
    return at == std::string::npos ? -1 : std::stol(r->body.substr(at + 1));
  }

  size_t DriverLines(std::string_view what) {
    size_t n = 0;
    for (const auto& line : rig_->driver().Lines()) n += line.find(what) != std::string::npos;
    return n;
  }

  std::vector<std::string> env_;
  std::unique_ptr<DriverRig> rig_;
};

TEST_F(Rows, PointsOfLaterAlarmsDoNotWaitForSlowRows) {
  ASSERT_NO_FATAL_FAILURE(StartRig({"WORKSHEET.CONCURRENCY=32"}));
  ASSERT_NO_FATAL_FAILURE(Fault("delayMs=1000"));
  constexpr int kAlarms = 200;
  std::vector<double> latencyMs;
  size_t points = PushedPoints();
  for (int i = 0; i < kAlarms; ++i) {
    const auto t0 = Clock::now();
    ASSERT_TRUE(Push(fmt::format("slow-{}", i))) << rig_->Diagnostics();
    // each alarm's point arrives while the rows before it still wait for the platform
    ASSERT_TRUE(Eventually([&] { return PushedPoints() > points; }, 5s, 1ms))
        << "alarm " << i << "\n"
        << rig_->Diagnostics();
    latencyMs.push_back(Ms(Clock::now() - t0));
    ++points;
  }
  const size_t rowsMeanwhile = RowCount();
  std::sort(latencyMs.begin(), latencyMs.end());
  EXPECT_LT(latencyMs.back(), 1000.0);
  EXPECT_LT(rowsMeanwhile, static_cast<size_t>(kAlarms));

  // then every row arrives, once
  EXPECT_TRUE(Eventually([&] { return RowCount() >= kAlarms; }, 60s)) << RowCount() << " rows\n"
                                                                      << rig_->Diagnostics();
  std::this_thread::sleep_for(500ms);
  const auto times = RowTimes();
  EXPECT_EQ(times.size(), static_cast<size_t>(kAlarms));
  for (const auto& [time, count] : times) EXPECT_EQ(count, 1) << time;
  std::printf(
      "figure: rows answered in 1 s: %d alarms, push to point median %.1f ms, p99 %.1f ms, max "
      "%.1f ms; %zu rows written meanwhile, then all\n",
      kAlarms, latencyMs[latencyMs.size() / 2], latencyMs[latencyMs.size() * 99 / 100],
      latencyMs.back(), rowsMeanwhile);
}

TEST_F(Rows, RowsRefusedWith503AreWrittenOnceThePlatformIsBackExactlyOnce) {
  ASSERT_NO_FATAL_FAILURE(StartRig({}));
  ASSERT_NO_FATAL_FAILURE(Fault("status=503"));
  constexpr int kAlarms = 10;
  for (int i = 0; i < kAlarms; ++i) ASSERT_TRUE(Push(fmt::format("outage-{}", i)));
  ASSERT_TRUE(Eventually([&] { return PushedPoints() == kAlarms; }, 10s)) << rig_->Diagnostics();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(RowCount(), 0u);
  ASSERT_NO_FATAL_FAILURE(ClearFaults());

  EXPECT_TRUE(Eventually([&] { return RowCount() >= kAlarms; }, 30s)) << RowCount() << " rows\n"
                                                                      << rig_->Diagnostics();
  std::this_thread::sleep_for(1s);
  const auto times = RowTimes();
  EXPECT_EQ(times.size(), static_cast<size_t>(kAlarms));
  for (const auto& [time, count] : times) EXPECT_EQ(count, 1) << time;
  // each row was tried again at least once (the retry lines are at debug level)
  EXPECT_GE(Metric("zavo_worksheet_rows_retried_total"), kAlarms);
  EXPECT_EQ(DriverLines("报警推送写入工作表成功"), static_cast<size_t>(kAlarms));
  size_t failed = 0;  // no row was given up
  for (const auto& line : rig_->driver().Lines()) {
    failed += line.find("level=error") != std::string::npos &&
              line.find("simulated fault") != std::string::npos;
  }
  EXPECT_EQ(failed, 0u) << rig_->Diagnostics();
}

TEST_F(Rows, RowsPendingWhenTheProcessIsKilledAreWrittenAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(StartRig({"JOURNAL.PATH=journal.db"}));
  ASSERT_NO_FATAL_FAILURE(Fault("status=503"));
  constexpr int kAlarms = 10;
  for (int i = 0; i < kAlarms; ++i) ASSERT_TRUE(Push(fmt::format("killed-{}", i)));
  ASSERT_TRUE(Eventually([&] { return PushedPoints() == kAlarms; }, 10s)) << rig_->Diagnostics();
  std::this_thread::sleep_for(1s);  // the rows are being tried again
  rig_->driver().Signal(SIGKILL);
  ASSERT_TRUE(rig_->driver().Wait(10s).has_value());
  EXPECT_EQ(RowCount(), 0u);

  ASSERT_NO_FATAL_FAILURE(ClearFaults());
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  EXPECT_TRUE(Eventually([&] { return RowTimes().size() == kAlarms; }, 30s))
      << RowCount() << " rows\n"
      << rig_->Diagnostics();
  EXPECT_EQ(DriverLines("重新处理推送日志中的推送"), 1u) << rig_->Diagnostics();
}

TEST_F(Rows, PollingAThousandChannelsAndAHundredRowsUseAHandfulOfConnections) {
  DriverRig::Options options;
  options.hosts = 100;
  options.channels = 10;  // 1,000 channels, polled every 2 s
  ASSERT_NO_FATAL_FAILURE(StartRig({}, options));
  // A polling run has started; the start sequence's connections are behind us.
  ASSERT_TRUE(Eventually([&] { return Metric("zavo_channels_polled_total") >= 1000; }, 60s))
      << rig_->Diagnostics();
  const double polled0 = Metric("zavo_channels_polled_total");
  const double rows0 = Metric("zavo_worksheet_rows_written_total");
  const long zavo0 = Accepted(rig_->zavoUrl);
  const long platform0 = Accepted(rig_->platformUrl);

  // 100 rows from 4 senders at once, while polling goes on; only the driver is asked meanwhile
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 25; ++i) Push(fmt::format("reuse-{}-{}", s, i));
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_TRUE(Eventually(
      [&] {
        return Metric("zavo_worksheet_rows_written_total") >= rows0 + 100 &&
               Metric("zavo_channels_polled_total") >= polled0 + 1000;
      },
      60s))
      << rig_->Diagnostics();

  // each query's own connection is not the driver's
  const long zavo = Accepted(rig_->zavoUrl) - zavo0 - 1;
  const long platform = Accepted(rig_->platformUrl) - platform0 - 1;
  EXPECT_LE(zavo + platform, 8 + 2) << "alarm platform " << zavo << ", platform " << platform;
  std::printf(
      "figure: connection reuse: %.0f channel queries and %.0f rows over %ld new connections to "
      "the alarm platform and %ld to the platform\n",
      Metric("zavo_channels_polled_total") - polled0,
      Metric("zavo_worksheet_rows_written_total") - rows0, zavo, platform);
}

}  // namespace
