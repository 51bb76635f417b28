// Pushes over real HTTP to the push endpoint: what alarms, statuses and heartbeats become, what is
// answered, the push queue's backpressure and drop, and registry snapshots under a reload.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/driver_fixture.h"

namespace bridge::testing {
namespace {

// The state is pasted in as raw JSON, so a caller can pass 1 for a number or a quoted "3" for a
// mistyped one. The names and the time are not escaped and must not contain quotes or backslashes.
std::string Alarm(const std::string& devname, const std::string& chnname, int main, int sub,
                  const std::string& state, const std::string& time) {
  return fmt::format(
      R"({{"serialno":"s","devip":"10.0.0.1","devport":8000,"devname":"{}","chnname":"{}",)"
      R"("chnno":1,"alarmtime":"{}","alarmmaintype":{},"alarmsubtype":{},"alarmstate":{},)"
      R"("uniquecode":"u"}})",
      devname, chnname, time, main, sub, state);
}

// Puts a comma before every element but the first; an empty vector gives {"alarms":[]}.
std::string Alarms(const std::vector<std::string>& alarms) {
  std::string list;
  for (const auto& a : alarms) list += (list.empty() ? "" : ",") + a;
  return "{\"alarms\":[" + list + "]}";
}

// One worker, so pushes are handled in the order they were sent.
class PushTest : public DriverFixture {
 protected:
  PushTest() : DriverFixture({.queueSize = 64, .waitLimit = 2s, .workers = 1}) {}
  void SetUp() override {
    DriverFixture::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a driver
    // that did not start.
    ASSERT_TRUE(driver_->Start(app_, DefaultConfig()));
  }
  // Sends an alarm for hostB (no worksheet) and waits for its point, so every push sent before
  // it has been handled.
  void Drain() {
    const size_t before = app_.Points().size();
    Post("/alarm", Alarms({Alarm("hostB", "zone1", 1001, 1001, "42", "drain")}));
    ASSERT_TRUE(app_.WaitForPoints(before + 1));
    // This also discards the points of earlier pushes, so a test that needs them copies
    // app_.Points() before calling Drain.
    app_.ClearPoints();
    // Worksheet rows are waited for separately, since a written point does not show that the rows
    // are done.
    ASSERT_TRUE(driver_->drainRows(5s));
  }
};

TEST_F(PushTest, AlarmPushBecomesPointsAndWorksheetRowsInOrder) {
  LogCapture log;
  // Six alarms give four points and three rows: hostX gives neither, zone2 only a row, and hostB's
  // two alarms only points.
  const std::string body = Alarms({
      Alarm("hostA", "zone1", 1001, 1011, "1", "2024-01-02 03:04:05"),  // first BJ of zone1
      Alarm("hostX", "zone1", 1001, 1011, "1", "t2"),                   // unknown asset
      Alarm("hostA", "", -5, 9999, "2", "t3"),         // BJ tag without a channel; unknown types
      Alarm("hostA", "zone2", 3001, 3021, "5", "t4"),  // zone2 has no BJ tag: row only
      Alarm("hostB", "zone1", 4002, 4041, "1", "t5"),  // no worksheet: point only
      Alarm("hostB", "zone1", 1, 1, "\"3\"", "t6"),    // mistyped state: handled as 0
  });
  auto res = Post("/alarm", body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.contentType, "application/json; charset=UTF-8");
  EXPECT_EQ(res.body, "{\"code\":0,\"desc\":\"success\"}\n");

  ASSERT_TRUE(app_.WaitForPoints(4));
  // The points can be visible before their log lines, so the lines are waited for as well.
  ASSERT_TRUE(Eventually([&] { return log.Count("warning", " 报警推送写数据成功,") == 4; }));
  const auto points = app_.Points();
  ASSERT_EQ(points.size(), 4u);
  // The value written is the alarm state, under the tag found for the channel. The alarm without a
  // channel goes to bj-0, and the mistyped "3" arrives as 0.
  const char* want[][2] = {
      {"uid-A", "bj-1=1"}, {"uid-A", "bj-0=2"}, {"uid-B", "bj-B=1"}, {"uid-B", "bj-B=0"}};
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].Uid, want[i][0]) << i;
    EXPECT_EQ(FieldsText(points[i]), want[i][1]) << i;
    // The point's time is not the alarm's own time; that one goes into the worksheet row, as the
    // bodies below show.
    EXPECT_EQ(points[i].UnixTime, 1700000000123);
  }
  EXPECT_EQ(points[0].ModelId, "model-1");
  EXPECT_EQ(points[0].NodeId, "node-A");

  ASSERT_TRUE(driver_->drainRows(5s));
  const auto rows = service_->Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].table, "alarm-sheet");
  EXPECT_EQ(rows[0].body,
            R"({"desc":"防区通信,防区入侵报警","dev":"hostA:zone1","time":"2024-01-02 03:04:05"})");
  // Without a channel name, dev is the device name alone, with no colon. Codes -5 and 9999 are in
  // neither table, so both names read 未知类型.
  EXPECT_EQ(rows[1].body, R"({"desc":"未知类型,未知类型","dev":"hostA","time":"t3"})");
  EXPECT_EQ(rows[2].body, R"({"desc":"设备掉线,设备通讯异常","dev":"hostA:zone2","time":"t4"})");

  EXPECT_EQ(log.CountExact("error", "写数据更新失败: 该设备未加入平台, 设备名称:  hostX"), 1u);
  // The one mistyped state is logged as a decode failure, yet all six alarms were handled.
  EXPECT_EQ(log.CountExact("error", "接收报警推送:转结构体失败"), 1u);
  EXPECT_EQ(log.CountExact("warning", " 报警推送fields长度为0"), 1u);
  EXPECT_EQ(log.CountExact("warning", "报警推送写入工作表成功"), 3u);
  EXPECT_EQ(Printed(), "报警推送:\n" + body + "\n");
}

