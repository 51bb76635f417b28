// Secrets stay secret whatever fails: the MQTT password, the application secret (REST token
// exchange and AMQP password), whether configured or read from files, and the platform's tokens
// never appear in the driver's output, in a
// control-channel reply or in a push reply. The built binary runs through a broker that refuses its
// login, unreachable brokers, a platform whose REST calls fail or that goes away, and every
// control action; the REST client's token exchange runs in-process through refusals, expiry and
// an unreachable gateway.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform_api/sdkapi.h"
#include "support/brokers.h"
#include "support/harness.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::ChildProcess;
using testsupport::Eventually;
using testsupport::Spawn;

constexpr char kMqttUser[] = "zavo";
constexpr char kMqttPassword[] = "mqtt-pw-Q7x2Vd9Lk3";
constexpr char kAppKey[] = "zavo-app";
constexpr char kAppSecret[] = "app-secret-Zp4Rt8Wm1Y";
constexpr char kWrongSecret[] = "wrong-secret-H5n8Jq2Ce6";
constexpr char kTokenPrefix[] = "sim-token-";  // every token the platform simulator hands out

// The first secret found in `text` with its line, or "" when there is none.
std::string FindSecret(const std::string& text) {
  for (const char* secret : {kMqttPassword, kAppSecret, kWrongSecret, kTokenPrefix}) {
    const auto at = text.find(secret);
    if (at == std::string::npos) continue;
    const auto from = text.rfind('\n', at);
    const auto to = text.find('\n', at);
    return fmt::format("\"{}\" in: {}", secret,
                       text.substr(from == std::string::npos ? 0 : from + 1,
                                   to == std::string::npos ? std::string::npos : to - from - 1));
  }
  return {};
}

std::string ModelDocument(int pushPort, int zavoPort) {
  return fmt::format(
      R"([{{"id":"m1","device":{{"driver":"zavo","settings":{{"iotHost":"127.0.0.1","iotPort":{},)"
      R"("zavoHost":"127.0.0.1","zavoPort":{},"interval":5}},)"
      R"("tags":[{{"id":"chn1_bj","name":"alarm","chnName":"chn-1","tagType":"BJ"}}]}},)"
      R"("devices":[{{"id":"n1","uid":"s-asset01","device":{{"settings":{{"devname":"host-01",)"
      R"("extName":"alarm_log"}}}}}}]}}])",
      pushPort, zavoPort);
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    auto mq = testsupport::Mosquitto::StartWithLogin(kMqttUser, kMqttPassword);
    ASSERT_TRUE(mq.ok()) << mq.error().text();
    mosquitto_ = std::move(mq.value());
    dir_ = testsupport::MakeTempDir("zavo-secrets");
    settings_.logLevel = "DEBUG";
    settings_.ak = kAppKey;
    settings_.sk = kAppSecret;
    settings_.driverId = "drv-secrets";
    settings_.mqttPort = mosquitto_->port();
    settings_.mqttUsername = kMqttUser;
    settings_.mqttPassword = kMqttPassword;
    settings_.pushPort = testsupport::FreePort();
  }

  void TearDown() override {
    driver_.reset();
    platform_.reset();
    zavo_.reset();
    mosquitto_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // `env`: more NAME=value settings for the driver.
  void StartDriver(const std::vector<std::string>& env = {}) {
    ASSERT_TRUE(testsupport::WriteDriverDir(dir_ / "driver", settings_));
    std::string err;
    auto all = testsupport::DriverEnv();
    all.insert(all.end(), env.begin(), env.end());
    driver_ = Spawn({testsupport::BinaryPath()}, &err, all, dir_ / "driver");
    ASSERT_NE(driver_, nullptr) << err;
  }

  std::unique_ptr<testsupport::Mosquitto> mosquitto_;
  std::unique_ptr<ChildProcess> zavo_, platform_, driver_;
  std::filesystem::path dir_;
  testsupport::DriverDirSettings settings_;
};

