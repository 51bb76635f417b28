// The driver's lifecycle against the alarm-platform simulator: the start sequence, what a failing
// step leaves, Start's retry and its supersession by a Reload, Stop, and the informational
// operations.

#include "bridge/driver_zavo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "bridge/driver_fixture.h"

namespace bridge::testing {
namespace {

using DriverLifecycle = DriverFixture;

TEST_F(DriverLifecycle, StartBuildsTheRegistryRegistersOnceAndPolls) {
  ASSERT_TRUE(driver_->Start(app_, DefaultConfig()));

  auto reg = driver_->registry();
  ASSERT_EQ(reg->devMap.size(), 2u);
  EXPECT_EQ(reg->devMap.at("hostA")->Uid, "uid-A");
  EXPECT_EQ(reg->platform.ZavoPort, sim_.Port());
  EXPECT_EQ(reg->devUniqueMap.size(), 2u);
  EXPECT_EQ(reg->devUniqueMap.at("dev-B").Devname, "hostB");
  EXPECT_EQ(reg->chnUniqueMap.size(), 3u);
  EXPECT_EQ(reg->chnUniqueMap.at("chn-A2").Chnname, "zone2");
  EXPECT_TRUE(driver_->polling());

  const std::string regs = sim_.Registrations();
  const auto value = boost::json::parse(regs);
  ASSERT_EQ(value.as_array().size(), 1u) << regs;
  EXPECT_EQ(value.as_array()[0].at("kind").as_string(), "alarm");
  EXPECT_EQ(value.as_array()[0].at("url").as_string(),
            fmt::format("http://127.0.0.1:{}/zavo/alarm", Port()));

  // A second start replaces the registration instead of adding one.
  ASSERT_TRUE(driver_->Start(app_, DefaultConfig()));
  EXPECT_EQ(boost::json::parse(sim_.Registrations()).as_array().size(), 1u);
  EXPECT_NE(app_.Log().find("msg=\"start [{"), std::string::npos);
}

// What a failed Reload leaves, by the step that failed. Every case starts from a running driver,
// so the old registry must be gone in each.
TEST_F(DriverLifecycle, FailedReloadLeavesWhatItsFailingStepBuilt) {
  struct Case {
    const char* name;
    const char* method;  // the simulator route forced to fail; none for the decoding case
    const char* path;
    int status;
    size_t devices;        // entries of devMap afterwards
    size_t uniqueDevices;  // entries of devUniqueMap
    size_t registrations;  // at the alarm platform
    const char* error;     // the error text returned
  };
  const Case cases[] = {
      {"decoding", nullptr, nullptr, 0, 0, 0, 1, ""},
      {"cancelling", "DELETE", "/clear/all/register", 500, 2, 0, 1, "cancel refused"},
      {"registering", "POST", "/register/alarmput", 500, 2, 0, 0, "cancel refused"},
      {"device list", "GET", "/device/list", 404, 2, 0, 1, "404"},
      {"channel list", "GET", "/channel/list", 404, 2, 2, 1, "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearOverrides();
    ASSERT_TRUE(driver_->Start(app_, DefaultConfig()));
    ASSERT_TRUE(driver_->polling());

    std::string config = DefaultConfig();
    if (c.method) {
      sim_.Override(c.method, c.path, c.status, "  cancel refused\n");
    } else {
      config = "[{\"id\": 1}]";  // an identifier must be text
    }
    base::Error err = driver_->Reload(app_, config);
    ASSERT_TRUE(err.failed());
    if (c.method) {
      EXPECT_EQ(err.text(), c.error);
    }

    auto reg = driver_->registry();
    EXPECT_EQ(reg->devMap.size(), c.devices);
    EXPECT_EQ(reg->devUniqueMap.size(), c.uniqueDevices);
    EXPECT_TRUE(reg->chnUniqueMap.empty());
    EXPECT_FALSE(driver_->polling());
    sim_.ClearOverrides();
    EXPECT_EQ(boost::json::parse(sim_.Registrations()).as_array().size(), c.registrations);
  }
}

TEST_F(DriverLifecycle, StartRetriesUntilTheAlarmPlatformAnswers) {
  LogCapture log;
  sim_.Override("GET", "/device/list", 503);
  auto started =
      std::async(std::launch::async, [&] { return driver_->Start(app_, DefaultConfig()); });
  // Two failed attempts (each logs the status twice: the client, then Start), then the alarm
  // platform recovers.
  for (int i = 0; i < 100 && log.CountExact("error", "503") < 4; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(log.CountExact("error", "503"), 4u);
  EXPECT_EQ(started.wait_for(0s), std::future_status::timeout);
  sim_.ClearOverrides();

  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(started.get());
  EXPECT_EQ(driver_->registry()->devUniqueMap.size(), 2u);
  EXPECT_TRUE(driver_->polling());
}

TEST_F(DriverLifecycle, ReloadSupersedesARetryingStart) {
  LogCapture log;
  // The Start's document names an alarm platform that is not there.
  const std::string dead =
      ConfigJson(Port(), testsupport::FreePort(), 60, {NodeJson("n", "uid-dead", "hostA", "", {})});
  auto started = std::async(std::launch::async, [&] { return driver_->Start(app_, dead); });
  for (int i = 0; i < 100 && log.Messages("error").empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(log.Messages("error").empty());

  ASSERT_TRUE(driver_->Reload(app_, DefaultConfig()));
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(started.get());

  // The registry stays the Reload's: the superseded Start made no further attempt.
  const size_t errors = log.Messages("error").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.Messages("error").size(), errors);
  EXPECT_EQ(driver_->registry()->devMap.at("hostA")->Uid, "uid-A");
  EXPECT_TRUE(driver_->polling());
}

TEST_F(DriverLifecycle, GivingUpEndsARetryingStartWithItsLastError) {
  LogCapture log;
  const std::string dead =
      ConfigJson(Port(), testsupport::FreePort(), 60, {NodeJson("n", "uid-dead", "hostA", "", {})});
  std::stop_source giveUp;
  auto started = std::async(std::launch::async,
                            [&] { return driver_->StartRetrying(app_, dead, giveUp.get_token()); });
  for (int i = 0; i < 100 && log.Messages("error").size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(log.Messages("error").size(), 2u) << "two failed attempts";
  giveUp.request_stop();
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  const base::Error err = started.get();
  ASSERT_TRUE(err.failed());
  // The error is the last attempt's, and no attempt follows.
  const auto errors = log.Messages("error");
  EXPECT_NE(errors.back().find(err.text()), std::string::npos) << err.text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.Messages("error").size(), errors.size());
  EXPECT_FALSE(driver_->polling());
}

TEST_F(DriverLifecycle, StopCancelsRegistrationsAndFailsBeforeAnyStart) {
  EXPECT_TRUE(driver_->Stop(app_).failed()) << "no alarm-platform address before a start";

  ASSERT_TRUE(driver_->Start(app_, DefaultConfig()));
  ASSERT_EQ(boost::json::parse(sim_.Registrations()).as_array().size(), 1u);
  EXPECT_TRUE(driver_->Stop(app_));
  EXPECT_TRUE(boost::json::parse(sim_.Registrations()).as_array().empty());
  EXPECT_NE(app_.Log().find("msg=stop"), std::string::npos);
}

TEST_F(DriverLifecycle, RunDebugAndSchema) {
  auto run = driver_->Run(app_, "node-1", "{\"cmd\":1}");
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->empty());

  auto debug = driver_->Debug(app_, "anything");
  ASSERT_TRUE(debug.ok());
  std::string text;
  ASSERT_TRUE(debug->encode(text));
  EXPECT_EQ(text, "[1,2,3]");
  EXPECT_NE(app_.Log().find("msg=\"debug anything\""), std::string::npos);

  const auto cwd = std::filesystem::current_path();
  const auto dir = testsupport::MakeTempDir("schema");
  std::filesystem::current_path(dir);
  auto without = driver_->Schema(app_);
  std::ofstream("schema.json") << R"({"a":1})";
  auto with = driver_->Schema(app_);
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(without.ok());
  EXPECT_EQ(*without, "()");
  EXPECT_EQ(Printed(), "open schema.json: No such file or directory");
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(*with, R"(({"a":1}))");
}

}  // namespace
}  // namespace bridge::testing