TEST_F(PushTest, UnreadableAlarmBodiesAreAcknowledgedAndWriteNothing) {
  LogCapture log;
  // The sender gets the success answer whatever the body holds; a bad body shows only in the log.
  for (const char* body : {"not json", "", "{\"alarms\":[]}", "{\"alarms\":{}}"}) {
    SCOPED_TRACE(body);
    auto res = Post("/alarm", body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"code\":0,\"desc\":\"success\"}\n");
  }
  // Nothing is expected to arrive, so there is nothing to wait for directly. Once the drain alarm
  // is through, the checks below can rely on these bodies having been handled.
  Drain();
  EXPECT_TRUE(service_->Rows().empty());
  // Three of the four bodies fail to decode; the empty alarm list is valid and simply has nothing
  // to write.
  EXPECT_EQ(log.CountExact("error", "接收报警推送:转结构体失败"), 3u);
}

// Regression: a lone surrogate escape in a member nothing reads voided the whole push.
TEST_F(PushTest, LoneSurrogateOrInvalidUtf8InAnUnusedMemberKeepsTheAlarms) {
  LogCapture log;
  std::string first = Alarm("hostA", "zone1", 1001, 1011, "1", "t1");
  // Position 1 is just behind the opening brace, so the extra member comes first and the alarm's
  // own members must still be read after it.
  first.insert(1, R"("remark":"door \ud800 left open",)");
  std::string second = Alarm("hostB", "zone1", 1001, 1011, "2", "t2");
  second.insert(1, "\"note\":\"\\udc00\xff\",");
  Post("/alarm", Alarms({first, second}));
  ASSERT_TRUE(app_.WaitForPoints(2));
  const auto points = app_.Points();
  EXPECT_EQ(points[0].Uid, "uid-A");
  EXPECT_EQ(FieldsText(points[0]), "bj-1=1");
  EXPECT_EQ(points[1].Uid, "uid-B");
  EXPECT_EQ(FieldsText(points[1]), "bj-B=2");
  EXPECT_EQ(log.CountExact("error", "接收报警推送:转结构体失败"), 0u);
}

TEST_F(PushTest, FailedWorksheetWriteGoesOnWithTheNextAlarm) {
  LogCapture log;
  // Calls are counted from 0, so the second row fails: t1 and t3 are kept and t2 is missing.
  service_->FailCalls({1});
  Post("/alarm", Alarms({Alarm("hostA", "zone1", 1001, 1001, "1", "t1"),
                         Alarm("hostA", "zone1", 1001, 1001, "2", "t2"),
                         Alarm("hostA", "zone1", 1001, 1001, "3", "t3")}));
  ASSERT_TRUE(app_.WaitForPoints(3));
  Drain();
  const auto rows = service_->Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].body.find("\"time\":\"t1\""), std::string::npos);
  EXPECT_NE(rows[1].body.find("\"time\":\"t3\""), std::string::npos);
  EXPECT_EQ(log.CountExact("error", "worksheet down"), 1u);
  EXPECT_EQ(log.CountExact("warning", "报警推送写入工作表成功"), 2u);
}

