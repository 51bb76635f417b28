#pragma once
// What the driver tests share: the runtime's App (testsupport::FakeApp), a double of the service
// client (records worksheet rows), the alarm-platform simulator on loopback, the push endpoint on
// loopback and a driver wired to all of them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/log.h"
#include "bridge/driver_zavo.h"
#include "net/client.h"
#include "net/server.h"
#include "platform_api/servicev2.h"
#include "runtime/contract.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/harness.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/service_client_stub.h"

namespace bridge::testing {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FakeApp;
using testsupport::LogCapture;

// Reads a whole temporary file written by a logger or a print.
inline std::string ReadAll(std::FILE* f) { return testsupport::ReadWhole(f); }

struct SavedRow {
  std::string table;
  std::string body;  // the request body as the client would send it
};

// The service client as the driver sees it: records worksheet rows; every other operation is
// unused and fails.
class RecordingServiceClient final : public testsupport::ServiceClientStub {
 public:
  // The calls (0-based, in arrival order) that fail.
  void FailCalls(std::set<size_t> calls) {
    std::lock_guard lock(mu_);
    failCalls_ = std::move(calls);
  }
  std::vector<SavedRow> Rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }

  Error SaveExt(const std::string& tableName, const Payload& data, Target) override {
    std::lock_guard lock(mu_);
    const size_t call = calls_++;
    if (failCalls_.count(call)) return base::Fail("worksheet down");
    rows_.push_back({tableName, data.body()});
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<SavedRow> rows_;
  std::set<size_t> failCalls_;
  size_t calls_ = 0;
};

// The alarm-platform simulator on a loopback port, serving the devices of `devicesJson`.
class ZavoSim {
 public:
  explicit ZavoSim(const std::string& devicesJson) {
    const auto file = dir_.path() / "devices.json";
    std::ofstream(file) << devicesJson;
    auto sim = testsupport::StartSim("zavo-sim", {"--devices", file.string(), "--seed", "1"});
    if (!sim.ok()) {
      ADD_FAILURE() << sim.error().text();
      return;
    }
    sim_ = std::move(sim.value());
    port_ = sim_.port;
  }

  int Port() const { return port_; }
  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }

  net::http::Response Call(const std::string& method, const std::string& target,
                           std::string body = {}) const {
    net::http::Request req;
    req.method = method;
    req.url = Base() + target;
    if (!body.empty()) req.body = std::move(body);
    req.timeout = 5s;
    auto res = net::http::Do(req);
    if (!res) ADD_FAILURE() << res.error().text();
    return res ? *res : net::http::Response{};
  }
  // Forces the answer of one API route until ClearOverrides.
  void Override(const std::string& method, const std::string& path, int status,
                const std::string& body = "") const {
    base::json::Value v =
        boost::json::object{{"method", method}, {"path", path}, {"status", status}, {"body", body}};
    std::string text;
    (void)base::json::AppendValue(text, v);
    Call("POST", "/sim/override", text);
  }
  void ClearOverrides() const { Call("DELETE", "/sim/override"); }
  // The registrations held, as the simulator lists them (JSON).
  std::string Registrations() const { return Call("GET", "/sim/registrations").body; }

 private:
  const testsupport::TempDir dir_{"zavo-sim"};
  testsupport::Sim sim_;  // ended before its directory goes
  int port_ = 0;
};

// Two alarm hosts: "hostA" (channels zone1, zone2) and "hostB" (zone1), with fixed states.
inline const char* kSimDevices = R"({"devices":[
  {"uniquecode":"dev-A","serialno":"sA","devip":"10.0.0.1","devport":8000,"devname":"hostA",
   "channels":[
     {"chnuniquecode":"chn-A1","chnname":"zone1","chnno":1,
      "states":[{"statustype":1,"statusvalue":1},{"statustype":7,"statusvalue":0}]},
     {"chnuniquecode":"chn-A2","chnname":"zone2","chnno":2,
      "states":[{"statustype":6,"statusvalue":1}]}]},
  {"uniquecode":"dev-B","serialno":"sB","devip":"10.0.0.2","devport":8000,"devname":"hostB",
   "channels":[
     {"chnuniquecode":"chn-B1","chnname":"zone1","chnno":1,
      "states":[{"statustype":7,"statusvalue":1}]}]}]})";

// A tag of the configuration document.
inline std::string TagJson(const std::string& id, const std::string& chn, const std::string& type) {
  return fmt::format(R"({{"id":"{}","name":"{}","chnName":"{}","tagType":"{}"}})", id, id, chn,
                     type);
}

