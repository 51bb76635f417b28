// The application object against a real mosquitto on loopback: construction, point and platform
// log publishing, and the shutdown order (in-process through Run, and through Start in a forked
// child because Start ends the process).
#include "runtime/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/log.h"
#include "ops/metrics.h"
#include "support/brokers.h"
#include "support/process.h"
#include "transport/mqtt.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Everything that happens during a lifecycle, in order, from any thread.
class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class JournalDriver : public Driver {
 public:
  JournalDriver(Journal& j, base::Error stopErr) : j_(j), stopErr_(std::move(stopErr)) {}
  base::Result<json::Any> Debug(App&, std::string_view) override { return json::Any(); }
  base::Error Reload(App&, std::string_view) override { return {}; }
  base::Result<json::Any> Run(App&, std::string_view, std::string_view) override {
    return json::Any();
  }
  base::Result<std::string> Schema(App&) override { return std::string(); }
  base::Error Start(App&, std::string_view) override { return {}; }
  base::Error Stop(App&) override {
    j_.Add("driver.Stop");
    if (onStop) onStop();
    return stopErr_;
  }
  std::function<void()> onStop;

 private:
  Journal& j_;
  base::Error stopErr_;
};

// Notes whether MQTT was still connected when its Stop ran.
class JournalHandler : public Handler {
 public:
  JournalHandler(Journal& j, std::string name, transport::Mqtt* mqtt)
      : j_(j), name_(name), mqtt_(mqtt) {}
  void Start() override {
    j_.Add(name_ + ".Start");
    if (onStart) onStart();
  }
  void Stop() override {
    j_.Add(name_ + ".Stop mqtt=" + (mqtt_ && mqtt_->IsConnected() ? "up" : "down"));
  }
  std::function<void()> onStart;

 private:
  Journal& j_;
  std::string name_;
  transport::Mqtt* mqtt_;
};

class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::MosquittoInstalled()) return;
    auto b = testsupport::Mosquitto::Start();
    if (b) broker_ = b->release();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    if (!broker_) GTEST_SKIP() << "mosquitto is not available";
  }

  // Settings that reach the broker; the gateway port has nothing listening, so the control
  // channel keeps redialling in the background.
  static AppSettings settings(std::string sendMethod = "") {
    AppSettings s;
    s.logLevel = "debug";
    s.host = "127.0.0.1";
    s.port = testsupport::FreePort();
    s.driverId = "d1";
    s.driverName = "zavo";
    s.sendMethod = std::move(sendMethod);
    s.mqttHost = "127.0.0.1";
    s.mqttPort = broker_->port();
    s.rabbitHost = "127.0.0.1";
    s.rabbitPort = testsupport::FreePort();
    return s;
  }

  // The suite's event loop; a test that forks (EXPECT_EXIT) brings its own.
  static boost::asio::io_context& Loop() {
    static base::EventLoop* loop = [] {
      auto* l = new base::EventLoop(1);  // lives for the whole test process
      l->Start();
      return l;
    }();
    return loop->context();
  }

  static std::unique_ptr<Application> makeApp(const AppSettings& s,
                                              base::EventLoop* loop = nullptr) {
    auto made = ConnectApp(s, loop != nullptr ? loop->context() : Loop());
    if (auto* f = std::get_if<ConnectFailure>(&made)) {
      ADD_FAILURE() << f->text;
      return nullptr;
    }
    return std::make_unique<Application>(std::move(std::get<AppParts>(made)));
  }

  static testsupport::Mosquitto* broker_;
};
testsupport::Mosquitto* AppTest::broker_ = nullptr;

