// The built binary through faults of its peers: the IoT platform closing the control channel,
// refusing connections for a minute and failing the configuration query, and an alarm platform
// that accepts requests and never answers, during a start and during polling. The process keeps
// answering pushes, its waits end at their limits, the redial schedule holds, and it recovers
// when the peer returns. The measured figures are printed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_rig.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Call;
using testsupport::DriverRig;
using testsupport::Eventually;
using Clock = std::chrono::steady_clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Short alarm-platform limits, so a silent alarm platform costs seconds, not minutes.
const std::vector<std::string> kShortLimits{"ZAVO.CONNECTTIMEOUT=2", "ZAVO.REQUESTTIMEOUT=2"};
constexpr auto kRequestLimit = 2s;

constexpr std::string_view kAlarm =
    R"({"alarms":[{"devname":"host-01","chnname":"chn-1","alarmtime":"2026-01-02 03:04:05",)"
    R"("alarmmaintype":1001,"alarmsubtype":1011,"alarmstate":1}]})";

constexpr std::string_view kDialFailed = "尝试重新连接WebSocket第";

class PlatformFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    auto rig = DriverRig::Start({});
    ASSERT_TRUE(rig.ok()) << rig.error().text();
    rig_ = std::move(rig.value());
  }

  // Sends an alarm push; true when it was acknowledged within 2 s.
  bool PushAnswered() {
    net::http::Request req;
    req.method = "POST";
    req.url = rig_->pushUrl + "/alarm";
    req.body = std::string(kAlarm);
    req.connectTimeout = 2s;
    req.timeout = 2s;
    auto r = net::http::Do(req);
    return r.ok() && r->status == 200 && r->body.find(R"("code":0)") != std::string::npos;
  }

  // Points of a polling run (they carry the "ZX" tags) and of alarm pushes (one "BJ" field).
  size_t PolledPoints() { return Count(R"("chn1_zx")"); }
  size_t PushedPoints() { return Count(R"("fields":{"chn1_bj":10})"); }
  size_t Count(std::string_view needle) {
    size_t n = 0;
    for (const auto& m : rig_->Points()) n += m.payload.find(needle) != std::string::npos;
    return n;
  }
  // Waits for the next polling point after now; the time it took, or nullopt.
  std::optional<Clock::duration> NextPoll(std::chrono::milliseconds limit) {
    const size_t before = PolledPoints();
    const auto t0 = Clock::now();
    if (!Eventually([&] { return PolledPoints() > before; }, limit)) return std::nullopt;
    return Clock::now() - t0;
  }

  // The driver's error lines that name `what`.
  size_t ErrorLines(std::string_view what) {
    size_t n = 0;
    for (const auto& line : rig_->driver().Lines()) {
      n += line.find(what) != std::string::npos && line.find("level=error") != std::string::npos;
    }
    return n;
  }

  bool Registered() { return rig_->Registrations().find("/zavo/alarm") != std::string::npos; }

  size_t ReplyCount(std::string_view text) {
    size_t n = 0;
    for (const auto& line : rig_->platform().Lines()) {
      n += line.rfind("reply ", 0) == 0 && line.find(text) != std::string::npos;
    }
    return n;
  }

  std::unique_ptr<DriverRig> rig_;
};

