// What the driver has seen, as kept for the commissioning page: bounded, numbered updates, the
// start state.
#include "ui/seen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using bridge::Observer;
using bridge::model::Alarms;
using bridge::model::GetChnInfoById;

GetChnInfoById answer(const std::string& code, std::vector<std::pair<int64_t, int64_t>> states) {
  GetChnInfoById msg;
  msg.Chnuniquecode = code;
  msg.Devuniquecode = "d1";
  for (auto [type, value] : states) msg.Status.push_back({type, value});
  return msg;
}

ui::Seen::Options fixedClock(int64_t* now, size_t capacity = 1024) {
  ui::Seen::Options o;
  o.capacity = capacity;
  o.nowMs = [now] { return *now; };
  return o;
}

TEST(SeenTest, PolledStatesReplaceTheChannelsLastOnes) {
  int64_t now = 1000;
  ui::Seen seen(fixedClock(&now));
  seen.ChannelPolled(answer("c1", {{1, 1}, {6, 0}, {7, 1}, {3, 5}}));
  now = 2000;
  seen.ChannelPolled(answer("c1", {{1, 0}}));
  seen.ChannelPolled(answer("", {{1, 1}}));  // no code: nothing to key it by

  const ui::SeenSnapshot s = seen.Snapshot();
  ASSERT_EQ(s.states.size(), 1u);
  const ui::ChannelStates& c1 = s.states.at("c1");
  EXPECT_EQ(c1.online, 0);
  EXPECT_FALSE(c1.armed);  // the newer answer had no type 6
  EXPECT_FALSE(c1.alarm);
  EXPECT_EQ(c1.timeMs, 2000);
  EXPECT_EQ(c1.version, 2u);
  EXPECT_EQ(s.version, 2u);
}

TEST(SeenTest, LastAlarmPerDeviceAndChannelName) {
  int64_t now = 5000;
  ui::Seen seen(fixedClock(&now));
  Alarms a;
  a.DevName = "host-01";
  a.ChnName = "chn-1";
  a.AlarmState = 1;
  seen.AlarmHandled(a, Observer::PointOutcome::kWritten, Observer::RowOutcome::kWritten);
  a.AlarmState = 0;
  seen.AlarmHandled(a, Observer::PointOutcome::kFailed, Observer::RowOutcome::kNone);
  // Names that would join to the same text stay apart.
  Alarms b;
  b.DevName = "host-01c";
  b.ChnName = "hn-1";
  seen.AlarmHandled(b, Observer::PointOutcome::kNoAsset, Observer::RowOutcome::kNone);

  const ui::SeenSnapshot s = seen.Snapshot();
  ASSERT_EQ(s.alarms.size(), 2u);
  for (const auto& last : s.alarms) {
    if (last.devName != "host-01") continue;
    EXPECT_EQ(last.chnName, "chn-1");
    EXPECT_EQ(last.state, 0);
    EXPECT_EQ(last.point, Observer::PointOutcome::kFailed);
    EXPECT_EQ(last.version, 2u);
  }
}

TEST(SeenTest, BoundedByDroppingTheLeastRecentlyUpdated) {
  int64_t now = 0;
  ui::Seen seen(fixedClock(&now, 16));  // one entry per shard
  // Many more channels than room: the map never holds more than its bound.
  for (int i = 0; i < 1000; ++i) seen.ChannelPolled(answer("c" + std::to_string(i), {{1, 1}}));
  EXPECT_LE(seen.Snapshot().states.size(), 16u);

  ui::RecentMap<int> map(32);  // two entries per shard
  // Three keys of one shard: the first one updated again survives, the middle one goes.
  std::vector<std::string> keys;
  const size_t shard = std::hash<std::string>{}("k0") % 16;
  for (int i = 0; keys.size() < 3; ++i) {
    std::string k = "k" + std::to_string(i);
    if (std::hash<std::string>{}(k) % 16 == shard) keys.push_back(k);
  }
  map.Update(keys[0], [](int& v) { v = 1; });
  map.Update(keys[1], [](int& v) { v = 2; });
  map.Update(keys[0], [](int& v) { v += 10; });
  map.Update(keys[2], [](int& v) { v = 3; });
  std::map<std::string, int> held;
  map.ForEach([&](const std::string& k, int v) { held[k] = v; });
  EXPECT_EQ(held, (std::map<std::string, int>{{keys[0], 11}, {keys[2], 3}}));
}

TEST(SeenTest, StartStateFollowsTheNewestSequence) {
  int64_t now = 10;
  ui::Seen seen(fixedClock(&now));
  EXPECT_EQ(seen.Start().kind, ui::StartState::Kind::kNotStarted);
  seen.StartEnded(false, "dial tcp: connection refused", true);
  now = 20;
  seen.StartEnded(false, "", true);  // a failure may carry no text
  ui::StartState s = seen.Start();
  EXPECT_EQ(s.kind, ui::StartState::Kind::kRetrying);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.failures, 2u);
  EXPECT_EQ(s.sinceMs, 20);
  now = 30;
  seen.StartEnded(true, "", false);
  s = seen.Start();
  EXPECT_EQ(s.kind, ui::StartState::Kind::kStarted);
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(s.sinceMs, 30);
  seen.StartEnded(false, "404", false);  // a Reload does not retry
  EXPECT_EQ(seen.Start().kind, ui::StartState::Kind::kFailed);
}

TEST(SeenTest, SnapshotHoldsEveryUpdateNumberedUpToItsVersion) {
  ui::Seen seen;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) seen.ChannelPolled(answer("c" + std::to_string(i % 500), {{1, i}}));
  });
  // Whatever the interleaving, an update numbered at or below the snapshot's version is in it.
  for (int round = 0; round < 50; ++round) {
    const uint64_t before = seen.Version();
    const ui::SeenSnapshot s = seen.Snapshot();
    EXPECT_GE(s.version, before);
    uint64_t newest = 0;
    for (const auto& [code, st] : s.states) newest = std::max(newest, st.version);
    if (s.version > 0) {
      EXPECT_GE(newest, s.version);
    }
  }
  stop = true;
  writer.join();
}

}  // namespace
