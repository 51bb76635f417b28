// The operations routes and the log level at run time on the built binary, against both
// simulators and a real mosquitto: health, readiness through a start and a broker outage (each
// change logged once), exact metric values after a few pushes, SIGHUP switching debug lines on.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/brokers.h"
#include "support/harness.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::ChildProcess;
using testsupport::Eventually;
using testsupport::Spawn;
using Stream = testsupport::ChildProcess::Stream;

// One asset on the simulator's host-01 with an alarm tag on each of its two channels and a
// worksheet; polling once an hour, so no polling run adds points during the test.
std::string ModelDocument(int pushPort, int zavoPort) {
  return fmt::format(
      R"([{{"id":"m1","device":{{"driver":"zavo","settings":{{"iotHost":"127.0.0.1","iotPort":{},)"
      R"("zavoHost":"127.0.0.1","zavoPort":{},"interval":3600}},"tags":[)"
      R"({{"id":"a1","name":"alarm 1","chnName":"chn-1","tagType":"BJ"}},)"
      R"({{"id":"a2","name":"alarm 2","chnName":"chn-2","tagType":"BJ"}}]}},)"
      R"("devices":[{{"id":"n1","uid":"asset01",)"
      R"("device":{{"settings":{{"devname":"host-01","extName":"alarm_log"}}}}}}]}}])",
      pushPort, zavoPort);
}

// The value of the sample `series` in a text exposition, or "" when absent.
std::string Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return "";
}

// Lines of one stream of `child` that contain `text`.
size_t CountLines(const ChildProcess& child, Stream stream, const std::string& text) {
  size_t n = 0;
  for (const auto& l : child.Lines(stream)) n += l.find(text) != std::string::npos;
  return n;
}

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    auto mq = testsupport::Mosquitto::Start();
    ASSERT_TRUE(mq.ok()) << mq.error().text();
    mosquitto_ = std::move(mq.value());

    auto zavo =
        testsupport::StartSim("zavo-sim", {"--hosts", "1", "--channels", "2", "--seed", "3"});
    ASSERT_TRUE(zavo.ok()) << zavo.error().text();
    zavo_ = std::move(zavo->process);
    zavoUrl_ = zavo->url;

    // No configuration document yet: the driver is not started until the test says so.
    auto platform = testsupport::StartSim("platform-sim", {});
    ASSERT_TRUE(platform.ok()) << platform.error().text();
    platform_ = std::move(platform->process);
    platformUrl_ = platform->url;

    dir_ = testsupport::MakeTempDir("zavo-ops");
    settings_.logLevel = "info";
    settings_.platformPort = platform->port;
    settings_.mqttPort = mosquitto_->port();
    settings_.pushPort = testsupport::FreePort();
    ASSERT_TRUE(testsupport::WriteDriverDir(dir_, settings_));
    model_ = ModelDocument(settings_.pushPort, zavo->port);
    driverUrl_ = fmt::format("http://127.0.0.1:{}", settings_.pushPort);

    std::string err;
    driver_ = Spawn({testsupport::BinaryPath()}, &err, testsupport::DriverEnv(), dir_);
    ASSERT_NE(driver_, nullptr) << err;
    ASSERT_TRUE(Eventually([&] { return Status("/healthz") == 200; }, 20s)) << driver_->Output();
  }

  void TearDown() override {
    driver_.reset();
    platform_.reset();
    zavo_.reset();
    mosquitto_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  long Status(const std::string& path) {
    auto r = Call("GET", driverUrl_ + path);
    return r.ok() ? r->status : 0;
  }
  std::string Body(const std::string& path) {
    auto r = Call("GET", driverUrl_ + path);
    return r.ok() ? r->body : "";
  }
  std::string Metric(const std::string& series) { return Sample(Body("/metrics"), series); }

  // Starts the driver through the control channel with the model document.
  void StartDriver() {
    auto c = Call("POST", platformUrl_ + "/sim/config", model_);
    ASSERT_TRUE(c.ok() && c->status == 200) << (c.ok() ? c->body : c.error().text());
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = Call("POST", platformUrl_ + "/sim/send?action=start");
          return r.ok() && r->status == 200;
        },
        20s));
  }

  void Push(const std::string& query) {
    auto r = Call("POST", zavoUrl_ + "/sim/push?" + query);
    ASSERT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().text());
    ASSERT_NE(r->body.find("\"status\":200"), std::string::npos) << r->body;
  }

  testsupport::DriverDirSettings settings_;
  std::unique_ptr<testsupport::Mosquitto> mosquitto_;
  std::unique_ptr<ChildProcess> zavo_, platform_, driver_;
  std::filesystem::path dir_;
  std::string zavoUrl_, platformUrl_, driverUrl_, model_;
};

