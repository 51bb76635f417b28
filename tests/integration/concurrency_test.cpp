// Concurrency of the built binary: several clients push alarms at once while polling runs every
// second and the platform reloads (and once restarts) the driver over the control channel. Every
// pushed alarm becomes its point, every worksheet row is written, every reload is answered, and
// the process stays healthy and ends cleanly. Under the sanitizer builds the binary's own reports
// (data races, memory errors) end up in its output, which the test checks as well.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/binary_rig.h"
#include "support/brokers.h"
#include "support/harness.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::Eventually;
using testsupport::ParsePoint;
namespace bj = boost::json;

constexpr int kChannels = 4;
constexpr int kClients = 4;
constexpr int kPushesPerClient = 40;
constexpr int kFirstValue = 1000;  // alarm states from here on: polled states are 0 or 1

// Two assets on the simulator's hosts host-01 (with a worksheet) and host-02, each with an alarm
// tag and an online tag per channel; polling every second.
std::string ModelDocument(int pushPort, int zavoPort) {
  std::string tags;
  for (int c = 1; c <= kChannels; ++c) {
    if (c > 1) tags += ",";
    tags += fmt::format(
        R"({{"id":"chn{0}_bj","name":"alarm {0}","chnName":"chn-{0}","tagType":"BJ"}},)"
        R"({{"id":"chn{0}_zx","name":"online {0}","chnName":"chn-{0}","tagType":"ZX"}})",
        c);
  }
  return fmt::format(
      R"([{{"id":"m1","device":{{"driver":"zavo","settings":{{"iotHost":"127.0.0.1","iotPort":{},)"
      R"("zavoHost":"127.0.0.1","zavoPort":{},"interval":1}},"tags":[{}]}},)"
      R"("devices":[{{"id":"n1","uid":"c-asset01","device":{{"settings":{{"devname":"host-01",)"
      R"("extName":"alarm_log"}}}}}},)"
      R"({{"id":"n2","uid":"c-asset02","device":{{"settings":{{"devname":"host-02"}}}}}}]}}])",
      pushPort, zavoPort, tags);
}

// One push of two alarms with the same unique state, one per host, on the client's channel.
std::string AlarmBody(int client, int value) {
  const int chn = client % kChannels + 1;
  std::string alarms;
  for (const char* host : {"host-01", "host-02"}) {
    if (!alarms.empty()) alarms += ",";
    alarms +=
        fmt::format(R"({{"devname":"{}","chnname":"chn-{}","alarmtime":"2026-12-16 05:00:00",)"
                    R"("alarmmaintype":1004,"alarmsubtype":1011,"alarmstate":{}}})",
                    host, chn, value);
  }
  return R"({"alarms":[)" + alarms + "]}";
}

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    testsupport::DriverRig::Options options;
    options.channels = kChannels;
    options.model = ModelDocument;
    options.logLevel = "INFO";
    auto rig = testsupport::DriverRig::Start(std::move(options));
    ASSERT_TRUE(rig.ok()) << rig.error().text();
    rig_ = std::move(rig.value());
    auto err = rig_->StartDriver();
    ASSERT_TRUE(err) << err.text();
  }

  // The alarm points seen so far, as (uid, value) pairs, and the number of polled points.
  std::pair<std::set<std::pair<std::string, int64_t>>, size_t> Seen() {
    std::set<std::pair<std::string, int64_t>> alarms;
    size_t polled = 0;
    for (const auto& m : rig_->Points()) {
      auto p = ParsePoint(m.payload);
      if (!p) continue;
      if (p->fields.size() == 1) {
        const auto& value = p->fields.begin()->value();
        if (value.is_number() && value.to_number<int64_t>() >= kFirstValue) {
          alarms.emplace(p->uid, value.to_number<int64_t>());
          continue;
        }
      }
      ++polled;
    }
    return {std::move(alarms), polled};
  }

  size_t Rows() {
    auto r = Call("GET", rig_->platformUrl + "/sim/rows?table=alarm_log");
    if (!r.ok()) return 0;
    boost::system::error_code ec;
    auto v = bj::parse(r->body, ec);
    return !ec && v.is_array() ? v.as_array().size() : 0;
  }

  std::string Diagnostics() { return rig_->Diagnostics(); }

  std::unique_ptr<testsupport::DriverRig> rig_;
};

