// The control channel's decisions without sockets: address, redial waits, replies, config poll.
#include "runtime/control_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fake_app.h"

namespace runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeApp;

// Records every call with its arguments and answers as told.
class RecordingDriver : public Driver {
 public:
  std::vector<std::string> calls;  // "Start(<config>)", "Run(<node>,<command>)", ...
  // The defaults make each action succeed: an empty Error means no failure. A test sets just the
  // answers it cares about.
  base::Error startErr, reloadErr;
  base::Result<json::Any> runResult = json::Any();
  base::Result<json::Any> debugResult = json::Any();
  base::Result<std::string> schemaResult = std::string();

  base::Result<json::Any> Debug(App&, std::string_view data) override {
    calls.push_back("Debug(" + std::string(data) + ")");
    return debugResult;
  }
  base::Error Reload(App&, std::string_view config) override {
    calls.push_back("Reload(" + std::string(config) + ")");
    return reloadErr;
  }
  base::Result<json::Any> Run(App&, std::string_view node, std::string_view command) override {
    calls.push_back("Run(" + std::string(node) + "," + std::string(command) + ")");
    return runResult;
  }
  base::Result<std::string> Schema(App&) override {
    calls.push_back("Schema()");
    return schemaResult;
  }
  // The call is recorded before the answer is chosen, so a start that is told to fail still
  // appears in `calls`.
  base::Error Start(App&, std::string_view config) override {
    calls.push_back("Start(" + std::string(config) + ")");
    return startErr;
  }
  base::Error Stop(App&) override {
    calls.push_back("Stop()");
    return {};
  }
};

// Values are escaped byte by byte: a space becomes %20 and not a plus sign, a plus becomes %2B,
// and Chinese text is escaped as its UTF-8 bytes. Without this, the "&" in "alarm & more" would
// end the parameter early. An IPv6 host gets brackets, so its colons are not taken for the port
// separator.
TEST(ControlAddress, EncodesEveryQueryValue) {
  struct Case {
    ControlIdentity id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"gw", 80, "d1", "zavo", "S1", ""},
       "ws://gw:80/driver/ws?driverId=d1&driverName=zavo&serviceId=S1&distributed="},
      {{"10.0.0.5", 8080, "d 1", "alarm & more", "s", "a=b&c"},
       "ws://10.0.0.5:8080/driver/ws?driverId=d%201&driverName=alarm%20%26%20more&serviceId=s"
       "&distributed=a%3Db%26c"},
      {{"gw", 80, "id", "报警", "s", "x+y?#"},
       "ws://gw:80/driver/ws?driverId=id&driverName=%E6%8A%A5%E8%AD%A6&serviceId=s"
       "&distributed=x%2By%3F%23"},
      {{"::1", 9000, "a", "b", "c", "d"},
       "ws://[::1]:9000/driver/ws?driverId=a&driverName=b&serviceId=c&distributed=d"},
  };
  for (const auto& c : cases) EXPECT_EQ(ControlAddress(c.id), c.want);
}

// Seven failures in a row wait 10 seconds five times and then 60 seconds twice.
TEST(RedialSchedule, FiveShortWaitsThenLongUntilConnected) {
  RedialSchedule s;
  std::vector<int64_t> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(s.Failed().count());
  EXPECT_EQ(waits, (std::vector<int64_t>{10, 10, 10, 10, 10, 60, 60}));
  EXPECT_EQ(s.attempts(), 7);
  // A connection clears the count, so the next failure is again the first of the short waits.
  s.Connected();
  EXPECT_EQ(s.attempts(), 0);
  EXPECT_EQ(s.Failed().count(), 10);
}