TEST_F(OpsTest, ReadinessFollowsStartAndBrokerMetricsCountPushesAndSighupSetsTheLevel) {
  const std::string readyLine = "msg=\"服务已就绪\"";
  const std::string downLine = "服务未就绪: broker";

  // ---- readiness before the start: the control channel comes up, the driver does not start
  // (the configuration query fails) ----
  EXPECT_EQ(Body("/healthz"), "ok\n");
  auto r = Call("GET", driverUrl_ + "/readyz");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(r->body.find("\"driverStart\""), std::string::npos) << r->body;
  EXPECT_TRUE(Eventually(
      [&] { return Body("/readyz") == "{\"ready\":false,\"notReady\":[\"driverStart\"]}\n"; }, 20s))
      << Body("/readyz");

  // ---- started: ready, logged once ----
  StartDriver();
  ASSERT_TRUE(Eventually([&] { return Status("/readyz") == 200; }, 20s)) << driver_->Output();
  EXPECT_EQ(Body("/readyz"), "{\"ready\":true}\n");
  EXPECT_EQ(CountLines(*driver_, Stream::kErr, readyLine), 1u);

  // ---- exact counts after a few pushes ----
  for (int i = 0; i < 3; ++i) Push("kind=alarm&devname=host-01&chnname=chn-1");
  for (int i = 0; i < 2; ++i) Push("kind=heartbeat&devname=host-01");
  Push("kind=status&devname=host-01");
  // three alarm points and rows, two heartbeats of two entries (one point each)
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string m = Body("/metrics");
        return Sample(m, "zavo_points_written_total{transport=\"mqtt\"}") == "7" &&
               Sample(m, "zavo_worksheet_rows_written_total") == "3";
      },
      20s))
      << Body("/metrics");
  const std::string m = Body("/metrics");
  struct Row {
    const char* series;
    const char* value;
  };
  for (const Row& row : {
           Row{"zavo_pushes_received_total{kind=\"alarm\"}", "3"},
           Row{"zavo_pushes_received_total{kind=\"heartbeat\"}", "2"},
           Row{"zavo_pushes_received_total{kind=\"status\"}", "1"},
           Row{"zavo_alarms_handled_total", "3"},
           Row{"zavo_heartbeat_entries_handled_total", "4"},
           Row{"zavo_pushes_dropped_total", "0"},
           Row{"zavo_points_failed_total{transport=\"mqtt\"}", "0"},
           Row{"zavo_worksheet_rows_failed_total", "0"},
           Row{"zavo_alarm_platform_request_failures_total", "0"},
           Row{"zavo_control_channel_reconnects_total", "0"},
           Row{"zavo_polling_run_duration_seconds_count", "0"},
           Row{"zavo_broker_connected{transport=\"mqtt\"}", "1"},
       }) {
    EXPECT_EQ(Sample(m, row.series), row.value) << row.series;
  }
  EXPECT_NE(Sample(m, "process_start_time_seconds"), "");

  // ---- SIGHUP: the new level from the file applies at once, logged once; the process lives ----
  EXPECT_EQ(CountLines(*driver_, Stream::kOut, "level=debug"), 0u);
  settings_.logLevel = "debug";
  ASSERT_TRUE(testsupport::WriteDriverDir(dir_, settings_));
  driver_->Signal(SIGHUP);
  EXPECT_TRUE(driver_->WaitForLine("日志级别已变更: info -> debug", 10s)) << driver_->Output();
  driver_->Signal(SIGHUP);  // unchanged: no second line
  Push("kind=alarm&devname=host-01&chnname=chn-1");
  EXPECT_TRUE(Eventually(
      [&] { return CountLines(*driver_, Stream::kOut, "level=debug msg=\"保存数据,") > 0; }, 10s))
      << driver_->Output(Stream::kOut);
  EXPECT_EQ(CountLines(*driver_, Stream::kErr, "日志级别已变更"), 1u);
  EXPECT_EQ(Status("/healthz"), 200);

  // ---- broker outage: not ready naming the broker, back once it is back; each logged once ----
  mosquitto_->Stop();
  EXPECT_TRUE(Eventually(
      [&] { return Body("/readyz") == "{\"ready\":false,\"notReady\":[\"broker\"]}\n"; }, 10s))
      << Body("/readyz");
  EXPECT_EQ(Metric("zavo_broker_connected{transport=\"mqtt\"}"), "0");
  Status("/readyz");
  std::this_thread::sleep_for(1500ms);  // the periodic evaluation sees the same state
  ASSERT_FALSE(mosquitto_->Restart().failed());
  EXPECT_TRUE(Eventually([&] { return Status("/readyz") == 200; }, 30s)) << driver_->Output();
  Status("/readyz");
  EXPECT_EQ(CountLines(*driver_, Stream::kErr, downLine), 1u) << driver_->Output(Stream::kErr);
  EXPECT_EQ(CountLines(*driver_, Stream::kErr, readyLine), 2u) << driver_->Output(Stream::kErr);
}

}  // namespace