// A configuration document of one model whose assets are given as JSON objects.
inline std::string ConfigJson(int iotPort, int zavoPort, int interval,
                              const std::vector<std::string>& nodes) {
  std::string list;
  for (const auto& n : nodes) list += (list.empty() ? "" : ",") + n;
  return fmt::format(
      R"([{{"id":"model-1","device":{{"settings":{{"iotHost":"127.0.0.1","iotPort":{},)"
      R"("zavoHost":"127.0.0.1","zavoPort":{},"interval":{},"extName":"model-sheet"}},"tags":[]}},)"
      R"("devices":[{}]}}])",
      iotPort, zavoPort, interval, list);
}

inline std::string NodeJson(const std::string& id, const std::string& uid,
                            const std::string& devname, const std::string& extName,
                            const std::vector<std::string>& tags) {
  std::string list;
  for (const auto& t : tags) list += (list.empty() ? "" : ",") + t;
  return fmt::format(
      R"({{"id":"{}","uid":"{}","device":{{"settings":{{"devname":"{}","extName":"{}"}},"tags":[{}]}}}})",
      id, uid, devname, extName, list);
}

// The tag IDs of a point's fields and their values, e.g. "bj-1=0,zx-1=1".
inline std::string FieldsText(const runtime::Point& p) {
  std::string out;
  for (const auto& f : p.Fields) {
    std::string tag;
    (void)f.Tag.encode(tag);
    base::json::Value v = boost::json::parse(tag);
    std::string value;
    (void)base::json::Append(value, f.Value);
    out += (out.empty() ? "" : ",") + std::string(v.at("id").as_string()) + "=" + value;
  }
  return out;
}

// The simulator, the push endpoint and a driver with recording doubles, ready to start.
class DriverFixture : public ::testing::Test {
 protected:
  explicit DriverFixture(PushQueueSettings push = {.queueSize = 64, .waitLimit = 2s, .workers = 2})
      : sim_(kSimDevices), push_(push) {
    loop_.Start();
  }

  void SetUp() override {
    base::StdLogger().SetLevel(base::Level::kDebug);
    out_ = std::tmpfile();
    auto client = std::make_unique<RecordingServiceClient>();
    service_ = client.get();
    DriverOptions options;
    options.apiClient = std::move(client);
    options.push = push_;
    options.retryDelay = 100ms;
    options.zavoLimits = {.connect = 2s, .request = 5s};
    options.nowMs = [] { return int64_t{1700000000123}; };
    options.out = out_;
    options.loop = &loop_.context();
    options.journal = journal_;
    server_ = std::make_unique<net::http::Server>();
    driver_ = NewDriverZavo(*server_, std::move(options));
    driver_->RegisterRoute(server_->Group("/zavo"));
    ASSERT_TRUE(server_->Listen("127.0.0.1", uint16_t{0}));
  }

  void TearDown() override {
    server_->Stop();
    driver_.reset();
    server_.reset();
    loop_.Stop();
    base::StdLogger().SetLevel(base::Level::kInfo);
    base::FlushLogs();  // the prints to out_ go through the log writer
    std::fclose(out_);
  }

  int Port() const { return server_->Port(); }

  // hostA with tags on zone1 (BJ twice, ZX) and an untyped-channel BJ tag, writing rows into
  // "alarm-sheet"; hostB with a BJ tag on zone1 and no worksheet.
  std::string DefaultConfig(int interval = 60, const std::string& uidA = "uid-A") const {
    return ConfigJson(Port(), sim_.Port(), interval,
                      {NodeJson("node-A", uidA, "hostA", "alarm-sheet",
                                {TagJson("zx-1", "zone1", "ZX"), TagJson("bj-1", "zone1", "BJ"),
                                 TagJson("bj-1b", "zone1", "BJ"), TagJson("bj-0", "", "BJ"),
                                 TagJson("bf-2", "zone2", "BF")}),
                       NodeJson("node-B", "uid-B", "hostB", "", {TagJson("bj-B", "zone1", "BJ")})});
  }

  net::http::Response Post(const std::string& path, const std::string& body) const {
    net::http::Request req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/zavo{}", Port(), path);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = 10s;
    auto res = net::http::Do(req);
    if (!res) ADD_FAILURE() << res.error().text();
    return res ? *res : net::http::Response{};
  }

  // What the driver printed to its standard output.
  std::string Printed() { return ReadAll(out_); }

  ZavoSim sim_;
  PushQueueSettings push_;
  FakeApp app_;
  RecordingServiceClient* service_ = nullptr;
  std::FILE* out_ = nullptr;
  base::EventLoop loop_{1};
  std::unique_ptr<net::http::Server> server_;
  std::shared_ptr<PushJournal> journal_;  // set before SetUp to journal the pushes
  std::unique_ptr<driverZavo> driver_;
};

}  // namespace bridge::testing
