/*
 * Produces numbered alarm pushes and runs a complete bench around the driver, so that acknowledged
 * numbers can be compared with delivered ones. LoadRig::Start brings up the brokers and
 * simulators, attaches a collector and writes the driver's directory, but leaves launching the
 * driver to StartDriver. SteadyPushes then posts NumberedAlarm bodies from several threads, and
 * Arrived reads the numbers back out of the collected messages through AlarmNumber. The model, the
 * push and the parser share fixed names such as asset01, host-01 and chn1_bj, so a change to one
 * must be carried to the others.
 */
#include "support/alarm_load.h"

#include <fmt/format.h>

#include <fstream>

#include "support/harness.h"

namespace testsupport {

std::string SingleAssetModel(int pushPort, int zavoPort) {
  return fmt::format(
      R"([{{"id":"m1","device":{{"driver":"zavo","settings":{{"iotHost":"127.0.0.1","iotPort":{},)"
      R"("zavoHost":"127.0.0.1","zavoPort":{},"interval":3600}},)"
      R"("tags":[{{"id":"chn1_bj","name":"alarm 1","chnName":"chn-1","tagType":"BJ"}}]}},)"
      R"("devices":[{{"id":"n1","uid":"asset01","device":{{"settings":{{"devname":"host-01"}}}}}}]}}])",
      pushPort, zavoPort);
}

std::string NumberedAlarm(int64_t number) {
  return fmt::format(
      R"({{"alarms":[{{"serialno":"SN0001","devip":"127.0.0.1","devport":0,"devname":"host-01",)"
      R"("chnname":"chn-1","chnno":1,"alarmtime":"2026-01-01 00:00:00","alarmmaintype":1001,)"
      R"("alarmsubtype":1011,"alarmstate":{},"uniquecode":"dev-01"}}]}})",
      number);
}

std::optional<int64_t> AlarmNumber(const std::string& payload) {
  auto p = ParsePoint(payload);
  if (!p || p->uid != "asset01") return std::nullopt;
  const auto* v = p->fields.if_contains("chn1_bj");
  if (v == nullptr) return std::nullopt;
  boost::system::error_code ec;
  // With an error code passed in, a value that is not a number or does not fit int64_t exactly is
  // reported in ec instead of thrown.
  auto n = v->to_number<int64_t>(ec);
  if (ec || n < kFirstAlarmNumber) return std::nullopt;
  return n;
}

}  // namespace testsupport