// Decoding stops after the first JSON value, so the broken text behind the object does no harm.
// That value must still be an object whose fields have the right types.
TEST(DecodeRequest, FirstValueOnlyAndTypeErrors) {
  auto ok = DecodeRequest(R"({"requestId":"r1","action":"run","data":{"a":1}} trailing {)");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->RequestId, "r1");
  EXPECT_EQ(ok->Action, "run");
  EXPECT_TRUE(ok->Data.is_object());

  // Field names match in any letter case and a missing data field reads as null. The action's
  // value is kept as sent, which matters because it is later compared exactly.
  auto folded = DecodeRequest(R"({"REQUESTID":"r2","Action":"schema"})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->RequestId, "r2");
  EXPECT_EQ(folded->Action, "schema");
  EXPECT_TRUE(folded->Data.is_null());

  // "12 34x" fails because its first value is a number and not an object, not because of the text
  // after it.
  for (const char* bad :
       {"", "   ", "{", R"({"action":5})", R"({"requestId":["x"]})", "[1]", "\"text\"", "12 34x"}) {
    EXPECT_FALSE(DecodeRequest(bad)) << bad;
  }
}

// One request with the platform's answer to the configuration query, the expected reply and the
// driver calls it must cause, in order.
struct ReplyCase {
  const char* name;
  const char* request;
  std::optional<std::string> config;  // nullopt: the query fails with "boom"
  const char* want;                   // the reply without its line feed
  std::vector<std::string> calls;
};

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// Takes a request through decoding and handling as the channel would, but with the query and the
// driver replaced by scripted ones.
TEST_P(ReplyTest, AnswersAsTheActionSays) {
  const ReplyCase& c = GetParam();
  FakeApp app;
  RecordingDriver driver;
  std::atomic<bool> reloadFlag{false};
  ActionContext ctx{app, driver,
                    [&]() -> base::Result<std::string> {
                      // A missing config stands for a failing query. The start case turns this
                      // into a reply with code 400 and never reaches the driver.
                      if (!c.config) return base::Fail("boom");
                      return *c.config;
                    },
                    reloadFlag};
  auto request = DecodeRequest(c.request);
  ASSERT_TRUE(request);
  auto reply = HandleRequest(ctx, *request);
  ASSERT_TRUE(reply);
  // The line feed is part of the reply itself, so it is compared along with the JSON text.
  EXPECT_EQ(*reply, std::string(c.want) + "\n");
  // An empty list in a case is also an expectation: the driver must not have been called at all.
  EXPECT_EQ(driver.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, ReplyTest,
    ::testing::Values(
        ReplyCase{"unknown",
                  R"({"requestId":"r1","action":"stop"})",
                  "[]",
                  R"({"requestId":"r1","data":{"code":400,"result":{"message":"未找到执行动作"}}})",
                  {}},
        ReplyCase{"actionIsCaseSensitive",
                  R"({"requestId":"r1","action":"Start"})",
                  "[]",
                  R"({"requestId":"r1","data":{"code":400,"result":{"message":"未找到执行动作"}}})",
                  {}},
        ReplyCase{"startPassesEmptyConfig",
                  R"({"requestId":"a","action":"start"})",
                  "[]",
                  R"({"requestId":"a","data":{"code":200,"result":{"message":"驱动启动成功"}}})",
                  {"Start([])"}},
        ReplyCase{
            "startQueryFails",
            R"({"requestId":"a","action":"start"})",
            std::nullopt,
            R"({"requestId":"a","data":{"code":400,"result":{"message":"查询配置错误,boom"}}})",
            {}},
        ReplyCase{"reload",
                  R"({"requestId":"b","action":"reload","data":1})",
                  R"([{"id":"m"}])",
                  R"({"requestId":"b","data":{"code":200,"result":{"message":"驱动重启成功"}}})",
                  {R"(Reload([{"id":"m"}]))"}},
        ReplyCase{
            "runSortsCommandKeys",
            R"({"requestId":"c","action":"run","data":{"nodeId":"A7","command":{"b":1,"a":2.50,"c":[1e2,"<&>"]}}})",
            "[]",
            R"({"requestId":"c","data":{"code":200,"result":{"message":"指令写入成功"}}})",
            {R"(Run(A7,{"a":2.5,"b":1,"c":[100,"\u003c\u0026\u003e"]}))"}},
        ReplyCase{"runWithoutData",
                  R"({"requestId":"c","action":"run"})",
                  "[]",
                  R"({"requestId":"c","data":{"code":200,"result":{"message":"指令写入成功"}}})",
                  {"Run(,null)"}},
        ReplyCase{"debugReencodes",
                  R"({"requestId":"d","action":"debug","data":{"z":1.50,"a":1.0E3,"m":-0.0}})",
                  "[]",
                  R"({"requestId":"d","data":{"code":200,"result":null}})",
                  {R"(Debug({"a":1000,"m":-0,"z":1.5}))"}},
        ReplyCase{"debugWithoutData",
                  R"({"action":"debug"})",
                  "[]",
                  R"({"requestId":"","data":{"code":200,"result":null}})",
                  {"Debug(null)"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Cases whose expectation is not a fixed text or needs a driver answer.
TEST(Reply, DriverOutcomes) {
  FakeApp app;
  std::atomic<bool> reloadFlag{false};
  // Builds a fresh context for each request. The query answers "[]" unless a test passes its own,
  // so start and reload get as far as the driver.
  auto reply = [&](
                   RecordingDriver& driver, const char* request,
                   ConfigQuery q = [] { return base::Result<std::string>(std::string("[]")); }) {
    ActionContext ctx{app, driver, q, reloadFlag};
    // The decoded request is used without a check, so the texts passed in must be valid requests.
    auto r = HandleRequest(ctx, *DecodeRequest(request));
    return r ? *r : "encode failed: " + r.error().text();
  };

  RecordingDriver d;
  // Each refusal has its own text, so a reply that carried the wrong action's error would be
  // noticed.
  d.startErr = base::Fail("start refused");
  d.reloadErr = base::Fail("reload refused");
  d.runResult = base::Fail("run refused");
  d.debugResult = base::Fail("debug refused");
  d.schemaResult = base::Fail("no schema");
  EXPECT_EQ(reply(d, R"({"requestId":"1","action":"start"})"),
            R"({"requestId":"1","data":{"code":400,"result":{"message":"start refused"}}})"
            "\n");
  EXPECT_THAT(reply(d, R"({"action":"reload"})"),
              HasSubstr(R"("code":400,"result":{"message":"reload refused"})"));
  EXPECT_THAT(reply(d, R"({"action":"run","data":{"nodeId":"n"}})"),
              HasSubstr(R"({"message":"run refused"})"));
  EXPECT_THAT(reply(d, R"({"action":"debug"})"), HasSubstr(R"({"message":"debug refused"})"));
  EXPECT_THAT(reply(d, R"({"action":"schema"})"),
              HasSubstr(R"("code":400,"result":{"message":"no schema"})"));

  RecordingDriver ok;
  ok.schemaResult = std::string(R"({"x":1})");
  // The schema is returned as a JSON string with its quotes escaped. It is not embedded as an
  // object, even though its text is JSON.
  EXPECT_EQ(reply(ok, R"({"requestId":"s","action":"schema"})"),
            R"({"requestId":"s","data":{"code":200,"result":"{\"x\":1}"}})"
            "\n");
  std::map<std::string, int64_t> runOut{{"b", 2}, {"a", 1}};
  ok.runResult = json::Any(runOut);
  // A run result replaces the fixed success message. An explicit null command is accepted, like a
  // missing one.
  EXPECT_THAT(reply(ok, R"({"action":"run","data":{"nodeId":"n","command":null}})"),
              HasSubstr(R"("data":{"code":200,"result":{"a":1,"b":2}})"));
  ok.debugResult = json::Any(std::string("dbg"));
  EXPECT_THAT(reply(ok, R"({"action":"debug","data":[]})"),
              HasSubstr(R"("data":{"code":200,"result":"dbg"})"));

  // "指令转换错误," carries the decoder's text; the driver is not called.
  RecordingDriver none;
  // The first has a number where the node's text belongs, the second has a string where an object
  // belongs. Both fail while the command is decoded, before a driver call could be made.
  for (const char* bad :
       {R"({"action":"run","data":{"nodeId":5}})", R"({"action":"run","data":"text"})"}) {
    EXPECT_THAT(reply(none, bad), HasSubstr(R"("code":400,"result":{"message":"指令转换错误,)"));
  }
  EXPECT_TRUE(none.calls.empty());

  // A driver result without a JSON form makes the reply fail; the loop then ends.
  RecordingDriver nan;
  // JSON has no form for NaN, so encoding fails and HandleRequest returns an error in place of a
  // reply with code 400.
  nan.debugResult = json::Any(std::numeric_limits<double>::quiet_NaN());
  EXPECT_THAT(reply(nan, R"({"action":"debug"})"), StartsWith("encode failed: "));
}

// The flag tells the configuration poll that the platform has taken over, so it must be set by the
// request itself and not by its success. Here the query fails and the flag is still expected.
TEST(Reply, StartAndReloadSetTheFlagEvenWhenTheQueryFails) {
  FakeApp app;
  for (const char* action : {"start", "reload"}) {
    RecordingDriver driver;
    std::atomic<bool> reloadFlag{false};
    ActionContext ctx{app, driver, [] { return base::Result<std::string>(base::Fail("down")); },
                      reloadFlag};
    // Built directly and not decoded from text, so the id and the data keep their defaults.
    WsRequest req;
    req.Action = action;
    ASSERT_TRUE(HandleRequest(ctx, req));
    EXPECT_TRUE(reloadFlag.load()) << action;
  }
  RecordingDriver driver;
  std::atomic<bool> reloadFlag{false};
  ActionContext ctx{app, driver, [] { return base::Result<std::string>(std::string("[]")); },
                    reloadFlag};
  // One flag is shared by all four actions, so the single check after the loop catches whichever
  // of them sets it.
  for (const char* action : {"run", "debug", "schema", "x"}) {
    WsRequest req;
    req.Action = action;
    ASSERT_TRUE(HandleRequest(ctx, req));
  }
  EXPECT_FALSE(reloadFlag.load());
}

// Requests other than start are handled strictly one at a time: nothing more is read until the
// answer is out. A start may take long, so reading goes on behind it.
TEST(RequestFlow, ReadsAheadOnlyWhileAStartIsUnanswered) {
  RequestFlow flow;
  EXPECT_TRUE(flow.MayRead());
  for (const char* action : {"reload", "run", "debug", "schema", "stop", "x"}) {
    flow.Received(action);
    EXPECT_FALSE(flow.MayRead()) << action;
    flow.Answered();
    EXPECT_TRUE(flow.MayRead()) << action;
  }
  // A start keeps reading going, up to the bound, until it has been answered.
  flow.Received("start");
  // Counting begins at 1 because the start itself is already unanswered. After the loop exactly
  // kMaxUnanswered requests are waiting, and reading stops.
  for (size_t n = 1; n < RequestFlow::kMaxUnanswered; ++n) {
    EXPECT_TRUE(flow.MayRead()) << n;
    flow.Received("debug");
  }
  EXPECT_FALSE(flow.MayRead());
  flow.Answered();  // the start
  // One place below the bound is free again, but reading ahead needs an unanswered start, and that
  // one has just been answered.
  EXPECT_FALSE(flow.MayRead()) << "only requests after it remain";
  // Answers the remaining kMaxUnanswered - 1 requests; reading resumes once none is left.
  for (size_t n = 1; n < RequestFlow::kMaxUnanswered; ++n) flow.Answered();
  EXPECT_TRUE(flow.MayRead());
}

// Each start holds a stop token. The table of actions shows which later requests cancel the starts
// before them and which leave them running.
TEST(RequestFlow, StartReloadAndStopEndEveryStartBeforeThem) {
  for (const char* action : {"start", "reload", "stop", "run", "debug", "schema", "x"}) {
    // States the rule apart from the code under test: start, reload and stop end earlier starts;
    // run, debug, schema and an unknown action do not.
    const bool ends = std::string_view(action) == "start" || std::string_view(action) == "reload" ||
                      std::string_view(action) == "stop";
    RequestFlow flow;
    // The poll's own start is registered first, so that the requests below can end it as they end
    // the platform's starts.
    auto poll = flow.PollStartBegins();
    ASSERT_TRUE(poll);
    // The second start cancels the first and the poll's, while its own token stays untouched. That
    // leaves `second` as the one start the action under test can end.
    std::stop_token first = flow.Received("start");
    std::stop_token second = flow.Received("start");
    EXPECT_TRUE(first.stop_requested()) << "a later start ends an earlier one";
    EXPECT_TRUE(poll->stop_requested());
    EXPECT_FALSE(second.stop_requested());
    std::stop_token own = flow.Received(action);
    EXPECT_EQ(second.stop_requested(), ends) << action;
    // A request ends what came before it and never itself, also when it is a start.
    EXPECT_FALSE(own.stop_requested()) << action;
    EXPECT_TRUE(flow.StartsPending());
    flow.PollStartEnded();
    // Three requests were received, the two starts and the action, so three answers are due. With
    // the poll's start ended as well, none is pending.
    for (int i = 0; i < 3; ++i) flow.Answered();
    EXPECT_FALSE(flow.StartsPending()) << action;
  }
}

// A start or reload from the platform bars the poll's start for good. Stop and debug do not,
// although a stop does end a start that is already running.
TEST(RequestFlow, ThePollStartsNothingOnceThePlatformHasTakenOver) {
  RequestFlow flow;
  flow.Received("stop");
  flow.Received("debug");
  ASSERT_TRUE(flow.PollStartBegins()) << "neither takes over";
  EXPECT_TRUE(flow.PollStartRunning());
  // Asking the starts to end and reporting that the poll's start is over are separate steps; the
  // running state is checked after the second one.
  flow.EndStarts();
  flow.PollStartEnded();
  EXPECT_FALSE(flow.PollStartRunning());
  for (const char* action : {"start", "reload"}) {
    RequestFlow taken;
    taken.Received(action);
    taken.Answered();  // also after its answer
    // The request has already been answered, so this depends on the flow remembering it and not on
    // what is still waiting.
    EXPECT_FALSE(taken.PollStartBegins()) << action;
    EXPECT_FALSE(taken.PollStartRunning());
  }
  // Shutdown ends a start that is waiting behind another request, and the poll's.
  RequestFlow shutdown;
  // The poll's start has to begin before the platform's request arrives, since it would be refused
  // afterwards.
  auto poll = shutdown.PollStartBegins();
  shutdown.Received("debug");
  auto start = shutdown.Received("start");
  shutdown.EndStarts();
  EXPECT_TRUE(start.stop_requested());
  EXPECT_TRUE(poll->stop_requested());
}

// The configuration poll with a scripted platform: each query returns the next answer; sleeps are
// recorded and can flip the flags.
class ConfigPollTest : public ::testing::Test {
 protected:
  // Log lines go into a memory stream, where the tests can search them. The debug level lets all
  // the levels checked below through.
  ConfigPollTest()
      : out_(open_memstream(&buf_, &len_)), logger_(out_, base::Level::kDebug, false) {}
  ~ConfigPollTest() override {
    base::FlushLogs();  // the writer thread may still hold lines for out_
    std::fclose(out_);
    // The buffer belongs to the caller once the stream is closed. Freeing it earlier would leave
    // fclose writing to released memory.
    std::free(buf_);
  }

  // Runs one poll to its end on the calling thread. The answer index starts anew for each run, but
  // driver calls, sleeps and the query count add up over several runs in one test.
  void run(std::vector<base::Result<std::string>> answers) {
    size_t next = 0;
    ConfigPoll poll{
        [&](std::string_view config) -> std::optional<base::Error> {
          return driver_.Start(app_, config);
        },
        [&]() -> base::Result<std::string> {
          queries_++;
          // When the script runs out, further queries fail, so a poll that asks too often goes on
          // sleeping until the limit below stops it.
          if (next < answers.size()) return answers[next++];
          return base::Fail("no more answers");
        },
        wsConnected_,
        reloadFlag_,
        logger_,
        [&](std::chrono::milliseconds d) {
          sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
          // Called during the simulated sleep with the number of sleeps so far, counted from 1.
          // This is where a test changes a flag as another thread would.
          if (onSleep_) onSleep_(sleeps_.size());
          return sleeps_.size() < 20;  // a runaway poll ends the test
        }};
    poll.Run();
    // Two steps are needed: the first gets the lines out of the log writer and into the stream,
    // the second makes the stream update buf_ and len_.
    base::FlushLogs();
    std::fflush(out_);
  }
  // Valid after run(), which leaves the buffer and its length up to date.
  std::string log() const { return std::string(buf_, len_); }

  // These two must stay declared before out_. Its initializer passes their addresses to
  // open_memstream, and initializing them afterwards would overwrite what the stream stored.
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* out_;
  base::Logger logger_;
  FakeApp app_;
  RecordingDriver driver_;
  std::atomic<bool> wsConnected_{false};
  std::atomic<bool> reloadFlag_{false};
  std::function<void(size_t)> onSleep_;
  std::vector<int64_t> sleeps_;
  int queries_ = 0;
};

// The poll sleeps 10 seconds twice until the connection flag is set, then 60 seconds after the
// failed query and 60 after the empty answer. "[]" counts as no configuration by its exact text,
// so "[ ]" is passed on to the driver.
TEST_F(ConfigPollTest, WaitsForConnectionRetriesThenStartsOnce) {
  onSleep_ = [&](size_t n) {
    if (n == 2) wsConnected_ = true;
  };
  run({base::Fail("refused"), std::string("[]"), std::string("[ ]")});
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{10, 10, 60, 60}));
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"Start([ ])"}));
  EXPECT_THAT(log(), HasSubstr("level=error"));
  EXPECT_THAT(log(), HasSubstr("查询配置错误, refused"));
  EXPECT_THAT(log(), HasSubstr("查询配置为空"));
}