TEST_F(PlatformFaults, ConfigurationQueryFailureThenClosedChannelsAreRedialledAtOnce) {
  // the configuration query fails from the first connection on
  auto f = Call("POST", rig_->platformUrl + "/sim/fault?path=/driver/driver/&status=500");
  ASSERT_TRUE(f.ok() && f->status == 200) << (f.ok() ? f->body : f.error().text());
  {
    auto err = rig_->StartDriver(kShortLimits);
    ASSERT_TRUE(err) << err.text() << "\n" << rig_->Diagnostics();
  }

  // "start" is answered 400 with the query's error and the driver is not started
  ASSERT_TRUE(Eventually([&] { return ReplyCount("查询配置错误,") == 1; }, 30s))
      << rig_->Diagnostics();
  EXPECT_NE(rig_->platform().Output().find(R"("code":400)"), std::string::npos);
  EXPECT_FALSE(Registered()) << rig_->Registrations();
  // pushes are still taken; with no registry they become no points
  EXPECT_TRUE(PushAnswered()) << rig_->Diagnostics();

  // the platform mends its configuration service and sends "start" again
  const auto mended = Clock::now();
  ASSERT_TRUE(Call("DELETE", rig_->platformUrl + "/sim/fault").ok());
  ASSERT_TRUE(Call("POST", rig_->platformUrl + "/sim/send?action=start").ok());
  ASSERT_TRUE(Eventually([&] { return ReplyCount("驱动启动成功") == 1; }, 20s))
      << rig_->Diagnostics();
  EXPECT_TRUE(Registered()) << rig_->Registrations();
  ASSERT_TRUE(NextPoll(15s)) << rig_->Diagnostics();
  const double recovery = Secs(Clock::now() - mended);
  EXPECT_TRUE(PushAnswered());
  EXPECT_TRUE(Eventually([&] { return PushedPoints() >= 1; }, 10s)) << rig_->Diagnostics();
  std::printf(
      "figure: configuration query 500 -> recovered (registered, polled) %.1f s after "
      "the query was mended and \"start\" sent\n",
      recovery);

  // the platform closes the channel, with a close frame and by dropping the connection: the
  // driver dials again at once and, started again by the platform, registers again
  size_t connections = 1;
  for (const std::string mode : {"frame", "drop"}) {
    SCOPED_TRACE(mode);
    const std::string before = rig_->Registrations();
    const size_t started = ReplyCount("驱动启动成功");
    const auto t0 = Clock::now();
    auto r = Call("POST", rig_->platformUrl + "/sim/close?mode=" + mode);
    ASSERT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().text());
    ++connections;
    ASSERT_TRUE(rig_->platform().WaitForCount("ws connected", connections, 10s))
        << rig_->Diagnostics();
    const double redial = Secs(Clock::now() - t0);
    // "at once": no wait of the dial schedule (10 s) before the new dial
    EXPECT_LT(redial, 5.0);
    ASSERT_TRUE(Eventually([&] { return ReplyCount("驱动启动成功") == started + 1; }, 20s))
        << rig_->Diagnostics();
    EXPECT_TRUE(Registered());
    EXPECT_NE(rig_->Registrations(), before) << "a fresh client id is registered";
    EXPECT_TRUE(NextPoll(15s)) << rig_->Diagnostics();
    std::printf(
        "figure: control channel closed (%s) -> redialled after %.2f s, recovered "
        "(started, polled) after %.1f s\n",
        mode.c_str(), redial, Secs(Clock::now() - t0));
  }
  EXPECT_NE(rig_->driver().Output().find("服务端关闭,"), std::string::npos);
}

