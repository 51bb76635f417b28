#pragma once
// A rig for tests of the built binary: the driver beside both simulators and a real mosquitto,
// each started on free loopback ports and ended by PID, with the model document of two assets.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/brokers.h"
#include "support/harness.h"
#include "support/process.h"

namespace testsupport {

// The model: two assets on the alarm-platform simulator's hosts host-01 (uid `uid1`, worksheet
// "alarm_log") and host-02 (uid "asset02"), three tags on each of the channels chn-1 and chn-2
// with conversions that show in the published values; polling every 2 s.
std::string ModelDocument(int pushPort, int zavoPort, const std::string& uid1);

// The driver (MQTT mode) with zavo-sim, platform-sim and mosquitto.
class DriverRig {
 public:
  struct Options {
    int hosts = 2;                      // alarm-platform hosts
    int channels = 2;                   // channels per host
    bool autoStart = true;              // platform-sim sends "start" to every connection
    std::vector<std::string> zavoArgs;  // further zavo-sim flags
    // The model document for the push and alarm-platform ports; empty: ModelDocument(...,
    // "asset01").
    std::function<std::string(int pushPort, int zavoPort)> model;
    std::string logLevel = "DEBUG";  // the driver's "log.level"
    MosquittoOptions mosquitto;      // TLS listeners, ...
    // Changes the driver's configuration file before it is written (ports, more YAML).
    std::function<void(DriverDirSettings&)> driverSettings;
  };
  // Starts mosquitto, the simulators and a subscriber on "data/#"; the driver comes later.
  static base::Result<std::unique_ptr<DriverRig>> Start(Options options);
  ~DriverRig();  // ends the driver first, then its peers; removes the directory
  DriverRig(const DriverRig&) = delete;
  DriverRig& operator=(const DriverRig&) = delete;

  // Starts the binary in a working directory with etc/config.yaml pointing at the peers; `env`
  // adds or overrides KEY=VALUE settings. Waits for its version line.
  base::Error StartDriver(std::vector<std::string> env = {});
  // Ends platform-sim (SIGTERM, by PID) and waits for it.
  void StopPlatform();
  // Starts platform-sim again on the same port with the same flags.
  base::Error StartPlatform();

  ChildProcess& driver() { return *driver_; }
  ChildProcess& platform() { return *platform_; }
  ChildProcess& zavo() { return *zavo_; }
  Mosquitto& mosquitto() { return *mosquitto_; }
  // Point messages published so far (waits up to `wait` for at least `atLeast`).
  std::vector<MqttMessage> Points(size_t atLeast = 0,
                                  std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Registrations held by zavo-sim, as JSON text of the list ("" when unreachable).
  std::string Registrations();
  // The driver's output, the simulators' tails and the points, for failure messages.
  std::string Diagnostics();

  std::string zavoUrl, platformUrl, pushUrl;  // http://127.0.0.1:PORT (pushUrl: .../zavo)
  int pushPort = 0, zavoPort = 0, platformPort = 0;

 private:
  DriverRig() = default;
  Options options_;
  std::filesystem::path dir_;
  std::unique_ptr<Mosquitto> mosquitto_;
  std::unique_ptr<MqttCollector> points_;
  std::unique_ptr<ChildProcess> zavo_, platform_, driver_;
};

// The resident set size of a process in KiB from /proc/PID/status; 0 when unreadable.
long RssKiB(int pid);

}  // namespace testsupport