// With the flag already set, the poll still makes its query but then neither starts the driver nor
// sleeps.
TEST_F(ConfigPollTest, PlatformStartSupersedesThePoll) {
  wsConnected_ = true;
  reloadFlag_ = true;
  run({std::string(R"([{"m":1}])")});
  EXPECT_TRUE(driver_.calls.empty());
  EXPECT_TRUE(sleeps_.empty());

  // An empty configuration with the flag set also ends the poll at once.
  run({std::string("[]")});
  EXPECT_TRUE(driver_.calls.empty());
  EXPECT_TRUE(sleeps_.empty());
  // One query in each of the two runs: the flag is looked at after the answer, for a filled
  // configuration as well as an empty one.
  EXPECT_EQ(queries_, 2);
}

// The platform takes over during the wait after the empty answer. The second answer holds a usable
// configuration, yet it must not start the driver.
TEST_F(ConfigPollTest, FlagSetWhileRetryingEndsThePoll) {
  wsConnected_ = true;
  onSleep_ = [&](size_t) { reloadFlag_ = true; };
  run({std::string("[]"), std::string(R"([{"m":1}])")});
  EXPECT_TRUE(driver_.calls.empty());
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{60}));
}

// A failed query is tried again, but a failed start is not: the poll logs a warning and ends after
// its single query.
TEST_F(ConfigPollTest, StartFailureIsLoggedAndEndsThePoll) {
  wsConnected_ = true;
  driver_.startErr = base::Fail("no platform");
  run({std::string("[1]")});
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"Start([1])"}));
  EXPECT_THAT(log(), HasSubstr("level=warning"));
  EXPECT_THAT(log(), HasSubstr("驱动启动错误, no platform"));
  EXPECT_EQ(queries_, 1);
}

}  // namespace
}  // namespace runtime