TEST_F(AppTest, ConnectChecksIdentityThenBrokers) {
  AppSettings noName = settings();
  noName.driverName.clear();
  auto r = ConnectApp(noName, Loop());
  ASSERT_TRUE(std::holds_alternative<ConnectFailure>(r));
  EXPECT_EQ(std::get<ConnectFailure>(r).kind, ConnectFailure::kIdentity);
  EXPECT_EQ(std::get<ConnectFailure>(r).text, "驱动id或name不能为空");

  AppSettings noMqtt = settings();
  noMqtt.mqttPort = testsupport::FreePort();
  r = ConnectApp(noMqtt, Loop());
  ASSERT_TRUE(std::holds_alternative<ConnectFailure>(r));
  EXPECT_EQ(std::get<ConnectFailure>(r).kind, ConnectFailure::kMqtt);
  EXPECT_THAT(std::get<ConnectFailure>(r).text, StartsWith("连接mqtt错误, "));

  // Exactly "rabbit" connects AMQP (nothing listens here); any other spelling stays on MQTT.
  r = ConnectApp(settings("rabbit"), Loop());
  ASSERT_TRUE(std::holds_alternative<ConnectFailure>(r));
  EXPECT_EQ(std::get<ConnectFailure>(r).kind, ConnectFailure::kRabbit);
  EXPECT_THAT(std::get<ConnectFailure>(r).text, StartsWith("连接rabbit错误, "));

  r = ConnectApp(settings("Rabbit"), Loop());
  ASSERT_TRUE(std::holds_alternative<AppParts>(r));
  const AppParts& parts = std::get<AppParts>(r);
  EXPECT_FALSE(parts.points);
  ASSERT_EQ(parts.serviceId.size(), 20u);
  EXPECT_EQ(parts.serviceId.find_first_not_of(
                "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  EXPECT_EQ(parts.logger->GetLevel(), base::Level::kDebug);
}

TEST_F(AppTest, PointsAndPlatformLogsGoOverMqtt) {
  auto collector = testsupport::MqttCollector::Connect("127.0.0.1", broker_->port(), "#");
  ASSERT_TRUE(collector) << collector.error().text();
  auto app = makeApp(settings("Rabbit"));
  ASSERT_TRUE(app);

  Point p;
  p.Uid = "u1";
  p.ModelId = "m1";
  p.NodeId = "n1";
  p.UnixTime = 1700000000000;
  std::map<std::string, std::string> tag{{"id", "t1"}};
  p.Fields.push_back(Field{json::Any(tag), int64_t{7}});
  ASSERT_TRUE(app->WritePoints(p));
  app->LogInfo("u1", json::Any(std::string("x")));
  app->Log("sys", json::Any(std::string("y")));

  auto got = (*collector)->WaitFor(3, 10s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].topic, "data/u1");
  EXPECT_EQ(got[0].payload,
            R"({"uid":"u1","modelId":"m1","nodeId":"n1","fields":{"t1":7},"time":1700000000000})");
  EXPECT_EQ(got[1].topic, "logs/info/u1");
  EXPECT_THAT(got[1].payload, StartsWith(R"({"message":"x","time":")"));
  EXPECT_EQ(got[2].topic, "logs/sys");
  EXPECT_THAT(got[2].payload, StartsWith(R"({"message":"y","time":")"));
}

TEST_F(AppTest, ShutdownStopsDriverThenTransportsThenHandlers) {
  base::EventLoop loop(1);
  loop.Start();
  auto app = makeApp(settings(), &loop);
  ASSERT_TRUE(app);
  std::FILE* log = std::tmpfile();
  app->GetLogger().SetOutput(log);

  Journal j;
  JournalDriver driver(j, base::Fail("cancel failed"));
  JournalHandler h1(j, "h1", &app->mqtt()), h2(j, "h2", &app->mqtt());
  driver.onStop = [&] {
    j.Add(std::string("mqtt=") + (app->mqtt().IsConnected() ? "up" : "down"));
  };
  const int sig = app->Run(driver, {&h1, &h2}, [&] {
    j.Add("signal");
    return SIGTERM;
  });
  EXPECT_EQ(sig, SIGTERM);
  EXPECT_THAT(j.Events(), ElementsAre("h1.Start", "h2.Start", "signal", "driver.Stop", "mqtt=up",
                                      "h1.Stop mqtt=down", "h2.Stop mqtt=down"));

  base::FlushLogs();
  std::fflush(log);
  std::rewind(log);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), log));
  EXPECT_THAT(text, HasSubstr("驱动停止, cancel failed"));
  EXPECT_THAT(text, HasSubstr("关闭服务, terminated"));
  app->GetLogger().SetOutput(stdout);
  std::fclose(log);
}

// Start returns the exit status, and main returns it: run it in a child process, the way main
// does, and look at the exit status.
TEST_F(AppTest, InterruptEndsTheProcessWithStatusZeroEvenWhenDriverStopFails) {
  // A child of its own, not a fork of this threaded process: LeakSanitizer's check at its exit
  // then sees only its own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Everything is destroyed before the child exits, as main destroys it: LeakSanitizer's check
  // at exit finds nothing.
  auto child = [] {
    base::EventLoop loop(1);
    loop.Start();
    auto app = makeApp(settings(), &loop);
    Journal j;
    JournalDriver driver(j, base::Fail("cancel failed"));
    JournalHandler h(j, "h", &app->mqtt());
    std::thread interrupt;
    h.onStart = [&] { interrupt = std::thread([] { kill(getpid(), SIGINT); }); };
    const int status = app->Start(driver, {&h});
    interrupt.join();
    loop.Stop();
    app.reset();
    return status;
  };
  EXPECT_EXIT(std::exit(child()), ::testing::ExitedWithCode(0), "");
}

TEST_F(AppTest, SecondSignalDuringShutdownEndsAtOnceWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base::EventLoop loop(1);
        loop.Start();
        auto app = makeApp(settings(), &loop);
        Journal j;
        JournalDriver driver(j, {});
        // The driver's Stop hangs; the second signal must not wait for it.
        driver.onStop = [] {
          kill(getpid(), SIGTERM);
          std::this_thread::sleep_for(30s);
        };
        JournalHandler h(j, "h", nullptr);
        h.onStart = [] { std::thread([] { kill(getpid(), SIGTERM); }).detach(); };
        std::exit(app->Start(driver, {&h}));
      },
      ::testing::ExitedWithCode(1), "terminated during shutdown");
}

TEST(NewApp, MissingIdentityEndsTheProcess) {
  EXPECT_EXIT(
      {
        unsetenv("DRIVER.ID");
        unsetenv("DRIVER_ID");
        boost::asio::io_context loop;
        ops::Metrics metrics;
        NewApp(loop, AppSettings{}, metrics);
      },
      ::testing::ExitedWithCode(1), "驱动id或name不能为空");
}

}  // namespace
}  // namespace runtime