TEST_F(Secrets, StartUpFailuresNameNoPassword) {
  struct Case {
    const char* what;
    void (*arrange)(testsupport::DriverDirSettings&);
    std::string expected;  // the fatal line's text
    std::vector<std::string> env = {};
  };
  const std::string missing = (dir_ / "no-such-secret").string();
  const Case cases[] = {
      {"broker refuses the login",
       [](testsupport::DriverDirSettings& s) { s.mqttUsername = "someone-else"; }, "连接mqtt错误"},
      {"broker unreachable",
       [](testsupport::DriverDirSettings& s) { s.mqttPort = testsupport::FreePort(); },
       "连接mqtt错误"},
      {"AMQP broker unreachable",
       [](testsupport::DriverDirSettings& s) {
         s.sendMethod = "rabbit";
         s.rabbitPort = testsupport::FreePort();
       },
       "连接rabbit错误"},
      // Secret files that cannot be read are named, with their setting; the secret set beside
      // them in the configuration is not.
      {"MQTT password file missing",
       [](testsupport::DriverDirSettings&) {},
       "读取配置, mqtt.passwordFile: cannot read " + missing + ": No such file or directory",
       {"MQTT_PASSWORDFILE=" + missing}},
      {"application secret file is a directory",
       [](testsupport::DriverDirSettings&) {},
       "读取配置, credentials.skFile: cannot read " + dir_.string(),
       {"CREDENTIALS.SKFILE=" + dir_.string()}},
  };
  const testsupport::DriverDirSettings base = settings_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings_ = base;
    c.arrange(settings_);
    StartDriver(c.env);
    ASSERT_NE(driver_, nullptr);
    auto status = driver_->Wait(60s);
    ASSERT_TRUE(status.has_value()) << driver_->Output();
    EXPECT_EQ(*status, 1) << driver_->Output();
    EXPECT_NE(driver_->Output().find(c.expected), std::string::npos) << driver_->Output();
    EXPECT_EQ(FindSecret(driver_->Output()), "");
  }
}

TEST_F(Secrets, FailingPlatformAndEveryControlActionNameNoSecret) {
  auto zavo = testsupport::StartSim("zavo-sim", {"--hosts", "1", "--channels", "2", "--seed", "3"});
  ASSERT_TRUE(zavo.ok()) << zavo.error().text();
  zavo_ = std::move(zavo->process);
  const std::string zavoUrl = zavo->url;

  std::ofstream(dir_ / "model.json") << ModelDocument(settings_.pushPort, zavo->port);
  // Short-lived tokens, required for every resource: the driver's worksheet writes (direct mode,
  // no token) are refused.
  auto platform =
      testsupport::StartSim("platform-sim", {"--config", (dir_ / "model.json").string(),
                                             "--auto-start", "--require-token", "--token-expiry",
                                             "1", "--appkey", kAppKey, "--appsecret", kAppSecret});
  ASSERT_TRUE(platform.ok()) << platform.error().text();
  platform_ = std::move(platform->process);
  const std::string platformUrl = platform->url;
  settings_.platformPort = platform->port;
  // Both secrets from files, as systemd credentials hand them over: the broker that requires the
  // login lets the driver in only with the password read from its file.
  settings_.mqttPassword.clear();
  settings_.sk.clear();
  std::ofstream(dir_ / "mqtt-password") << kMqttPassword << "\n";
  std::ofstream(dir_ / "app-secret") << kAppSecret << "\n";
  StartDriver({"MQTT_PASSWORDFILE=" + (dir_ / "mqtt-password").string(),
               "CREDENTIALS_SKFILE=" + (dir_ / "app-secret").string()});

  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Call("GET", zavoUrl + "/sim/registrations");
        return r.ok() && r->body.find("/zavo/alarm") != std::string::npos;
      },
      60s))
      << driver_->Output();

  // every action, then the configuration gone: "reload" and "start" fail on the query
  const std::vector<std::string> actions = {
      "action=run&data=" + std::string(R"({"nodeId":"n1","command":{"a":1}})"),
      "action=run&data=text",
      "action=debug&data=" + std::string(R"({"x":1})"),
      "action=schema",
      "action=nosuch",
      "action=reload",
      "action=start"};
  auto replyCount = [&]() -> long {
    auto st = Call("GET", platformUrl + "/sim/status");
    if (!st.ok()) return -1;
    const auto at = st->body.find("\"replies\":");
    return at == std::string::npos ? -1 : std::atol(st->body.c_str() + at + 10);
  };
  auto send = [&](const std::string& query) {
    const long before = replyCount();
    auto r = Call("POST", platformUrl + "/sim/send?" + query);
    ASSERT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().text());
    // one request at a time, so that every one of them is answered before the next
    ASSERT_TRUE(Eventually([&] { return replyCount() > before; }, 60s)) << query << "\n"
                                                                        << driver_->Output();
  };
  for (const auto& a : actions) send(a);
  ASSERT_TRUE(Call("DELETE", platformUrl + "/sim/config").ok());
  send("action=reload");
  send("action=start");
  auto replies = Call("GET", platformUrl + "/sim/replies");
  ASSERT_TRUE(replies.ok());
  EXPECT_NE(replies->body.find("查询配置错误"), std::string::npos) << replies->body;
  EXPECT_EQ(FindSecret(replies->body), "");

  // pushes: a worksheet write refused for want of a token, bodies that do not decode
  const std::string pushBase = fmt::format("http://127.0.0.1:{}/zavo", settings_.pushPort);
  const std::string alarm =
      R"({"alarms":[{"devname":"host-01","chnname":"chn-1","alarmtime":"2026-12-16 05:00:00",)"
      R"("alarmmaintype":1001,"alarmsubtype":1011,"alarmstate":1}]})";
  std::string pushReplies;
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"/alarm", alarm},
           {"/alarm", "not json"},
           {"/status", R"({"statuses":[{"devname":"host-01"}]})"},
           {"/heartbeat", "{"}}) {
    auto r = Call("POST", pushBase + route, body);
    ASSERT_TRUE(r.ok()) << r.error().text();
    pushReplies += r->body;
  }
  ASSERT_TRUE(driver_->WaitForLine("token required", 30s)) << driver_->Output();

  // the platform goes away: the control channel redials, the worksheet write cannot connect
  platform_->Signal(SIGTERM);
  ASSERT_TRUE(platform_->Wait(20s).has_value());
  ASSERT_TRUE(driver_->WaitForLine("尝试重新连接WebSocket第 1 次失败", 60s)) << driver_->Output();
  auto r = Call("POST", pushBase + "/alarm", alarm);
  ASSERT_TRUE(r.ok()) << r.error().text();
  pushReplies += r->body;
  ASSERT_TRUE(driver_->WaitForLine("Couldn't connect", 30s)) << driver_->Output();
  EXPECT_EQ(FindSecret(pushReplies), "");

  driver_->Signal(SIGTERM);
  auto status = driver_->Wait(60s);
  ASSERT_TRUE(status.has_value()) << driver_->Output();
  EXPECT_EQ(*status, 0) << driver_->Output();
  EXPECT_EQ(FindSecret(driver_->Output()), "");
}

