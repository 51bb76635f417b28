// Channel state polling against the alarm-platform simulator: what the driver writes and logs for
// the answers of a run, also when some channels fail to answer. What each answer becomes is
// decided by DecideChannelAnswer (decisions_test).

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "bridge/channel_answer.h"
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

TEST_F(Polling, ChannelOfADeviceWithoutAssetAndFailedWritesAreLogged) {
  ASSERT_TRUE(driver_->Start(app_, PollingConfig(60)));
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
  ASSERT_TRUE(driver_->Start(app_, PollingConfig(60)));
  // chn-A2 answers with a body that does not decode: an error, while the others are written.
  sim_.Override("GET", "/channel/uniquecode/chn-A2", 200, "not json");
  LogCapture log;
  std::promise<void> ended;
  driver_->pollChannels([&] { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  const auto points = app_.Points();
  ASSERT_EQ(points.size(), 1u);  // chn-A1; chn-B1's hostB has no asset
  EXPECT_EQ(points[0].Uid, "uid-A");
  EXPECT_EQ(points[0].NodeId, "node-A");
  EXPECT_EQ(points[0].UnixTime, 1700000000123);
  EXPECT_EQ(FieldsText(points[0]), "zx-1=1,zx-1b=1,bj-1=0");
  EXPECT_EQ(log.Count("debug", " 写数据成功,{Uid:uid-A"), 1u);
  EXPECT_GE(log.Messages("error").size(), 1u);
  EXPECT_EQ(log.CountExact("error", "写数据更新失败: 该通道未加入平台, 名称: zone1"), 1u);
}

TEST_F(Polling, SchedulerRunsThePollEverySecondWhenTheIntervalIsZero) {
  ASSERT_TRUE(driver_->Start(app_, PollingConfig(0)));
  EXPECT_TRUE(app_.WaitForPoints(4, 10s)) << "two runs, a point for zone1 and one for zone2";
  ASSERT_TRUE(driver_->Reload(app_, "not json").failed());
  EXPECT_FALSE(driver_->polling());
}

}  // namespace
}  // namespace bridge::testing