TEST_F(PushTest, FailedPointWriteIsLoggedAndTheRowStillWritten) {
  LogCapture log;
  app_.FailWrites(true);
  Post("/alarm", Alarms({Alarm("hostA", "zone1", 1001, 1001, "1", "t1")}));
  // The point write fails, so the row is what the test waits for. The failure is looked up in the
  // application's own log, not in the captured one.
  ASSERT_TRUE(Eventually([&] { return service_->Rows().size() == 1; }));
  EXPECT_NE(app_.Log().find("level=error msg=\"写数据, broker down\""), std::string::npos)
      << app_.Log();
  EXPECT_EQ(log.Count("warning", "报警推送写数据成功"), 0u);
}

TEST_F(PushTest, StatusPushIsPrintedLoggedAndAnsweredEmpty) {
  LogCapture log;
  auto res = Post("/status", R"({"statuses":[{"serialno":"s1","name":"hostA","statustype":1,)"
                             R"("statusvalue":"x","uniquecode":"dev-A"}]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  Drain();
  // The mistyped statusvalue shows as 0, and members the push did not send print as empty text or
  // 0.
  const std::string record =
      "{Statuses:[{SerialNo:s1 DevIp: DevPort:0 Name:hostA UpdateTime: StatusType:1 "
      "StatusValue:0 UniqueCode:dev-A}]}";
  // Only the start is compared, because Drain's alarm push prints after it. The 2 covers the
  // leading & and the newline.
  EXPECT_EQ(Printed().substr(0, record.size() + 2), "&" + record + "\n");
  EXPECT_EQ(log.CountExact("error", "参数解析失败"), 1u);
  EXPECT_EQ(log.CountExact("debug", "状态推送\n" + record + "\n"), 1u);
}

TEST_F(PushTest, HeartbeatWritesStateSevenEntriesUntilAChannelIsNotInStateOne) {
  LogCapture log;
  auto entry = [](const std::string& code, const std::string& dev, const std::string& chn, int type,
                  const std::string& value) {
    return fmt::format(
        R"({{"devuniquecode":"d","chnuniquecode":"{}","chnname":"{}","chnno":1,"devname":"{}",)"
        R"("statustype":{},"statusvalue":{}}})",
        code, chn, dev, type, value);
  };
  // c1 and c3 write points. c2 passes without one, the entry without a code is skipped before its
  // state could end the push, and c4 and c5 find no target. c6 stops the loop, so c7's 9 is never
  // written.
  const std::string body = "{\"infos\":[" + entry("c1", "hostA", "zone1", 7, "4") +
                           "," +                                              // first tag of zone1
                           entry("c2", "hostA", "zone1", 1, "1") + "," +      // state 1 with 1: on
                           entry("", "hostA", "zone1", 1, "0") + "," +        // no code: skipped
                           entry("c3", "hostB", "zone1", 7, "\"5\"") + "," +  // mistyped: 0
                           entry("c4", "hostX", "zone1", 7, "1") + "," +      // unknown asset
                           entry("c5", "hostA", "zoneZ", 7, "1") + "," +      // no tag
                           entry("c6", "hostA", "zone1", 1, "0") + "," +      // ends the push
                           entry("c7", "hostA", "zone1", 7, "9") + "]}";
  auto res = Post("/heartbeat", body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  ASSERT_TRUE(app_.WaitForPoints(2));
  // Copied before Drain, which clears the points.
  const auto points = app_.Points();
  Drain();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Uid, "uid-A");
  EXPECT_EQ(FieldsText(points[0]), "zx-1=4");
  EXPECT_EQ(points[1].Uid, "uid-B");
  EXPECT_EQ(FieldsText(points[1]), "bj-B=0");
  EXPECT_EQ(log.CountExact("error", "参数解析失败"), 1u);
  EXPECT_EQ(log.CountExact("error", body), 1u);
  EXPECT_EQ(log.CountExact("error", "写数据更新失败: 该设备未加入平台, 设备名称:  hostX"), 1u);
  // Counted after Drain, so a late point for c7 would show up here as a third line.
  EXPECT_EQ(log.Count("debug", " 写数据成功,"), 2u);
  EXPECT_EQ(Printed(),
            "报警推送:\n" + Alarms({Alarm("hostB", "zone1", 1001, 1001, "42", "drain")}) + "\n")
      << "a heartbeat prints nothing";
}

// One worker and room for one queued push.
class PushQueueFull : public DriverFixture {
 protected:
  explicit PushQueueFull(std::chrono::milliseconds waitLimit)
      : DriverFixture({.queueSize = 1, .waitLimit = waitLimit, .workers = 1}) {}
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_TRUE(driver_->Start(app_, DefaultConfig()));
    // The worker is held inside the first push; the second fills the queue.
    app_.HoldWrites(true);
    Post("/alarm", one_);
    // Without this wait the first push might still occupy the only queue place, and the second
    // would have to wait for room.
    ASSERT_TRUE(app_.WaitForWriterInside(5s));
    Post("/alarm", one_);
  }
  void TearDown() override {
    // Writes are released first, so the worker is not still held inside one while the fixture
    // shuts down.
    app_.HoldWrites(false);
    DriverFixture::TearDown();
  }
  const std::string one_ = Alarms({Alarm("hostB", "zone1", 1001, 1001, "1", "t")});
};