TEST_F(Concurrency, PushesPollingAndReloadsAtOnceLoseNothing) {
  // started by the platform's "start": the registration at the alarm platform, then polling
  ASSERT_TRUE(Eventually(
      [&] {
        return rig_->Registrations().find(fmt::format(":{}/zavo/alarm", rig_->pushPort)) !=
               std::string::npos;
      },
      60s))
      << Diagnostics();
  ASSERT_TRUE(Eventually([&] { return Seen().second > 0; }, 20s)) << Diagnostics();

  const std::string pushUrl = rig_->pushUrl + "/alarm";
  std::atomic<int> pushFailures{0};
  std::atomic<int> clientsDone{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPushesPerClient; ++i) {
        auto r = Call("POST", pushUrl, AlarmBody(c, kFirstValue + c * kPushesPerClient + i));
        if (!r.ok() || r->status != 200) ++pushFailures;
        std::this_thread::sleep_for(50ms);
      }
      ++clientsDone;
    });
  }
  // reloads (and one restart) one after another while the clients push
  std::vector<std::string> requests;
  for (int n = 0; clientsDone.load() < kClients || n < 3; ++n) {
    const std::string action = n == 2 ? "start" : "reload";
    const std::string id = fmt::format("{}-{}", action, n);
    auto r = Call("POST", rig_->platformUrl + "/sim/send?action=" + action + "&requestId=" + id);
    EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().text());
    requests.push_back(id);
    std::this_thread::sleep_for(1500ms);
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(pushFailures.load(), 0);

  // every alarm of every push became its point
  std::set<std::pair<std::string, int64_t>> expected;
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kPushesPerClient; ++i) {
      for (const char* uid : {"c-asset01", "c-asset02"}) {
        expected.emplace(uid, kFirstValue + c * kPushesPerClient + i);
      }
    }
  }
  EXPECT_TRUE(Eventually([&] { return Seen().first == expected; }, 60s))
      << "alarm points: " << Seen().first.size() << " of " << expected.size() << "\n"
      << Diagnostics();
  // and host-01's alarms their worksheet rows
  EXPECT_TRUE(Eventually([&] { return Rows() == expected.size() / 2; }, 30s))
      << "rows: " << Rows() << "\n"
      << Diagnostics();

  // every control request was answered with success, in order
  auto replies = [&] {
    std::vector<std::pair<std::string, int64_t>> out;
    auto r = Call("GET", rig_->platformUrl + "/sim/replies");
    if (!r.ok()) return out;
    boost::system::error_code ec;
    auto v = bj::parse(r->body, ec);
    if (ec || !v.is_array()) return out;
    for (const auto& e : v.as_array()) {
      const auto* json = e.as_object().if_contains("json");
      if (!json || !json->is_object()) continue;
      const auto& o = json->as_object();
      const auto* id = o.if_contains("requestId");
      const auto* code =
          o.if_contains("data") ? o.at("data").as_object().if_contains("code") : nullptr;
      if (id && id->is_string() && code && code->is_number()) {
        out.emplace_back(std::string(id->as_string()), code->to_number<int64_t>());
      }
    }
    return out;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        size_t answered = 0;
        for (const auto& [id, code] : replies()) {
          answered += std::find(requests.begin(), requests.end(), id) != requests.end();
        }
        return answered == requests.size();
      },
      60s))
      << Diagnostics();
  for (const auto& [id, code] : replies()) {
    if (std::find(requests.begin(), requests.end(), id) != requests.end()) {
      EXPECT_EQ(code, 200) << id;
    }
  }

  // still polling after the last reload, still answering pushes
  const size_t polled = Seen().second;
  EXPECT_TRUE(Eventually([&] { return Seen().second > polled; }, 20s)) << Diagnostics();
  auto last = Call("POST", pushUrl, AlarmBody(0, kFirstValue - 1));
  EXPECT_TRUE(last.ok() && last->status == 200);

  auto& driver = rig_->driver();
  driver.Signal(SIGTERM);
  auto status = driver.Wait(30s);
  ASSERT_TRUE(status.has_value()) << Diagnostics();
  EXPECT_EQ(*status, 0) << Diagnostics();
  EXPECT_EQ(testsupport::SanitizerReport(driver.Output()), "") << driver.Output();
}

}  // namespace