namespace testsupport {

using namespace std::chrono_literals;

base::Result<std::unique_ptr<LoadRig>> LoadRig::Start(Options options) {
  // Each early return below destroys the half-built rig, so the destructor has to cope with
  // members that were never set.
  std::unique_ptr<LoadRig> rig(new LoadRig());
  rig->options_ = options;
  auto mq = Mosquitto::Start({.persistent = true});
  if (!mq.ok()) return mq.error();
  rig->mosquitto_ = std::move(mq.value());
  if (options.rabbit) {
    auto r = Rabbit::Start({.durableData = true});
    if (!r.ok()) return r.error();
    rig->rabbitmq_ = std::move(r.value());
  }
  auto zavo = StartSim("zavo-sim", {"--hosts", "1", "--channels", "1", "--seed", "7"});
  if (!zavo.ok()) return zavo.error();
  rig->zavo_ = std::move(zavo->process);
  rig->zavoUrl = zavo->url;
  rig->dir_ = MakeTempDir("zavo-" + options.name);
  rig->pushPort = FreePort();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // platform-sim is told to read it.
  std::ofstream(rig->dir_ / "model.json") << SingleAssetModel(rig->pushPort, zavo->port);
  auto platform =
      StartSim("platform-sim", {"--config", (rig->dir_ / "model.json").string(), "--auto-start"});
  if (!platform.ok()) return platform.error();
  rig->platform_ = std::move(platform->process);

  const std::string sink = options.name + "-sink";
  if (options.rabbit) {
    auto c = AmqpCollector::Connect("127.0.0.1", rig->rabbitmq_->port(), "data", "data.#", sink);
    if (!c.ok()) return c.error();
    rig->amqpSink_ = std::move(c.value());
    // The consumer reads only inside WaitFor: a thread of its own keeps it reading, so that
    // nothing waits on the broker when it stops.
    LoadRig* r = rig.get();
    // SIZE_MAX messages are out of reach, so WaitFor reads until its 200 ms are up, and then the
    // stop flag is looked at again.
    rig->amqpReader_ = std::thread([r] {
      while (!r->stopReading_) {
        auto got = r->amqpSink_->WaitFor(SIZE_MAX, 200ms);
        std::lock_guard lock(r->mu_);
        // WaitFor returns the whole history each time, so the copy is replaced, not extended.
        r->amqpBodies_.clear();
        for (auto& m : got) r->amqpBodies_.push_back(std::move(m.body));
      }
    });
  } else {
    auto c = MqttCollector::Connect("127.0.0.1", rig->mosquitto_->port(), "data/#", sink);
    if (!c.ok()) return c.error();
    rig->mqttSink_ = std::move(c.value());
  }

  DriverDirSettings s;
  s.platformPort = platform->port;
  s.sendMethod = options.rabbit ? "rabbit" : "";
  s.mqttPort = rig->mosquitto_->port();
  s.rabbitPort = options.rabbit ? rig->rabbitmq_->port() : 0;
  s.pushPort = rig->pushPort;
  s.logLevel = options.logLevel;
  s.extra = options.extraConfig;
  if (!WriteDriverDir(rig->driverDir(), s))
    return base::Fail("cannot write the driver's directory");
  return rig;
}

// The reader thread uses amqpSink_, so it is joined before the sink is released, and both sinks go
// before the brokers they are connected to.
LoadRig::~LoadRig() {
  driver.reset();
  platform_.reset();
  zavo_.reset();
  stopReading_ = true;
  if (amqpReader_.joinable()) amqpReader_.join();
  amqpSink_.reset();
  mqttSink_.reset();
  mosquitto_.reset();
  rabbitmq_.reset();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

base::Error LoadRig::StartDriver() {
  std::string err;
  driver = Spawn({BinaryPath()}, &err, DriverEnv(), driverDir());
  if (!driver) return base::Fail("driver: " + err);
  return {};
}

void LoadRig::StopBroker() {
  if (options_.rabbit) {
    rabbitmq_->Stop();
  } else {
    mosquitto_->Stop();
  }
}

base::Error LoadRig::RestartBroker() {
  return options_.rabbit ? rabbitmq_->Restart() : mosquitto_->Restart();
}

LoadRig::Arrivals LoadRig::Arrived() {
  Arrivals a;
  // A redelivered alarm raises messages but not alarms: 1000005 arriving twice gives two messages
  // and one number.
  auto count = [&](const std::string& payload) {
    if (auto n = AlarmNumber(payload)) {
      ++a.messages;
      a.alarms.insert(*n);
    }
  };
  if (options_.rabbit) {
    std::lock_guard lock(mu_);
    for (const auto& b : amqpBodies_) count(b);
  } else {
    for (const auto& m : mqttSink_->WaitFor(0, 0ms)) count(m.payload);
  }
  return a;
}

size_t LoadRig::DriverLines(const std::string& what) {
  size_t n = 0;
  for (const auto& line : driver->Lines()) n += line.find(what) != std::string::npos;
  return n;
}

SteadyPushes::SteadyPushes(std::string url, int rate, int senders,
                           std::function<void(int64_t, bool)> answered, Clock::duration limit)
    : url_(std::move(url)), answered_(std::move(answered)) {
  // Time between two pushes of one sender: a rate of 50 with 4 senders gives 80000 µs. The rate
  // must not be zero.
  const auto every = std::chrono::microseconds(1000000 * senders / rate);
  for (int t = 0; t < senders; ++t) {
    senders_.emplace_back([this, every, limit, t, senders] {
      // Offsets the senders within the interval: with 80 ms and 4 senders they begin at 0, 20, 40
      // and 60 ms.
      auto due = start_ + every * t / senders;
      while (!stop_ && Clock::now() - start_ < limit) {
        std::this_thread::sleep_until(due);
        // The step is added to the due time, not to the current time, so after a slow answer the
        // sender catches up without sleeping.
        due += every;
        const int64_t n = next_++;
        auto r = Call("POST", url_, NumberedAlarm(n));
        answered_(n, r.ok() && r->status == 200);
      }
    });
  }
}

SteadyPushes::~SteadyPushes() { Stop(); }

void SteadyPushes::Wait() {
  for (auto& s : senders_) {
    if (s.joinable()) s.join();
  }
}

void SteadyPushes::Stop() {
  // Senders read the flag only at the top of their loop, so one that is asleep until its due time
  // still makes that push before it ends.
  stop_ = true;
  Wait();
}

void LoadRigTest::StartRig(LoadRig::Options options) {
  if (!MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
  rabbitMode_ = GetParam() == "rabbit";
  if (rabbitMode_ && !RabbitInstalled()) GTEST_SKIP() << "rabbitmq-server is not installed";
  options.rabbit = rabbitMode_;
  auto rig = LoadRig::Start(std::move(options));
  ASSERT_TRUE(rig.ok()) << rig.error().text();
  rig_ = std::move(rig.value());
  pushPort_ = rig_->pushPort;
}

}  // namespace testsupport
