// The platform simulator as the driver meets it, driven through the real REST clients: the token
// exchange and its refusals, the driver configuration and its replacement at run time, and
// worksheet rows through the gateway and directly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform_api/sdkapi.h"
#include "platform_api/servicev2.h"
#include "support/harness.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace json = base::json;

constexpr char kModels[] =
    R"([{"id":"m1","device":{"settings":{"zavoHost":"127.0.0.1"}},"devices":[]}])";

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One simulator process for one test, with its port read from its first line.
class PlatformSim {
 public:
  explicit PlatformSim(std::vector<std::string> args) {
    writeFile(configFile_, kModels);
    args.insert(args.begin(), {"--config", configFile_.string()});
    auto sim = testsupport::StartSim("platform-sim", std::move(args));
    if (!sim.ok()) {
      ADD_FAILURE() << sim.error().text();
      return;
    }
    sim_ = std::move(sim.value());
    port_ = sim_.port;
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  testsupport::ChildProcess& process() { return *sim_.process; }
  const std::filesystem::path& configFile() const { return configFile_; }

  std::unique_ptr<sdkapi::Client> runtimeClient(const std::string& ak = "ak",
                                                const std::string& sk = "sk") const {
    return sdkapi::NewClient("http", "127.0.0.1", port_, ak, sk);
  }
  std::unique_ptr<servicev2::Client> directClient() const {
    servicev2::Settings s;
    s.CoreHost = s.EventHost = s.WarningHost = s.GatewayHost = s.DriverHost = "127.0.0.1";
    s.ServicesPort = port_;
    return servicev2::NewClient(s);
  }
  platform_api::Url simUrl(const std::string& path) const {
    platform_api::Url url;
    url.authority = "127.0.0.1:" + std::to_string(port_);
    url.path = path;
    return url;
  }
  // The simulator's log of REST requests, as JSON.
  json::Value requests() const {
    json::Value log;
    EXPECT_TRUE(directClient()->Get(simUrl("sim/requests"), log));
    return log;
  }
  size_t countRequests(const std::string& path) const {
    size_t n = 0;
    const json::Value log = requests();
    for (const auto& r : log.as_array()) n += r.at("path").as_string() == path ? 1 : 0;
    return n;
  }

 private:
  const testsupport::TempDir dir_{"platform-sim"};
  const std::filesystem::path configFile_ = dir_.path() / "models.json";
  testsupport::Sim sim_;  // ended before its directory goes
  int port_ = 0;
};

struct Row {
  std::string time;
  std::string dev;
  std::string desc;
  static constexpr auto jsonMembers() {
    return std::tuple{json::Member{"time", "time", &Row::time},
                      json::Member{"dev", "dev", &Row::dev},
                      json::Member{"desc", "desc", &Row::desc}};
  }
};

TEST(PlatformSim, ServesTheConfigurationAndReplacesItAtRunTime) {
  PlatformSim sim({});
  ASSERT_TRUE(sim.ok());
  auto client = sim.runtimeClient();

  auto first = client->DriverConfig("drv", "svc-1");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, kModels);

  // Replaced through the control route.
  ASSERT_TRUE(sim.directClient()->Post(sim.simUrl("sim/config"), std::string("[]"), nullptr));
  auto second = client->DriverConfig("drv", "svc-1");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "[]");

  // Re-read from the file on SIGHUP.
  writeFile(sim.configFile(), "[ ]");
  sim.process().Signal(SIGHUP);
  ASSERT_TRUE(sim.process().WaitForLine("config reloaded", 10s));
  auto third = sim.directClient()->DriverConfig("drv", "svc-1");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, "[ ]");

  // Removed: the platform's refusal carries the status.
  ASSERT_TRUE(sim.directClient()->Delete(sim.simUrl("sim/config"), nullptr));
  auto none = client->DriverConfig("drv", "svc-1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "请求状态:404,响应:no configuration");

  // No token exchange for the configuration, in either client.
  EXPECT_EQ(sim.countRequests("core/auth/token"), 0u);

  sim.process().Signal(SIGTERM);
  EXPECT_EQ(sim.process().Wait(10s), 0);
}

TEST(PlatformSim, WorksheetRowsThroughTheGatewayAndDirectly) {
  PlatformSim sim({"--require-token", "--appkey", "ak", "--appsecret", "sk"});
  ASSERT_TRUE(sim.ok());
  auto gateway = sim.runtimeClient();
  const Row row{"2026-12-16 02:00:00", "host-1", "防区报警"};

  ASSERT_TRUE(gateway->SaveExt("报警记录", row, nullptr));
  auto line = sim.process().WaitForLine("row 报警记录 ", 10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"(row 报警记录 {"time":"2026-12-16 02:00:00","dev":"host-1","desc":"防区报警"})");

  ASSERT_TRUE(gateway->SaveManyExt("alarms", std::vector<Row>{row, row}, nullptr));
  EXPECT_TRUE(sim.process().WaitForCount("row alarms ", 2, 10s));

  std::vector<Row> rows;
  ASSERT_TRUE(gateway->FindExtQuery("报警记录",
                                    std::map<std::string, std::string>{{"dev", "host-1"}}, rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].desc, "防区报警");

  // The first request exchanged the token once; the later ones reused it.
  EXPECT_EQ(sim.countRequests("core/auth/token"), 1u);

  // Direct mode sends no token: a platform that wants one refuses it.
  auto err = sim.directClient()->SaveExt("alarms", row, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.text(), "token required");

  // Wrong credentials: the exchange is refused, the request goes out with an empty token and is
  // refused in turn.
  err = sim.runtimeClient("ak", "wrong")->FindNodeById("n1", nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.text(), "token invalid or expired");

  // Secrets stay out of the simulator's log.
  const json::Value log = sim.requests();
  for (const auto& r : log.as_array()) {
    if (r.at("path").as_string() == "core/auth/token") {
      EXPECT_EQ(r.at("query").at("appsecret").as_string(), "***");
    }
  }
}

TEST(PlatformSim, ShortLivedTokensAreRenewedOnEveryRequest) {
  // Three seconds are fewer than the five the client keeps in reserve.
  PlatformSim sim({"--token-expiry", "3", "--require-token"});
  ASSERT_TRUE(sim.ok());
  servicev2::Settings s;
  s.Host = "127.0.0.1";
  s.Port = sim.port();
  s.AppKey = "ak";
  s.AppSecret = "sk";
  s.Enable = true;
  auto client = servicev2::NewClient(s);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->SaveNode(std::map<std::string, int>{{"n", i}}, nullptr));
  }
  std::vector<std::map<std::string, json::Value>> nodes;
  ASSERT_TRUE(client->FindNodeQuery(nullptr, nodes));
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_EQ(sim.countRequests("core/auth/token"), 4u);
}

}  // namespace
