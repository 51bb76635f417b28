// The control channel against the platform simulator on loopback: dialling with the encoded query,
// the platform's actions and their replies, pings, the platform closing the connection, redials.
#include "runtime/control_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/log.h"
#include "net/client.h"
#include "net/url.h"
#include "platform_api/sdkapi.h"
#include "support/fake_app.h"
#include "support/process.h"
#include "support/ws_conn.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ChildProcess;
using testsupport::Conn;
using testsupport::DialWS;
using testsupport::FakeApp;

constexpr char kConfig[] = R"([{"id":"m1","name":"alarm"}])";

// Records calls from the channel's threads; tests wait for them.
class RecordingDriver : public Driver {
 public:
  base::Result<json::Any> Debug(App&, std::string_view data) override {
    record("Debug(" + std::string(data) + ")");
    return json::Any(std::string("debugged"));
  }
  base::Error Reload(App&, std::string_view config) override {
    record("Reload(" + std::string(config) + ")");
    return {};
  }
  base::Result<json::Any> Run(App&, std::string_view node, std::string_view command) override {
    record("Run(" + std::string(node) + "," + std::string(command) + ")");
    return json::Any();
  }
  base::Result<std::string> Schema(App&) override {
    record("Schema()");
    return std::string(R"({"x":1})");
  }
  base::Error Start(App& app, std::string_view config) override {
    return StartRetrying(app, config, {});
  }
  // Like a driver whose alarm platform is down: the first `failingAttempts` attempts fail, each
  // followed by a wait of 20 ms; ends with the last attempt's error when `giveUp` is requested.
  // Gives up by itself after 10 s, so a channel that never ends it does not hang the test.
  base::Error StartRetrying(App&, std::string_view config, std::stop_token giveUp) override {
    record("Start(" + std::string(config) + ")");
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (int attempt = 1;; ++attempt) {
      if (attempt > failingAttempts.load()) return {};
      const std::string err = "attempt " + std::to_string(attempt) + " failed";
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20ms, [&] { return giveUp.stop_requested(); });
      if (giveUp.stop_requested() || std::chrono::steady_clock::now() > end) {
        lock.unlock();
        record("Start ended: " + err);
        return base::Fail(err);
      }
    }
  }
  base::Error Stop(App&) override { return {}; }

  std::atomic<int> failingAttempts{0};

  bool WaitFor(const std::string& call, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& c : calls_) {
        if (c == call) return true;
      }
      return false;
    });
  }
  bool WaitForCalls(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.Start();
    dir_ = testsupport::MakeTempDir("control-channel");
    std::ofstream(dir_ / "config.json") << kConfig;
    logPath_ = dir_ / "app.log";
    logFile_ = std::fopen(logPath_.c_str(), "w");
    logger_ = std::make_unique<base::Logger>(logFile_, base::Level::kDebug, false);
  }
  void TearDown() override {
    channel_.reset();
    sim_.reset();
    logger_.reset();  // waits for the lines still queued for logFile_
    std::fclose(logFile_);
    std::filesystem::remove_all(dir_);
  }

  void startSim(int port = 0) {
    std::string err;
    ChildProcess::Options o;
    o.argv = {testsupport::ToolPath("platform-sim"), "--port", std::to_string(port), "--config",
              (dir_ / "config.json").string()};
    sim_ = ChildProcess::Start(std::move(o), &err);
    ASSERT_TRUE(sim_) << err;
    auto line = sim_->WaitForLine("listening on 127.0.0.1:", 10s);
    ASSERT_TRUE(line) << sim_->Output();
    simPort_ = std::stoi(line->substr(line->rfind(':') + 1));
  }

  // Starts the channel with every wait cut to a hundredth, so redials and polls take milliseconds.
  void startChannel(int port) {
    api_ = sdkapi::NewClient("http", "127.0.0.1", port, "ak", "sk");
    ControlChannel::Options o;
    o.identity = {"127.0.0.1", port, "d1", "报警 & co", "S1", "a=b c"};
    o.queryConfig = [this] { return api_->DriverConfig("d1", "S1"); };
    o.waitDivisor = 100;
    channel_ =
        std::make_unique<ControlChannel>(loop_.context(), app_, driver_, *logger_, std::move(o));
    channel_->Start();
  }

  // The channel up after the configuration poll's start, then the platform's "start"
  // `requestId` retrying in the driver (its attempts keep failing).
  void startRetrying(const std::string& requestId) {
    startSim();
    startChannel(simPort_);
    ASSERT_TRUE(driver_.WaitFor(std::string("Start(") + kConfig + ")", 10s));  // the poll's
    driver_.failingAttempts = 1000;
    post("start", requestId);
    ASSERT_TRUE(driver_.WaitForCalls(2, 10s));
  }

  base::Result<net::http::Response> sim(const std::string& method, const std::string& target,
                                        std::optional<std::string> body = std::nullopt) {
    net::http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(simPort_) + target;
    r.body = std::move(body);
    r.timeout = 10s;
    return net::http::Do(r);
  }

  // Sends one action without waiting for its reply.
  void post(const std::string& action, const std::string& requestId) {
    auto r = sim("POST", "/sim/send?" +
                             net::url::EncodeQuery({{"action", action}, {"requestId", requestId}}));
    ASSERT_TRUE(r && r->status == 200) << action;
  }

  // Waits for `count` replies in all and returns them as received.
  std::vector<std::string> repliesAfter(size_t count, std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> out;
    if (!sim_->WaitForCount("reply ", count, limit)) return out;
    auto all = sim("GET", "/sim/replies");
    if (!all) return out;
    const auto list = boost::json::parse(all->body);
    for (const auto& r : list.as_array()) {
      out.emplace_back(r.at("raw").as_string());
    }
    replies_ = out.size();
    return out;
  }

  // Sends one action and returns the reply the simulator received for it.
  std::string send(const std::string& action, std::optional<std::string> data = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> q{{"action", action}};
    if (data) q.emplace_back("data", *data);
    auto r = sim("POST", "/sim/send?" + net::url::EncodeQuery(q));
    if (!r || r->status != 200) return "send failed";
    if (!sim_->WaitForCount("reply ", ++replies_, 10s)) return "no reply: " + sim_->Output();
    auto all = sim("GET", "/sim/replies");
    if (!all) return "no replies";
    auto list = boost::json::parse(all->body).as_array();
    return std::string(list.back().at("raw").as_string());
  }

  std::string appLog() {
    base::FlushLogs();
    std::fflush(logFile_);
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  base::EventLoop loop_{2};
  std::filesystem::path dir_;
  std::filesystem::path logPath_;
  std::FILE* logFile_ = nullptr;
  std::unique_ptr<base::Logger> logger_;
  std::unique_ptr<ChildProcess> sim_;
  int simPort_ = 0;
  size_t replies_ = 0;
  FakeApp app_;
  RecordingDriver driver_;
  std::unique_ptr<sdkapi::Client> api_;
  std::unique_ptr<ControlChannel> channel_;
};

