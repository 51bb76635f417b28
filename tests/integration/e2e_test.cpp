// End to end: the built binary, started the way the platform starts it (working directory with
// etc/config.yaml and schema.json), against the IoT-platform simulator, the alarm-platform
// simulator and a real broker: pushes and polled states become points with converted values,
// alarms become worksheet rows, a reload takes effect, SIGTERM cancels the registration.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/client.h"
#include "support/binary_rig.h"
#include "support/brokers.h"
#include "support/harness.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::ChildProcess;
using testsupport::Eventually;
using testsupport::ModelDocument;
using testsupport::ParsePoint;
using testsupport::Spawn;
namespace bj = boost::json;

class EndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    rabbitMode_ = GetParam() == "rabbit";
    if (rabbitMode_) {
      std::string why;
      rabbit_ = testsupport::SharedRabbit(&why);
      ASSERT_NE(rabbit_, nullptr) << why;
    }
    auto mq = testsupport::Mosquitto::Start();
    ASSERT_TRUE(mq.ok()) << mq.error().text();
    mosquitto_ = std::move(mq.value());

    auto zavo =
        testsupport::StartSim("zavo-sim", {"--hosts", "2", "--channels", "2", "--seed", "7"});
    ASSERT_TRUE(zavo.ok()) << zavo.error().text();
    zavo_ = std::move(zavo->process);
    zavoUrl_ = zavo->url;

    dir_ = testsupport::MakeTempDir("zavo-e2e");
    pushPort_ = testsupport::FreePort();
    { std::ofstream(dir_ / "model.json") << ModelDocument(pushPort_, zavo->port, "asset01"); }
    auto platform = testsupport::StartSim(
        "platform-sim", {"--config", (dir_ / "model.json").string(), "--auto-start"});
    ASSERT_TRUE(platform.ok()) << platform.error().text();
    platform_ = std::move(platform->process);
    platformUrl_ = platform->url;

    // the channel states the polling reads: online 1, armed 1, alarm 0 on host-01's channel 1
    auto st = Call("POST", zavoUrl_ + "/sim/state?chn=dev-01-1",
                   R"([{"statustype":1,"statusvalue":1},{"statustype":6,"statusvalue":1},)"
                   R"({"statustype":7,"statusvalue":0}])");
    ASSERT_TRUE(st.ok() && st->status == 200) << (st.ok() ? st->body : st.error().text());
    // and alarm 1 on host-02's channel 2, which its heartbeats carry
    st = Call("POST", zavoUrl_ + "/sim/state?chn=dev-02-2",
              R"([{"statustype":1,"statusvalue":1},{"statustype":6,"statusvalue":0},)"
              R"({"statustype":7,"statusvalue":1}])");
    ASSERT_TRUE(st.ok() && st->status == 200) << (st.ok() ? st->body : st.error().text());

    auto sub = testsupport::MqttCollector::Connect("127.0.0.1", mosquitto_->port(), "data/#");
    ASSERT_TRUE(sub.ok()) << sub.error().text();
    mqttPoints_ = std::move(sub.value());
    if (rabbitMode_) {
      auto c = testsupport::AmqpCollector::Connect("127.0.0.1", rabbit_->port(), "data", "data.#");
      ASSERT_TRUE(c.ok()) << c.error().text();
      amqpPoints_ = std::move(c.value());
    }

    std::filesystem::create_directories(dir_ / "driver" / "etc");
    std::filesystem::copy_file(std::string(ZAVO_SOURCE_DIR) + "/schema.json",
                               dir_ / "driver" / "schema.json");
    std::ofstream(dir_ / "driver" / "etc" / "config.yaml") << fmt::format(
        "log:\n  level: DEBUG\n"
        "host: 127.0.0.1\nport: {0}\n"
        "credentials:\n  ak: guest\n  sk: guest\n"
        "driver:\n  id: drv-e2e\n  name: zavo e2e\n  sendMethod: {1}\n"
        "mqtt:\n  host: 127.0.0.1\n  port: {2}\n  username: \"\"\n"
        "rabbit:\n  host: 127.0.0.1\n  port: {3}\n"
        "services:\n  core: 127.0.0.1\n  port: {0}\n"
        "server:\n  port: {4}\n",
        platform->port, rabbitMode_ ? "rabbit" : "", mosquitto_->port(),
        rabbitMode_ ? rabbit_->port() : 0, pushPort_);
    // the test runner's HOST/PORT must not reach the driver
    std::string err;
    driver_ = Spawn({testsupport::BinaryPath()}, &err, {"HOST=", "PORT="}, dir_ / "driver");
    ASSERT_NE(driver_, nullptr) << err;
  }

  void TearDown() override {
    driver_.reset();
    platform_.reset();
    zavo_.reset();
    mqttPoints_.reset();
    amqpPoints_.reset();
    mosquitto_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Registrations held by the alarm-platform simulator.
  bj::array Registrations() {
    auto r = Call("GET", zavoUrl_ + "/sim/registrations");
    if (!r.ok()) return {};
    boost::system::error_code ec;
    auto v = bj::parse(r->body, ec);
    return !ec && v.is_array() ? v.as_array() : bj::array{};
  }

  // Every point published so far, from the transport of this mode.
  std::vector<std::pair<std::string, std::string>> Published(size_t atLeast,
                                                             std::chrono::milliseconds wait) {
    std::vector<std::pair<std::string, std::string>> out;
    if (rabbitMode_) {
      // the consumer reads only while it waits: give it a moment even when nothing is awaited
      const size_t count = atLeast == 0 ? SIZE_MAX : atLeast;
      for (auto& m : amqpPoints_->WaitFor(count, std::max(wait, 300ms))) {
        out.emplace_back(m.routingKey, m.body);
      }
    } else {
      for (auto& m : mqttPoints_->WaitFor(atLeast, wait)) out.emplace_back(m.topic, m.payload);
    }
    return out;
  }

  // Waits for a point of `uid` whose fields equal `fields` (as JSON text); true when seen.
  bool WaitForPoint(const std::string& uid, const std::string& fields,
                    std::chrono::milliseconds limit) {
    const std::string where = rabbitMode_ ? "data." + uid : "data/" + uid;
    const auto expected = bj::parse(fields);
    return Eventually(
        [&] {
          for (const auto& [topic, payload] : Published(0, 0ms)) {
            auto p = ParsePoint(payload);
            if (topic == where && p && p->uid == uid && bj::value(p->fields) == expected) {
              return true;
            }
          }
          return false;
        },
        limit);
  }

  std::string Diagnostics() {
    std::string out = "--- driver ---\n" + driver_->Output();
    out += "--- points ---\n";
    for (const auto& [topic, payload] : Published(0, 0ms)) out += topic + " " + payload + "\n";
    return out;
  }

  bool rabbitMode_ = false;
  testsupport::Rabbit* rabbit_ = nullptr;
  std::unique_ptr<testsupport::Mosquitto> mosquitto_;
  std::unique_ptr<ChildProcess> zavo_, platform_, driver_;
  std::unique_ptr<testsupport::MqttCollector> mqttPoints_;
  std::unique_ptr<testsupport::AmqpCollector> amqpPoints_;
  std::filesystem::path dir_;
  std::string zavoUrl_, platformUrl_;
  int pushPort_ = 0;
};

