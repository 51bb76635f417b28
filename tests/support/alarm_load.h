#pragma once
// A steady load of numbered alarms for tests of the built binary: one asset whose alarm tag
// carries each alarm's number unchanged into its point, so that what arrives at a broker can be
// matched against what the driver acknowledged.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "support/brokers.h"
#include "support/process.h"

namespace testsupport {

// Alarm states are numbered from here.
inline constexpr int64_t kFirstAlarmNumber = 1000000;

// One asset ("asset01") on the simulator's host-01 with one alarm tag on chn-1 and no conversion;
// polling an hour away and no worksheet: the points on the broker are the pushes' points only.
std::string SingleAssetModel(int pushPort, int zavoPort);

// An alarm push for host-01, chn-1 with `number` as its state.
std::string NumberedAlarm(int64_t number);

// The number a point message of SingleAssetModel carries, if it is one of ours.
std::optional<int64_t> AlarmNumber(const std::string& payload);

// Numbered alarms (NumberedAlarm, from kFirstAlarmNumber up) pushed to `url` at `rate` a second
// over `senders` threads spread evenly across each interval, until Stop or until `limit` has
// passed. `answered(number, ok)` runs on a sender's thread after each push; ok: answered 200.
class SteadyPushes {
 public:
  using Clock = std::chrono::steady_clock;
  SteadyPushes(std::string url, int rate, int senders,
               std::function<void(int64_t number, bool ok)> answered,
               Clock::duration limit = Clock::duration::max());
  ~SteadyPushes();  // Stop()s
  SteadyPushes(const SteadyPushes&) = delete;
  SteadyPushes& operator=(const SteadyPushes&) = delete;

  // Waits for the senders to reach `limit`.
  void Wait();
  // Ends the senders after the push each has under way, and waits for them.
  void Stop();
  Clock::time_point start() const { return start_; }
  // The number the next push carries.
  int64_t next() const { return next_; }

 private:
  const std::string url_;
  const std::function<void(int64_t, bool)> answered_;
  const Clock::time_point start_ = Clock::now();
  std::atomic<int64_t> next_{kFirstAlarmNumber};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> senders_;
};

// The driver binary under such a load beside real brokers: mosquitto keeping sessions across its
// restarts and, in rabbit mode, rabbitmq-server with a durable "data" exchange and a durable queue
// bound to it; both simulators serving SingleAssetModel; and a collector of every point that
// outlives a broker restart (an MQTT session, or an AMQP consumer read by a thread of its own).
class LoadRig {
 public:
  struct Options {
    bool rabbit = false;        // points over AMQP
    std::string name = "load";  // prefix of the temporary directory and of the collector's names
    std::string logLevel = "DEBUG";
    std::string extraConfig{};  // YAML lines appended to the driver's etc/config.yaml
  };
  static base::Result<std::unique_ptr<LoadRig>> Start(Options options);
  ~LoadRig();  // ends the driver, the simulators, the collector, the brokers; removes the directory
  LoadRig(const LoadRig&) = delete;
  LoadRig& operator=(const LoadRig&) = delete;

  // Starts the binary in its working directory (the same one every time).
  base::Error StartDriver();
  // Stops the broker that carries points; starts it again on the same port(s).
  void StopBroker();
  base::Error RestartBroker();

  struct Arrivals {
    size_t messages = 0;       // point messages of ours
    std::set<int64_t> alarms;  // the distinct alarm numbers they carried
  };
  Arrivals Arrived();
  // Lines of the driver's output that contain `what`.
  size_t DriverLines(const std::string& what);

  bool rabbit() const { return options_.rabbit; }
  std::filesystem::path driverDir() const { return dir_ / "driver"; }

  std::unique_ptr<ChildProcess> driver;
  int pushPort = 0;
  std::string zavoUrl;

 private:
  LoadRig() = default;
  Options options_;
  std::filesystem::path dir_;
  std::unique_ptr<Mosquitto> mosquitto_;
  std::unique_ptr<Rabbit> rabbitmq_;
  std::unique_ptr<ChildProcess> zavo_, platform_;
  std::unique_ptr<MqttCollector> mqttSink_;
  std::unique_ptr<AmqpCollector> amqpSink_;
  std::thread amqpReader_;
  std::atomic<bool> stopReading_{false};
  std::mutex mu_;  // guards amqpBodies_
  std::vector<std::string> amqpBodies_;
};

// A test run once per broker that carries the points (parameter "mqtt" or "rabbit") against a
// LoadRig.
class LoadRigTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Skips the test when a broker it needs is not installed; otherwise starts rig_ with `options`
  // in the parameter's mode. The caller returns when IsSkipped() or HasFatalFailure().
  void StartRig(LoadRig::Options options);
  void TearDown() override { rig_.reset(); }

  bool rabbitMode_ = false;
  std::unique_ptr<LoadRig> rig_;
  int pushPort_ = 0;
};

}  // namespace testsupport
