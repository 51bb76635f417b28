// Journaled pushes through the push endpoint: a push's record lasts until the broker has settled
// every point it produced, and pushes left by an earlier run are handled first, once the driver has
// started, before pushes that arrived meanwhile.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/driver_fixture.h"

namespace bridge::testing {
namespace {

std::string HostBAlarm(int state) {
  return fmt::format(
      R"({{"alarms":[{{"devname":"hostB","chnname":"zone1","alarmtime":"t","alarmmaintype":1001,)"
      R"("alarmsubtype":1001,"alarmstate":{}}}]}})",
      state);
}

class JournalPushTest : public DriverFixture {
 protected:
  JournalPushTest() : DriverFixture({.queueSize = 64, .waitLimit = 2s, .workers = 1}) {}
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("journal-push");
    Prepare();
    journal_ = std::make_shared<PushJournal>(Settings());
    DriverFixture::SetUp();
  }
  void TearDown() override {
    DriverFixture::TearDown();
    journal_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // What the journal holds before the driver is made.
  virtual void Prepare() {}
  JournalSettings Settings() const {
    JournalSettings s;
    s.path = (dir_ / "journal.db").string();
    return s;
  }
  uint64_t Held() const { return journal_->Totals().pushes; }

  std::filesystem::path dir_;
};

TEST_F(JournalPushTest, RecordLastsUntilEveryPointOfThePushIsSettled) {
  ASSERT_TRUE(driver_->Start(app_, DefaultConfig()));
  app_.KeepTickets(true);
  // Two points (hostA zone1, hostB zone1) and a worksheet row.
  auto res = Post("/alarm", R"({"alarms":[)"
                            R"({"devname":"hostA","chnname":"zone1","alarmstate":1},)"
                            R"({"devname":"hostB","chnname":"zone1","alarmstate":2}]})");
  EXPECT_EQ(res.body, "{\"code\":0,\"desc\":\"success\"}\n");
  ASSERT_TRUE(app_.WaitForPoints(2));
  ASSERT_TRUE(Eventually([&] { return service_->Rows().size() == 1; }));
  // Acknowledged means recorded: the record is there while the broker has not settled.
  EXPECT_EQ(Held(), 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Held(), 1u);
  app_.SettleAll();
  EXPECT_TRUE(Eventually([&] { return Held() == 0; }));

  // A status push has nothing to settle; a heartbeat's point does.
  Post("/status", R"({"statuses":[]})");
  Post("/heartbeat", R"({"infos":[{"chnuniquecode":"c","chnname":"zone1","devname":"hostB",)"
                     R"("statustype":7,"statusvalue":1}]})");
  ASSERT_TRUE(app_.WaitForPoints(3));
  EXPECT_TRUE(Eventually([&] { return Held() == 1; }));
  app_.SettleAll();
  EXPECT_TRUE(Eventually([&] { return Held() == 0; }));
}

class JournalReplayTest : public JournalPushTest {
 protected:
  // An earlier run acknowledged these and ended before their points were settled.
  void Prepare() override {
    PushJournal earlier(Settings());
    std::promise<void> done;
    earlier.Append(PushKind::kAlarm, HostBAlarm(1), {});
    earlier.Append(PushKind::kHeartbeat,
                   R"({"infos":[{"chnuniquecode":"c","chnname":"zone1","devname":"hostB",)"
                   R"("statustype":7,"statusvalue":2}]})",
                   {});
    earlier.Append(PushKind::kAlarm, HostBAlarm(3), [&] { done.set_value(); });
    done.get_future().wait();
  }
};

TEST_F(JournalReplayTest, EarlierPushesAreHandledFirstOnceStartedThenTheNewOnes) {
  LogCapture log;
  EXPECT_EQ(journal_->FoundAtOpen(), 3u);
  // A push before the start is acknowledged and waits: without a registry it would be lost.
  auto res = Post("/alarm", HostBAlarm(4));
  EXPECT_EQ(res.status, 200);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app_.Points().empty());
  EXPECT_EQ(Held(), 4u);

  ASSERT_TRUE(driver_->Start(app_, DefaultConfig()));
  ASSERT_TRUE(app_.WaitForPoints(4));
  std::vector<std::string> got;
  for (const auto& p : app_.Points()) got.push_back(FieldsText(p));
  EXPECT_EQ(got, (std::vector<std::string>{"bj-B=1", "bj-B=2", "bj-B=3", "bj-B=4"}));
  // Settled by the fake broker at once (no KeepTickets): nothing is left.
  EXPECT_TRUE(Eventually([&] { return Held() == 0; }));
  EXPECT_EQ(log.CountExact("info", "重新处理推送日志中的推送: 3"), 1u);
  EXPECT_TRUE(
      Eventually([&] { return log.CountExact("info", "推送日志中的推送已重新处理: 3") == 1; }));
}

}  // namespace
}  // namespace bridge::testing