TEST_P(EndToEnd, AlarmsHeartbeatsPollingReloadAndShutdown) {
  // the version line comes first
  ASSERT_TRUE(driver_->WaitForLine("版本:  1.0.3", 20s)) << driver_->Output();
  EXPECT_NE(driver_->Lines().front().find("版本:  1.0.3"), std::string::npos) << driver_->Output();

  // the platform's "start" makes the driver register its push endpoint at the alarm platform
  const std::string callback = fmt::format("127.0.0.1:{}/zavo/alarm", pushPort_);
  ASSERT_TRUE(Eventually(
      [&] {
        auto regs = Registrations();
        return regs.size() == 1 && bj::serialize(regs[0]).find(callback) != std::string::npos;
      },
      40s))
      << bj::serialize(Registrations()) << "\n"
      << Diagnostics();

  // an alarm: the first BJ tag of the channel gets the state times the tag's "mod"; a row is
  // written
  auto push = Call("POST", zavoUrl_ +
                               "/sim/push?kind=alarm&devname=host-01&chnname=chn-1&main=1001&"
                               "sub=1011&state=1");
  ASSERT_TRUE(push.ok()) << push.error().text();
  EXPECT_TRUE(WaitForPoint("asset01", R"({"chn1_bj":10})", 10s)) << Diagnostics();
  ASSERT_TRUE(Eventually(
      [&] {
        auto rows = Call("GET", platformUrl_ + "/sim/rows?table=alarm_log");
        return rows.ok() && rows->body.find(R"("dev":"host-01:chn-1")") != std::string::npos &&
               rows->body.find(R"("desc":"防区通信,防区入侵报警")") != std::string::npos;
      },
      10s))
      << Call("GET", platformUrl_ + "/sim/rows").value().body << Diagnostics();

  // a heartbeat carries type 7 of every channel of host-02: channel 2's alarm 1 goes alone into
  // the channel's first tag (polling writes the three states together)
  push = Call("POST", zavoUrl_ + "/sim/push?kind=heartbeat&devname=host-02");
  ASSERT_TRUE(push.ok()) << push.error().text();
  EXPECT_TRUE(WaitForPoint("asset02", R"({"chn2_bj":10})", 10s)) << Diagnostics();

  // polling: states 1, 6, 7 of host-01's channel 1 through the ZX mapping, BF rounding, BJ mod
  EXPECT_TRUE(WaitForPoint("asset01", R"({"chn1_bf":1,"chn1_bj":0,"chn1_zx":100})", 15s))
      << Diagnostics();

  // reload with a changed model: host-01 now belongs to the asset "asset01b"
  auto cfg = Call(
      "POST", platformUrl_ + "/sim/config",
      ModelDocument(pushPort_, std::stoi(zavoUrl_.substr(zavoUrl_.rfind(':') + 1)), "asset01b"));
  ASSERT_TRUE(cfg.ok() && cfg->status == 200) << (cfg.ok() ? cfg->body : cfg.error().text());
  auto reload = Call("POST", platformUrl_ + "/sim/send?action=reload");
  ASSERT_TRUE(reload.ok() && reload->status == 200)
      << (reload.ok() ? reload->body : reload.error().text());
  EXPECT_TRUE(WaitForPoint("asset01b", R"({"chn1_bf":1,"chn1_bj":0,"chn1_zx":100})", 20s))
      << Diagnostics();

  // SIGTERM: the registration is cancelled and the process ends with status 0
  driver_->Signal(SIGTERM);
  auto status = driver_->Wait(20s);
  ASSERT_TRUE(status.has_value()) << Diagnostics();
  EXPECT_EQ(*status, 0) << Diagnostics();
  EXPECT_TRUE(Registrations().empty()) << bj::serialize(Registrations());
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd, ::testing::Values("mqtt", "rabbit"),
                         [](const auto& testInfo) { return testInfo.param; });

