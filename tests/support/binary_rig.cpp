/*
 * Runs the driver against two simulators and a mosquitto broker, and gathers what a test needs to
 * judge or explain the result. Start brings up the broker first, then zavo-sim, then platform-sim
 * with a model that names the ports chosen so far, and last a subscriber for the points.
 * StartDriver comes after that, because its configuration is built from the ports Start recorded.
 * Points and Registrations read the outcome, while Diagnostics joins process output and points
 * into one text for failures.
 */
#include "support/binary_rig.h"

#include <fmt/format.h>
#include <signal.h>

#include <fstream>
#include <sstream>

namespace testsupport {

using namespace std::chrono_literals;

std::string ModelDocument(int pushPort, int zavoPort, const std::string& uid1) {
  std::string tags;
  for (int c = 1; c <= 2; ++c) {
    if (c > 1) tags += ",";
    tags += fmt::format(
        R"({{"id":"chn{0}_bj","name":"alarm {0}","chnName":"chn-{0}","tagType":"BJ","mod":10}},)"
        R"({{"id":"chn{0}_zx","name":"online {0}","chnName":"chn-{0}","tagType":"ZX",)"
        R"("tagValue":{{"minRaw":0,"maxRaw":1,"minValue":0,"maxValue":100}}}},)"
        R"({{"id":"chn{0}_bf","name":"armed {0}","chnName":"chn-{0}","tagType":"BF","fixed":0}})",
        c);
  }
  // The tags text goes in as an argument, so its single braces are not parsed as format fields.
  return fmt::format(
      R"([{{"id":"m1","device":{{"driver":"zavo","settings":{{"iotHost":"127.0.0.1","iotPort":{},)"
      R"("zavoHost":"127.0.0.1","zavoPort":{},"interval":2,"extName":"alarms"}},"tags":[{}]}},)"
      R"("devices":[{{"id":"n1","uid":"{}","device":{{"settings":{{"devname":"host-01","extName":"alarm_log"}}}}}},)"
      R"({{"id":"n2","uid":"asset02","device":{{"settings":{{"devname":"host-02"}}}}}}]}}])",
      pushPort, zavoPort, tags, uid1);
}

base::Result<std::unique_ptr<DriverRig>> DriverRig::Start(Options options) {
  std::unique_ptr<DriverRig> rig(new DriverRig());
  rig->options_ = options;
  auto mq = Mosquitto::Start(options.mosquitto);
  if (!mq.ok()) return mq.error();
  rig->mosquitto_ = std::move(mq.value());

  std::vector<std::string> zargs{"--hosts",    std::to_string(options.hosts),
                                 "--channels", std::to_string(options.channels),
                                 "--seed",     "7"};
  zargs.insert(zargs.end(), options.zavoArgs.begin(), options.zavoArgs.end());
  auto zavo = StartSim("zavo-sim", std::move(zargs));
  if (!zavo.ok()) return zavo.error();
  rig->zavo_ = std::move(zavo->process);
  rig->zavoPort = zavo->port;
  rig->zavoUrl = zavo->url;

  rig->dir_ = MakeTempDir("zavo-rig");
  rig->pushPort = FreePort();
  rig->pushUrl = fmt::format("http://127.0.0.1:{}/zavo", rig->pushPort);
  std::ofstream(rig->dir_ / "model.json")
      << (options.model ? options.model(rig->pushPort, rig->zavoPort)
                        : ModelDocument(rig->pushPort, rig->zavoPort, "asset01"));
  // A base::Error tests true on success, so the negated test is the failure path.
  if (auto e = rig->StartPlatform(); !e) return e;

  // Subscribed before the driver can be started, so its first points are not missed. Without a
  // session id the subscription does not outlive the connection.
  auto sub = MqttCollector::Connect("127.0.0.1", rig->mosquitto_->port(), "data/#");
  if (!sub.ok()) return sub.error();
  rig->points_ = std::move(sub.value());
  return rig;
}

// The subscriber disconnects while mosquitto still runs, and the directory goes last because the
// driver works inside it. Resetting a process that was never started does nothing.
DriverRig::~DriverRig() {
  driver_.reset();
  platform_.reset();
  zavo_.reset();
  points_.reset();
  mosquitto_.reset();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// platformPort is still 0 on the first call. The port that StartSim reports is stored, so a later
// call asks for the same one and the driver's configuration stays valid.
base::Error DriverRig::StartPlatform() {
  std::vector<std::string> args{"--config", (dir_ / "model.json").string()};
  if (options_.autoStart) args.push_back("--auto-start");
  auto platform = StartSim("platform-sim", std::move(args), platformPort);
  if (!platform.ok()) return platform.error();
  platform_ = std::move(platform->process);
  platformPort = platform->port;
  platformUrl = platform->url;
  return {};
}

// platform_ stays set after the process has ended, so Diagnostics can still ask it for its output.
void DriverRig::StopPlatform() {
  if (!platform_) return;
  platform_->Signal(SIGTERM);
  platform_->Wait(10s);
}

base::Error DriverRig::StartDriver(std::vector<std::string> env) {
  const auto wd = dir_ / "driver";
  DriverDirSettings settings;
  settings.driverId = "drv-rig";
  settings.logLevel = options_.logLevel;
  settings.platformPort = platformPort;
  settings.mqttPort = mosquitto_->port();
  settings.pushPort = pushPort;
  // Runs after the defaults are filled in, so the hook can replace any of them, ports included.
  if (options_.driverSettings) options_.driverSettings(settings);
  if (!WriteDriverDir(wd, settings)) return base::Fail("cannot write " + wd.string());
  auto all = DriverEnv();
  all.insert(all.end(), env.begin(), env.end());
  env = std::move(all);
  std::string err;
  driver_ = Spawn({BinaryPath()}, &err, std::move(env), wd);
  if (!driver_) return base::Fail("driver: " + err);
  // On a timeout driver_ is kept, which lets Diagnostics put the driver's own output into the
  // error.
  if (!driver_->WaitForLine("版本:", 20s)) return base::Fail("no version line: " + Diagnostics());
  return {};
}

std::vector<MqttMessage> DriverRig::Points(size_t atLeast, std::chrono::milliseconds wait) {
  return points_->WaitFor(atLeast, wait);
}

std::string DriverRig::Registrations() {
  auto r = Call("GET", zavoUrl + "/sim/registrations");
  // Only a failed call gives an empty string; the HTTP status is not looked at.
  return r.ok() ? r->body : "";
}

std::string DriverRig::Diagnostics() {
  auto tail = [](ChildProcess* p, size_t n) {
    if (!p) return std::string("(not running)\n");
    auto lines = p->Lines();
    std::string out;
    // The comparison keeps the unsigned subtraction from wrapping: 250 lines with n = 200 start at
    // index 50, and 30 lines start at 0.
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
      out += lines[i] + "\n";
    }
    return out;
  };
  std::string out = "--- driver (last 200 lines) ---\n" + tail(driver_.get(), 200);
  out += "--- platform-sim (last 40 lines) ---\n" + tail(platform_.get(), 40);
  out += "--- zavo-sim (last 40 lines) ---\n" + tail(zavo_.get(), 40);
  const auto points = Points();
  out += fmt::format("--- points: {} ---\n", points.size());
  for (size_t i = points.size() > 20 ? points.size() - 20 : 0; i < points.size(); ++i) {
    out += points[i].topic + " " + points[i].payload + "\n";
  }
  return out;
}

long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // Skips the six characters of the label; the stream then passes over the padding and stops
      // at the unit, so "VmRSS:   5120 kB" gives 5120.
      std::istringstream fields(line.substr(6));
      long kib = 0;
      fields >> kib;
      return kib;
    }
  }
  return 0;
}

}  // namespace testsupport
