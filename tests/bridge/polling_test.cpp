// Channel state polling: what one channel's state answer becomes, and polling runs against the
// alarm-platform simulator, also when some channels fail to answer.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "bridge/driver_fixture.h"

namespace bridge::testing {
namespace {

class Polling : public DriverFixture {
 protected:
  // hostA: two ZX tags and a BJ tag on zone1, a BF tag on zone2, a BJ tag on "Zone3" (case
  // differs from the channel's "zone3").
  std::string PollingConfig(int interval) const {
    return ConfigJson(Port(), sim_.Port(), interval,
                      {NodeJson("node-A", "uid-A", "hostA", "",
                                {TagJson("zx-1", "zone1", "ZX"), TagJson("bj-1", "zone1", "BJ"),
                                 TagJson("zx-1b", "zone1", "ZX"), TagJson("bf-2", "zone2", "BF"),
                                 TagJson("bj-3", "Zone3", "BJ")})});
  }
};

model::GetChnInfoById Answer(const std::string& dev, const std::string& chn,
                             std::vector<model::ChnStatus> status) {
  model::GetChnInfoById m;
  m.Devuniquecode = dev;
  m.Chnuniquecode = "code-" + chn;
  m.Chnname = chn;
  m.Status = std::move(status);
  return m;
}

TEST_F(Polling, ChannelAnswerBecomesOnePointOfTheMatchingTags) {
  ASSERT_FALSE(driver_->Start(app_, PollingConfig(60)));
  struct Case {
    const char* name;
    model::GetChnInfoById answer;
    const char* fields;     // of the point written; empty: nothing written
    const char* debugLine;  // the line that explains why nothing was written
  };
  const Case cases[] = {
      {"types 1 and 7", Answer("dev-A", "zone1", {{1, 1}, {7, 0}}), "zx-1=1,zx-1b=1,bj-1=0", ""},
      {"type twice", Answer("dev-A", "zone1", {{7, 1}, {7, 2}}), "bj-1=1,bj-1=2", ""},
      {"type 6", Answer("dev-A", "zone2", {{6, 3}}), "bf-2=3", ""},
      {"types 2 to 5", Answer("dev-A", "zone1", {{2, 1}, {3, 1}, {4, 1}, {5, 1}}), "",
       "len(fields) == 0"},
      {"channel name case", Answer("dev-A", "zone3", {{7, 1}}), "", "len(fields) == 0"},
      {"no device code", Answer("", "zone1", {{7, 1}}), "", " 无通道号退出"},
      {"unknown device", Answer("dev-Z", "zone1", {{7, 1}}), "", " 根据devName未查询对应的设备"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    app_.ClearPoints();
    driver_->handleChnInfos(c.answer);
    const auto points = app_.Points();
    if (*c.fields) {
      ASSERT_EQ(points.size(), 1u);
      EXPECT_EQ(points[0].Uid, "uid-A");
      EXPECT_EQ(points[0].NodeId, "node-A");
      EXPECT_EQ(points[0].UnixTime, 1700000000123);
      EXPECT_EQ(FieldsText(points[0]), c.fields);
      EXPECT_EQ(log.Count("debug", " 写数据成功,{Uid:uid-A"), 1u);
    } else {
      EXPECT_TRUE(points.empty());
      EXPECT_EQ(log.CountExact("debug", c.debugLine), 1u);
    }
  }
}

TEST_F(Polling, ChannelOfADeviceWithoutAssetAndFailedWritesAreLogged) {
  ASSERT_FALSE(driver_->Start(app_, PollingConfig(60)));
  {
    LogCapture log;
    driver_->handleChnInfos(Answer("dev-B", "zone1", {{7, 1}}));  // hostB has no asset
    EXPECT_EQ(log.CountExact("error", "写数据更新失败: 该通道未加入平台, 名称: zone1"), 1u);
  }
  {
    LogCapture log;
    app_.FailWrites(true);
    driver_->handleChnInfos(Answer("dev-A", "zone1", {{7, 1}}));
    EXPECT_NE(app_.Log().find("level=error msg=\"写数据, broker down\""), std::string::npos);
    EXPECT_EQ(log.Count("debug", " 写数据成功"), 0u);
  }
}

TEST_F(Polling, RunWritesTheChannelsThatAnsweredWhenOthersFail) {
  ASSERT_FALSE(driver_->Start(app_, PollingConfig(60)));
  // chn-A2 answers with a body that does not decode: an error, while the others are written.
  sim_.Override("GET", "/channel/uniquecode/chn-A2", 200, "not json");
  LogCapture log;
  std::promise<void> ended;
  driver_->pollChannels([&] { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  const auto points = app_.Points();
  ASSERT_EQ(points.size(), 1u);  // chn-A1; chn-B1's hostB has no asset
  EXPECT_EQ(FieldsText(points[0]), "zx-1=1,zx-1b=1,bj-1=0");
  EXPECT_GE(log.Messages("error").size(), 1u);
  EXPECT_EQ(log.CountExact("error", "写数据更新失败: 该通道未加入平台, 名称: zone1"), 1u);
}

TEST_F(Polling, SchedulerRunsThePollEverySecondWhenTheIntervalIsZero) {
  ASSERT_FALSE(driver_->Start(app_, PollingConfig(0)));
  EXPECT_TRUE(app_.WaitForPoints(4, 10s)) << "two runs, a point for zone1 and one for zone2";
  ASSERT_TRUE(driver_->Reload(app_, "not json").failed());
  EXPECT_FALSE(driver_->polling());
}

}  // namespace
}  // namespace bridge::testing