// Regression: a "server.port" that is not a number failed as a configuration problem (a fatal
// line without the service's name) instead of as the push endpoint's listen error.
TEST(Entry, PortThatIsNotANumberFailsAsTheListenErrorWithStatusOne) {
  const auto dir = testsupport::MakeTempDir("bad-port");
  testsupport::DriverDirSettings settings;
  settings.mqttPort = 1883;  // never dialled: the push endpoint fails first
  settings.platformPort = 80;
  ASSERT_TRUE(testsupport::WriteDriverDir(dir, settings));
  auto env = testsupport::DriverEnv();
  env.push_back("SERVER.PORT=http");
  std::string err;
  auto driver = Spawn({testsupport::BinaryPath()}, &err, std::move(env), dir);
  ASSERT_TRUE(driver) << err;
  auto status = driver->Wait(20s);
  ASSERT_TRUE(status.has_value()) << driver->Output();
  EXPECT_EQ(*status, 1) << driver->Output();
  size_t listenErrors = 0;
  for (const auto& line : driver->Lines()) {
    listenErrors += line.find("level=error") != std::string::npos &&
                    line.find("listen tcp :http: invalid port") != std::string::npos &&
                    line.find("serviceName=\"Zavo报警平台\"") != std::string::npos;
  }
  EXPECT_EQ(listenErrors, 1u) << driver->Output();
  EXPECT_EQ(driver->Output().find("level=fatal"), std::string::npos) << driver->Output();
  std::filesystem::remove_all(dir);
}

}  // namespace
