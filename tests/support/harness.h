#pragma once
// Helpers for tests that run the built binary against the simulators and a real broker: HTTP calls
// with short limits, child processes and their listening ports, bounded polling, published point
// messages, and the driver's working directory.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/client.h"
#include "support/eventually.h"
#include "support/process.h"

namespace testsupport {

// One HTTP request on loopback: 5 s to connect, 10 s in all. A POST always sends a body.
base::Result<net::http::Response> Call(const std::string& method, const std::string& url,
                                       std::string body = {});

// Starts `argv` with `env` (KEY=VALUE) added in `cwd`; nullptr with the reason in *err.
std::unique_ptr<ChildProcess> Spawn(std::vector<std::string> argv, std::string* err,
                                    std::vector<std::string> env = {},
                                    std::filesystem::path cwd = {});

// The port of the first output line containing `marker` ("... listening on 127.0.0.1:PORT"),
// waited for at most 20 s.
std::optional<int> ListeningPort(ChildProcess& child, std::string_view marker);

// A simulator of build/tools, started and listening on 127.0.0.1.
struct Sim {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
  std::string url;  // http://127.0.0.1:PORT
};

// Starts build/tools/<tool> with "--port <port>" (0: a free one) and `args`, and waits for its
// "<tool> listening on" line.
base::Result<Sim> StartSim(const std::string& tool, std::vector<std::string> args, int port = 0);

// A point message as published: its uid, fields and time.
struct PointMessage {
  std::string uid;
  boost::json::object fields;
  int64_t time = 0;
};

// nullopt unless `payload` is a JSON object with "uid", "fields" and "time".
std::optional<PointMessage> ParsePoint(const std::string& payload);

// The runtime settings a test gives the binary (etc/config.yaml).
struct DriverDirSettings {
  std::string logLevel = "DEBUG";
  int platformPort = 0;  // gateway, control channel and every service
  std::string ak = "guest";
  std::string sk = "guest";  // also the AMQP password
  std::string driverId = "drv-test";
  std::string driverName = "zavo test";
  std::string sendMethod;  // "rabbit" publishes points over AMQP
  int mqttPort = 0;
  std::string mqttUsername;
  std::string mqttPassword;
  int rabbitPort = 0;
  int pushPort = 0;   // "server.port"
  std::string extra;  // more YAML lines, appended as they are
};

// Creates `dir` with schema.json (from the source tree) and etc/config.yaml; false on failure.
bool WriteDriverDir(const std::filesystem::path& dir, const DriverDirSettings& settings);

// The environment the binary needs besides its configuration file: the test runner's HOST and
// PORT must not reach it.
std::vector<std::string> DriverEnv();

}  // namespace testsupport