class PushQueueWaits : public PushQueueFull {
 protected:
  PushQueueWaits() : PushQueueFull(5s) {}
};
class PushQueueDrops : public PushQueueFull {
 protected:
  PushQueueDrops() : PushQueueFull(200ms) {}
};

TEST_F(PushQueueWaits, PushIsAcknowledgedOnlyOnceThereIsRoom) {
  // Post blocks until the answer comes, so it runs on another thread while this one checks that no
  // answer arrives. The 300ms check stays well inside the 5s wait limit.
  auto third = std::async(std::launch::async, [&] { return Post("/alarm", one_); });
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  app_.HoldWrites(false);
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(third.get().status, 200);
  // Two points come from the pushes in SetUp and one from the third push.
  EXPECT_TRUE(app_.WaitForPoints(3));
  EXPECT_EQ(driver_->droppedPushes(), 0u);
}

TEST_F(PushQueueDrops, PushThatFindsNoRoomWithinTheLimitIsDroppedButAcknowledged) {
  LogCapture log;
  // This call returns only after the 200ms limit has passed, and the sender cannot tell the drop
  // from a success.
  auto third = Post("/alarm", one_);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "{\"code\":0,\"desc\":\"success\"}\n");
  EXPECT_EQ(driver_->droppedPushes(), 1u);
  EXPECT_EQ(
      log.CountExact(
          "error", fmt::format("推送队列已满, 丢弃推送, 大小: {} 字节, 累计丢弃: 1", one_.size())),
      1u);
  app_.HoldWrites(false);
  ASSERT_TRUE(app_.WaitForPoints(2));
  // A point that must not come cannot be waited for, so the test allows some time for it to
  // appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app_.Points().size(), 2u) << "the dropped push is never handled";
}

// Pushes from several threads while reloads replace the registry: every point must come from one
// whole registry (its uid and its tag from the same document).
TEST_F(DriverFixture, PushesDuringReloadsSeeWholeRegistries) {
  // The version goes into both the uid and the tag, so a mixed registry would show as uid-3 with
  // bj-2.
  auto config = [&](int v) {
    return ConfigJson(Port(), sim_.Port(), 60,
                      {NodeJson("node-A", fmt::format("uid-{}", v), "hostA", "",
                                {TagJson(fmt::format("bj-{}", v), "zone1", "BJ")})});
  };
  ASSERT_TRUE(driver_->Start(app_, config(0)));
  constexpr int kThreads = 4, kPushes = 20;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kPushes; ++i) {
        Post("/alarm", Alarms({Alarm("hostA", "zone1", 1001, 1001, "1", "t")}));
      }
    });
  }
  for (int v = 1; v <= 6; ++v) EXPECT_TRUE(driver_->Reload(app_, config(v)));
  for (auto& s : senders) s.join();

  // 4 threads times 20 pushes make 80 points: no push may be lost during a reload.
  ASSERT_TRUE(app_.WaitForPoints(kThreads * kPushes));
  for (const auto& p : app_.Points()) {
    // Skips the four characters of "uid-": uid-3 gives 3, so the field must read bj-3=1.
    const std::string v = p.Uid.substr(4);
    EXPECT_EQ(FieldsText(p), "bj-" + v + "=1") << p.Uid;
  }
}

}  // namespace
}  // namespace bridge::testing