TEST_F(ControlChannelTest, ServesThePlatformsActionsInOrder) {
  startSim();
  startChannel(simPort_);
  ASSERT_TRUE(sim_->WaitForLine("ws connected", 10s)) << sim_->Output();

  // The query values arrive intact, blanks and '&' included.
  auto conns = sim("GET", "/sim/connections");
  ASSERT_TRUE(conns);
  auto query = boost::json::parse(conns->body).as_array().at(0).at("query");
  EXPECT_EQ(query.at("driverId"), "d1");
  EXPECT_EQ(query.at("driverName"), "报警 & co");
  EXPECT_EQ(query.at("serviceId"), "S1");
  EXPECT_EQ(query.at("distributed"), "a=b c");

  // The configuration poll starts the driver once the channel is up.
  ASSERT_TRUE(driver_.WaitFor(std::string("Start(") + kConfig + ")", 10s));
  EXPECT_TRUE(channel_->wsConnected());

  EXPECT_THAT(send("reload"),
              HasSubstr(R"("data":{"code":200,"result":{"message":"驱动重启成功"}}})"
                        "\n"));
  EXPECT_TRUE(channel_->reloadFlag());
  EXPECT_THAT(send("start"), HasSubstr(R"({"code":200,"result":{"message":"驱动启动成功"}})"));
  EXPECT_THAT(send("run", R"({"nodeId":"A7","command":{"b":1,"a":2}})"),
              HasSubstr(R"({"code":200,"result":{"message":"指令写入成功"}})"));
  EXPECT_THAT(send("debug", R"({"k":[1,2]})"), HasSubstr(R"({"code":200,"result":"debugged"})"));
  EXPECT_THAT(send("schema"), HasSubstr(R"({"code":200,"result":"{\"x\":1}"})"));
  EXPECT_THAT(send("stop"), HasSubstr(R"({"code":400,"result":{"message":"未找到执行动作"}})"));

  const std::vector<std::string> want = {std::string("Start(") + kConfig + ")",
                                         std::string("Reload(") + kConfig + ")",
                                         std::string("Start(") + kConfig + ")",
                                         R"(Run(A7,{"a":2,"b":1}))",
                                         R"(Debug({"k":[1,2]}))",
                                         "Schema()"};
  EXPECT_EQ(driver_.calls(), want);

  // Pings are answered while the loop waits for the next request.
  ASSERT_TRUE(sim("POST", "/sim/ping?payload=hello"));
  EXPECT_TRUE(sim_->WaitForLine("pong hello", 10s)) << sim_->Output();
}

TEST_F(ControlChannelTest, RedialsAtOnceAfterThePlatformCloses) {
  startSim();
  startChannel(simPort_);
  ASSERT_TRUE(sim_->WaitForLine("ws connected", 10s));

  // A close frame, a dropped connection and a malformed request each end the loop with one
  // warning and lead to a new dial with the same address.
  ASSERT_TRUE(sim("POST", "/sim/close?mode=frame"));
  ASSERT_TRUE(sim_->WaitForCount("ws connected", 2, 10s)) << sim_->Output();
  ASSERT_TRUE(sim("POST", "/sim/close?mode=drop"));
  ASSERT_TRUE(sim_->WaitForCount("ws connected", 3, 10s)) << sim_->Output();
  ASSERT_TRUE(sim("POST", "/sim/send", std::string("not json")));
  ASSERT_TRUE(sim_->WaitForCount("ws connected", 4, 10s)) << sim_->Output();

  auto conns = sim("GET", "/sim/connections");
  ASSERT_TRUE(conns);
  auto list = boost::json::parse(conns->body).as_array();
  ASSERT_EQ(list.size(), 4u);
  for (const auto& c : list) EXPECT_EQ(c.at("target"), list[0].at("target"));

  size_t warnings = 0;
  const std::string log = appLog();
  for (size_t at = log.find("服务端关闭, "); at != std::string::npos;
       at = log.find("服务端关闭, ", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 3u) << log;
  // The malformed request got no reply.
  EXPECT_FALSE(sim_->WaitForLine("reply ", 100ms));

  // The channel still serves after the redials.
  EXPECT_THAT(send("schema"), HasSubstr(R"("result":"{\"x\":1}")"));
}

TEST_F(ControlChannelTest, KeepsDiallingUntilThePlatformComesUp) {
  const int port = testsupport::FreePort();
  startChannel(port);
  std::this_thread::sleep_for(300ms);  // a few failed dials (waits cut to 100 ms and 600 ms)
  EXPECT_FALSE(channel_->wsConnected());
  startSim(port);
  ASSERT_TRUE(sim_->WaitForLine("ws connected", 10s)) << sim_->Output();
  EXPECT_TRUE(driver_.WaitFor(std::string("Start(") + kConfig + ")", 10s));
}

TEST_F(ControlChannelTest, StopEndsBothTasksPromptly) {
  startSim();
  startChannel(simPort_);
  ASSERT_TRUE(sim_->WaitForLine("ws connected", 10s));
  const auto t0 = std::chrono::steady_clock::now();
  channel_->Stop();
  channel_.reset();  // joins the tasks
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(sim_->WaitForLine("ws closed", 10s));
}

// Regression: Stop() before the first connection left the configuration poll waiting for it and
// the destructor joining that wait for ever. Both tasks wait with their full spans here (10 s and
// more); Stop() must cut every wait short.
TEST_F(ControlChannelTest, StopEndsEveryWaitBeforeTheFirstConnection) {
  api_ = sdkapi::NewClient("http", "127.0.0.1", testsupport::FreePort(), "ak", "sk");
  ControlChannel::Options o;
  o.identity = {"127.0.0.1", testsupport::FreePort(), "d1", "n", "S1", ""};
  o.queryConfig = [this] { return api_->DriverConfig("d1", "S1"); };
  channel_ =
      std::make_unique<ControlChannel>(loop_.context(), app_, driver_, *logger_, std::move(o));
  channel_->Start();
  std::this_thread::sleep_for(200ms);  // the dial has failed; both tasks are in their waits
  EXPECT_FALSE(channel_->wsConnected());
  const auto t0 = std::chrono::steady_clock::now();
  channel_->Stop();
  channel_.reset();  // waits for both tasks
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(driver_.calls().empty());
  EXPECT_THAT(appLog(), ::testing::Not(HasSubstr("服务端关闭")));
}

// Regression: a start that kept failing retried inside the request loop, so the platform's next
// requests were never read and a corrected "reload" waited behind it for ever.
TEST_F(ControlChannelTest, ReloadEndsARetryingStartAndRuns) {
  driver_.failingAttempts = 1000;
  startSim();
  startChannel(simPort_);
  const std::string started = std::string("Start(") + kConfig + ")";
  ASSERT_TRUE(driver_.WaitFor(started, 10s));  // the configuration poll's, retrying

  // The platform's "start" ends the poll's start, which returns before the request's begins.
  post("start", "s1");
  ASSERT_TRUE(driver_.WaitForCalls(3, 10s));
  auto calls = driver_.calls();
  EXPECT_EQ(calls[0], started);
  EXPECT_THAT(calls[1], ::testing::StartsWith("Start ended: attempt "));
  EXPECT_EQ(calls[2], started);
  EXPECT_THAT(appLog(), HasSubstr("驱动启动错误, attempt "));

  // While the request's start retries, requests are still read: "debug" waits behind it, and
  // "reload" ends it. Each is answered, in order, the start with its last attempt's error.
  post("debug", "d1");
  post("reload", "r1");
  auto replies = repliesAfter(3);
  ASSERT_EQ(replies.size(), 3u) << sim_->Output();
  EXPECT_THAT(replies[0],
              HasSubstr(R"({"requestId":"s1","data":{"code":400,"result":{"message":"attempt )"));
  EXPECT_THAT(replies[1],
              HasSubstr(R"({"requestId":"d1","data":{"code":200,"result":"debugged"}})"));
  EXPECT_EQ(replies[2],
            R"({"requestId":"r1","data":{"code":200,"result":{"message":"驱动重启成功"}}})"
            "\n");
  calls = driver_.calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_THAT(calls[3], ::testing::StartsWith("Start ended: attempt "));
  EXPECT_THAT(replies[0], HasSubstr(calls[3].substr(std::string("Start ended: ").size())));
  EXPECT_EQ(calls[4], R"(Debug(null))");
  EXPECT_EQ(calls[5], std::string("Reload(") + kConfig + ")");
}

TEST_F(ControlChannelTest, StartOrStopEndsARetryingStartAndASucceedingOneRepliesOnce) {
  startSim();
  startChannel(simPort_);
  ASSERT_TRUE(driver_.WaitFor(std::string("Start(") + kConfig + ")", 10s));  // the poll's

  driver_.failingAttempts = 1000;
  post("start", "s1");
  ASSERT_TRUE(driver_.WaitForCalls(2, 10s));  // s1 retries
  post("start", "s2");                        // ends s1, then retries itself
  post("stop", "x1");                         // ends s2; "stop" is no action of the channel
  auto replies = repliesAfter(3);
  ASSERT_EQ(replies.size(), 3u) << sim_->Output();
  EXPECT_THAT(replies[0],
              HasSubstr(R"({"requestId":"s1","data":{"code":400,"result":{"message":"attempt )"));
  EXPECT_THAT(replies[1],
              HasSubstr(R"({"requestId":"s2","data":{"code":400,"result":{"message":"attempt )"));
  EXPECT_THAT(
      replies[2],
      HasSubstr(R"({"requestId":"x1","data":{"code":400,"result":{"message":"未找到执行动作"}}})"));

  // A start whose first attempts fail and that nothing ends is answered once, when one succeeds.
  driver_.failingAttempts = 3;
  post("start", "s3");
  replies = repliesAfter(4);
  ASSERT_EQ(replies.size(), 4u) << sim_->Output();
  EXPECT_EQ(replies[3],
            R"({"requestId":"s3","data":{"code":200,"result":{"message":"驱动启动成功"}}})"
            "\n");
  EXPECT_FALSE(sim_->WaitForCount("reply ", 5, 200ms));
  EXPECT_THAT(send("schema"), HasSubstr(R"("result":"{\"x\":1}")"));
}

TEST_F(ControlChannelTest, ShutdownEndsARetryingStartAndAnswersIt) {
  ASSERT_NO_FATAL_FAILURE(startRetrying("s1"));
  std::this_thread::sleep_for(100ms);  // a few failed attempts

  // What the application's shutdown does first: the start ends and its reply goes out.
  const auto t0 = std::chrono::steady_clock::now();
  channel_->EndStarts(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto replies = repliesAfter(1, 100ms);
  ASSERT_EQ(replies.size(), 1u) << sim_->Output();
  EXPECT_THAT(replies[0],
              HasSubstr(R"({"requestId":"s1","data":{"code":400,"result":{"message":"attempt )"));

  // Stop alone ends a retrying start too: the channel goes away promptly.
  post("start", "s2");
  ASSERT_TRUE(driver_.WaitForCalls(4, 10s));  // s1's start and end, then s2's start
  const auto t1 = std::chrono::steady_clock::now();
  channel_->Stop();
  channel_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
  EXPECT_THAT(driver_.calls().back(), ::testing::StartsWith("Start ended: attempt "));
}

// A request waiting behind a retrying start is dropped by Stop, and the channel's state goes with
// the channel (the leak checker of the test build sees it otherwise).
TEST_F(ControlChannelTest, StopDropsTheRequestsWaitingBehindAStart) {
  ASSERT_NO_FATAL_FAILURE(startRetrying("s1"));
  post("debug", "d1");
  std::this_thread::sleep_for(200ms);  // read and queued behind the start
  channel_->Stop();
  channel_.reset();
  for (const auto& call : driver_.calls()) EXPECT_THAT(call, ::testing::Not(HasSubstr("Debug(")));
}

TEST_F(ControlChannelTest, ConnWrapperRedialsOnceAndRefusesAfterClose) {
  startSim();
  auto dialed = DialWS("ws://127.0.0.1:" + std::to_string(simPort_) + "/driver/ws?driverId=w");
  ASSERT_TRUE(dialed) << dialed.error().text();
  std::shared_ptr<Conn> conn = std::move(*dialed);
  ASSERT_TRUE(sim_->WaitForLine("ws connected", 10s));

  // The read fails when the platform drops the connection, dials again and reads on the new one.
  std::promise<base::Result<json::Value>> read;
  std::thread reader([&] { read.set_value(conn->ReadJson()); });
  ASSERT_TRUE(sim("POST", "/sim/close?mode=drop"));
  ASSERT_TRUE(sim_->WaitForCount("ws connected", 2, 10s)) << sim_->Output();
  ASSERT_TRUE(sim("POST", "/sim/send?action=schema&requestId=q1"));
  auto got = read.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  reader.join();
  auto value = got.get();
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(value->at("requestId"), "q1");

  std::map<std::string, std::string> reply{{"requestId", "q1"}};
  EXPECT_TRUE(conn->WriteJson(json::Any(reply)));
  ASSERT_TRUE(sim_->WaitForLine("reply ", 10s));

  conn->Close();
  EXPECT_TRUE(conn->closed());
  for (auto err : {conn->Read().error(), conn->Write("x"), conn->ReadMessage().error()}) {
    EXPECT_EQ(err.text(), "连接已主动关闭！");
  }
}

TEST(WsConn, DialFailuresReturnTheError) {
  auto refused = DialWS("ws://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text().empty());
  EXPECT_FALSE(DialWS("http://127.0.0.1:80/"));
}

}  // namespace
}  // namespace runtime