// Records when the driver logs its n-th failed dial, n = 1 .. count, on a thread of its own.
class DialFailures {
 public:
  DialFailures(testsupport::ChildProcess& driver, size_t count, std::chrono::seconds limit)
      : thread_([this, &driver, count, limit] {
          for (size_t n = 1; n <= count; ++n) {
            if (!driver.WaitForCount(kDialFailed, n, limit)) return;
            std::lock_guard lock(mu_);
            times_.push_back(Clock::now());
          }
        }) {}
  ~DialFailures() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;  // guards times_
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

TEST_F(PlatformFaults, PlatformDownForAMinuteWithSilentAlarmPlatformDuringPollingAndStart) {
  {
    auto err = rig_->StartDriver(kShortLimits);
    ASSERT_TRUE(err) << err.text() << "\n" << rig_->Diagnostics();
  }
  ASSERT_TRUE(Eventually([&] { return Registered(); }, 30s)) << rig_->Diagnostics();
  ASSERT_TRUE(NextPoll(15s)) << rig_->Diagnostics();

  // the platform goes away: every dial is refused for a minute
  const auto down = Clock::now();
  rig_->StopPlatform();
  DialFailures failures(rig_->driver(), 6, 75s);

  // meanwhile pushes are answered and become points, and polling goes on
  ASSERT_TRUE(Eventually([&] { return failures.Times().size() >= 1; }, 10s)) << rig_->Diagnostics();
  const size_t pushed = PushedPoints();
  EXPECT_TRUE(PushAnswered());
  EXPECT_TRUE(Eventually([&] { return PushedPoints() > pushed; }, 10s)) << rig_->Diagnostics();
  EXPECT_TRUE(NextPoll(10s)) << rig_->Diagnostics();

  // the alarm platform falls silent during polling: each state request ends at its limit, the
  // runs write nothing, pushes are still answered at once
  auto timeouts = [&] { return ErrorLines("/channel/uniquecode"); };
  ASSERT_TRUE(Call("POST", rig_->zavoUrl + "/sim/silent?on=1").ok());
  const size_t timeoutsBefore = timeouts();
  const auto silentAt = Clock::now();
  // a run queries 4 channels one after another, each ending after the 2 s limit
  EXPECT_TRUE(Eventually([&] { return timeouts() >= timeoutsBefore + 4; }, 4 * kRequestLimit + 8s))
      << rig_->Diagnostics();
  const double fourTimeouts = Secs(Clock::now() - silentAt);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(PushAnswered()) << rig_->Diagnostics();
  // a run begun before the silence may still write what it got; it ends within 4 limits
  std::this_thread::sleep_until(silentAt + 4 * kRequestLimit + 1s);
  const size_t polledWhileSilent = PolledPoints();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(PolledPoints(), polledWhileSilent);
  ASSERT_TRUE(Call("POST", rig_->zavoUrl + "/sim/silent?on=0").ok());
  const auto answering = Clock::now();
  auto pollBack = NextPoll(4 * kRequestLimit + 10s);
  EXPECT_TRUE(pollBack) << rig_->Diagnostics();
  std::printf(
      "figure: silent alarm platform during polling: 4 state requests ended at their "
      "2 s limit within %.1f s; polling points again %.1f s after it answered\n",
      fourTimeouts, Secs(Clock::now() - answering));

  // the platform returns after a minute; the alarm platform is silent again for the start that
  // the platform sends on the new connection
  ASSERT_TRUE(Eventually([&] { return failures.Times().size() >= 6; }, 60s)) << rig_->Diagnostics();
  std::this_thread::sleep_until(down + 60s);
  ASSERT_TRUE(Call("POST", rig_->zavoUrl + "/sim/silent?on=1").ok());
  ASSERT_TRUE(rig_->StartPlatform()) << rig_->Diagnostics();
  const auto back = Clock::now();
  ASSERT_TRUE(rig_->platform().WaitForLine("ws connected", 70s)) << rig_->Diagnostics();
  const auto reconnected = Clock::now();
  failures.Join();

  const auto times = failures.Times();
  ASSERT_EQ(times.size(), 6u) << rig_->Diagnostics();
  std::string intervals;
  // the first dial follows the lost connection at once
  EXPECT_LT(Secs(times[0] - down), 5.0);
  for (size_t i = 1; i < times.size(); ++i) {
    const double gap = Secs(times[i] - times[i - 1]);
    intervals += fmt::format("{:.1f} ", gap);
    EXPECT_GT(gap, 9.0) << "after failure " << i;
    EXPECT_LT(gap, 12.5) << "after failure " << i;
  }
  const double sixth = Secs(reconnected - times[5]);
  intervals += fmt::format("{:.1f}", sixth);
  EXPECT_GT(sixth, 59.0);
  EXPECT_LT(sixth, 63.0);
  std::printf(
      "figure: platform refusing for %.0f s: dial failures %.1f s after the loss, then "
      "waits %s s; reconnected %.1f s after it returned\n",
      Secs(back - down), Secs(times[0] - down), intervals.c_str(), Secs(reconnected - back));

  // the start on the new connection: the cancellation hangs on the silent alarm platform and
  // ends at its limit; the start is retried; pushes are answered while it waits
  ASSERT_TRUE(Eventually([&] { return ErrorLines("/clear/all/register") >= 1; }, 10s))
      << rig_->Diagnostics();
  const auto failedStart = Clock::now();
  EXPECT_LT(Secs(failedStart - reconnected), 2 + 5.0);
  EXPECT_TRUE(PushAnswered()) << rig_->Diagnostics();
  EXPECT_EQ(ReplyCount("驱动启动"), 0u) << "the start is still retrying";
  ASSERT_TRUE(Call("POST", rig_->zavoUrl + "/sim/silent?on=0").ok());
  const auto answeringAgain = Clock::now();
  ASSERT_TRUE(Eventually([&] { return ReplyCount("驱动启动成功") == 1; }, 15s))
      << rig_->Diagnostics();
  EXPECT_TRUE(Registered()) << rig_->Registrations();
  EXPECT_TRUE(NextPoll(15s)) << rig_->Diagnostics();
  const size_t pushedAfter = PushedPoints();
  EXPECT_TRUE(PushAnswered());
  EXPECT_TRUE(Eventually([&] { return PushedPoints() > pushedAfter; }, 10s));
  std::printf(
      "figure: silent alarm platform during a start: the attempt failed %.1f s after "
      "the start arrived; started, registered and polling %.1f s after it answered "
      "again\n",
      Secs(failedStart - reconnected), Secs(Clock::now() - answeringAgain));
}

}  // namespace