TEST(SecretsOfTheTokenExchange, RefusalsExpiryAndAnUnreachableGatewayNameNoSecret) {
  auto sim = testsupport::StartSim(
      "platform-sim",
      {"--require-token", "--token-expiry", "1", "--appkey", kAppKey, "--appsecret", kAppSecret});
  ASSERT_TRUE(sim.ok()) << sim.error().text();
  auto& platform = sim->process;
  const int platformPort = sim->port;

  testsupport::LogCapture log;
  std::string errors;
  auto collect = [&](const base::Error& e) {
    if (!e) errors += e.text() + "\n";
  };
  // tokens that expire at once: every call exchanges a new one
  auto client = sdkapi::NewClient("http", "127.0.0.1", platformPort, kAppKey, kAppSecret);
  for (int i = 0; i < 3; ++i) {
    collect(client->FindNodeById("missing", nullptr));
    std::this_thread::sleep_for(1100ms);
  }
  EXPECT_NE(platform->Output().find("rest GET /core/auth/token 200"), std::string::npos)
      << platform->Output();
  // a refused exchange: the request goes out without a token and is refused in turn
  collect(sdkapi::NewClient("http", "127.0.0.1", platformPort, kAppKey, kWrongSecret)
              ->FindNodeById("n1", nullptr));
  // nothing listens
  collect(sdkapi::NewClient("http", "127.0.0.1", testsupport::FreePort(), kAppKey, kAppSecret)
              ->FindNodeById("n1", nullptr));

  EXPECT_NE(log.Text().find("token查询错误,状态:401"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("token查询错误:Get"), std::string::npos) << log.Text();
  EXPECT_EQ(FindSecret(log.Text()), "");
  EXPECT_EQ(FindSecret(errors), "");
}

}  // namespace
