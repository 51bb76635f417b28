// The commissioning page's rows: the status of each listed channel, what was last seen of it, and
// what the configuration names that the alarm platform does not have.
#include "ui/mapping.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using bridge::Observer;
using bridge::Registry;
using bridge::model::Tag;

// Filled by position in the tables below: {"a", "chn-1", "BJ"} is tag "a" of type BJ on channel
// "chn-1".
struct TagSpec {
  std::string id, chnName, tagType;
};

// The name is derived from the id, "a" giving "a name", which the encoding test expects in its
// JSON.
Tag tag(const TagSpec& t) {
  Tag out;
  out.ID = t.id;
  out.Name = t.id + " name";
  out.ChanName = t.chnName;
  out.TagType = t.tagType;
  return out;
}

// The asset is stored under its device name, so a second one with the same name replaces the
// first. The node id follows from the uid: "uid-1" gives "node-uid-1".
void addAsset(Registry& reg, const std::string& devName, const std::vector<TagSpec>& tags,
              const std::string& uid = "uid-1") {
  auto dev = std::make_shared<bridge::model::Dev>();
  dev->ModelId = "m1";
  dev->NodeId = "node-" + uid;
  dev->Uid = uid;
  dev->NodeDriverSetting.Settings.DevName = devName;
  for (const auto& t : tags) dev->NodeDriverSetting.Tags.push_back(tag(t));
  reg.devMap[devName] = std::move(dev);
}

void addDevice(Registry& reg, const std::string& code, const std::string& name) {
  reg.devUniqueMap[code].Uniquecode = code;
  reg.devUniqueMap[code].Devname = name;
}

// The device code is not checked against the device list; the case with device "d9" relies on
// that.
void addChannel(Registry& reg, const std::string& code, const std::string& devCode,
                const std::string& name, int64_t no) {
  auto& c = reg.chnUniqueMap[code];
  c.Chnuniquecode = code;
  c.Devuniquecode = devCode;
  c.Chnname = name;
  c.Chnno = no;
}

// Flattens the tags to "type:id", such as "BJ:a", and keeps their order, so one comparison covers
// type, id and order.
std::vector<std::string> tagIds(const ui::Row& row) {
  std::vector<std::string> ids;
  for (const auto& t : row.tags) ids.push_back(t.type + ":" + t.id);
  return ids;
}

// One channel "c1" named `chnName` on device "d1" listed as "host-01"; one asset named
// `assetName` with `tags`.
struct StatusCase {
  std::string name;
  std::string assetName;
  std::vector<TagSpec> tags;
  std::string chnName;
  std::string deviceCode;  // of the channel; "d1" is the listed device
  std::string status;
  std::vector<std::string> tagIds;
};

// A channel finds its asset through its device's listed name, then its tags through its own name,
// both compared exactly, letter case included. No asset gives hostNoAsset, no tag noTag, tags
// without a "BJ" one noBJ, and at least one "BJ" tag mapped.
TEST(MappingTest, StatusOfEachListedChannel) {
  const std::vector<StatusCase> cases = {
      {"BJ tag on the channel",
       "host-01",
       {{"a", "chn-1", "BJ"}},
       "chn-1",
       "d1",
       "mapped",
       {"BJ:a"}},
      {"every tag of the channel, in the asset's order",
       "host-01",
       {{"z", "chn-1", "ZX"}, {"o", "chn-2", "BJ"}, {"b", "chn-1", "BJ"}, {"f", "chn-1", "BF"}},
       "chn-1",
       "d1",
       "mapped",
       {"ZX:z", "BJ:b", "BF:f"}},
      {"two BJ tags",
       "host-01",
       {{"a", "chn-1", "BJ"}, {"b", "chn-1", "BJ"}},
       "chn-1",
       "d1",
       "mapped",
       {"BJ:a", "BJ:b"}},
      {"only ZX and BF",
       "host-01",
       {{"z", "chn-1", "ZX"}, {"f", "chn-1", "BF"}},
       "chn-1",
       "d1",
       "noBJ",
       {"ZX:z", "BF:f"}},
      {"tag type bj in lower case",
       "host-01",
       {{"a", "chn-1", "bj"}},
       "chn-1",
       "d1",
       "noBJ",
       {"bj:a"}},
      {"tag channel name differs in letter case",
       "host-01",
       {{"a", "CHN-1", "BJ"}},
       "chn-1",
       "d1",
       "noTag",
       {}},
      {"tags on other channels only",
       "host-01",
       {{"a", "chn-2", "BJ"}},
       "chn-1",
       "d1",
       "noTag",
       {}},
      {"asset without tags", "host-01", {}, "chn-1", "d1", "noTag", {}},
      {"asset devname differs in letter case",
       "HOST-01",
       {{"a", "chn-1", "BJ"}},
       "chn-1",
       "d1",
       "hostNoAsset",
       {}},
      {"channel of a device missing from the device list",
       "host-01",
       {{"a", "chn-1", "BJ"}},
       "chn-1",
       "d9",
       "hostNoAsset",
       {}},
      {"empty channel name meets a tag without channel name",
       "host-01",
       {{"a", "", "BJ"}},
       "",
       "d1",
       "mapped",
       {"BJ:a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    addDevice(reg, "d1", "host-01");
    addChannel(reg, "c1", c.deviceCode, c.chnName, 1);
    addAsset(reg, c.assetName, c.tags);
    const ui::Mapping m = ui::BuildMapping(reg, {});
    // Fatal, because the next line takes the first row.
    ASSERT_EQ(m.rows.size(), 1u);
    const ui::Row& row = m.rows[0];
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(tagIds(row), c.tagIds);
    EXPECT_EQ(row.asset.has_value(), c.status != "hostNoAsset");
    // The name comes from the device list, so a channel of the unlisted "d9" has an empty one.
    EXPECT_EQ(row.devName, c.deviceCode == "d1" ? "host-01" : "");
    EXPECT_EQ(m.counts.at(c.status), 1);
    EXPECT_EQ(m.counts.size(), 4u);  // every status counted, also with 0
  }
}

TEST(MappingTest, LastStatesByChannelCodeAndLastAlarmByNames) {
  Registry reg;
  addDevice(reg, "d1", "host-01");
  addDevice(reg, "d2", "host-02");
  addChannel(reg, "c1", "d1", "chn-1", 1);
  addChannel(reg, "c2", "d1", "chn-2", 2);
  addChannel(reg, "c3", "d2", "chn-1", 1);
  addAsset(reg, "host-01", {{"a", "chn-1", "BJ"}, {"b", "chn-2", "ZX"}});

  ui::SeenSnapshot seen;
  // The values are online, armed, alarm, time and version; nullopt stands for a state that was
  // never reported.
  seen.states["c1"] = ui::ChannelStates{1, 0, std::nullopt, 1000, 5};
  seen.states["c3"] = ui::ChannelStates{0, std::nullopt, 1, 2000, 9};
  // No such channel is registered, so this makes no row, although its version 10 is the highest of
  // all.
  seen.states["gone"] = ui::ChannelStates{1, 1, 1, 3000, 10};
  ui::LastAlarm alarm;
  alarm.devName = "host-01";
  alarm.chnName = "chn-1";
  alarm.mainType = 1004;
  alarm.subType = 1011;
  alarm.state = 1;
  alarm.alarmTime = "2024-05-01 10:00:00";
  alarm.timeMs = 4000;
  alarm.point = Observer::PointOutcome::kWritten;
  alarm.row = Observer::RowOutcome::kFailed;
  alarm.version = 7;
  seen.alarms.push_back(alarm);
  // A copy, so type, state and times are the same as in the first alarm; only the host, the
  // outcomes and the version tell the two apart.
  ui::LastAlarm other = alarm;  // same channel name on another host: another row's
  other.devName = "host-02";
  other.point = Observer::PointOutcome::kNoAsset;
  other.row = Observer::RowOutcome::kNone;
  other.version = 3;
  seen.alarms.push_back(other);
  ui::LastAlarm unknown = alarm;  // names no listed channel: no row
  // Differs from a listed channel in letter case only, which is enough not to match.
  unknown.chnName = "CHN-1";
  seen.alarms.push_back(unknown);

  // Without a version argument each listed channel gets a row, also one with nothing seen.
  const ui::Mapping m = ui::BuildMapping(reg, seen);
  ASSERT_EQ(m.rows.size(), 3u);
  // Sorted by host name, then channel number.
  const ui::Row& r1 = m.rows[0];
  const ui::Row& r2 = m.rows[1];
  const ui::Row& r3 = m.rows[2];
  EXPECT_EQ(r1.chnCode, "c1");
  EXPECT_EQ(r2.chnCode, "c2");
  EXPECT_EQ(r3.chnCode, "c3");

  ASSERT_TRUE(r1.states);
  EXPECT_EQ(r1.states->online, 1);
  EXPECT_EQ(r1.states->armed, 0);
  EXPECT_FALSE(r1.states->alarm);
  EXPECT_EQ(r1.states->time, 1000);
  ASSERT_TRUE(r1.alarm);
  // The row carries text made from the numeric main and sub type.
  EXPECT_EQ(r1.alarm->typeName, "防区入侵,防区入侵报警");
  EXPECT_EQ(r1.alarm->alarmTime, "2024-05-01 10:00:00");
  EXPECT_EQ(r1.alarm->point, "written");
  EXPECT_EQ(r1.alarm->row, "failed");
  EXPECT_EQ(r1.version, 7u);  // the newer of its states (5) and its alarm (7)

  EXPECT_FALSE(r2.states);
  EXPECT_FALSE(r2.alarm);
  EXPECT_EQ(r2.version, 0u);
  // Its only tag is of type ZX.
  EXPECT_EQ(r2.status, "noBJ");

  // "host-02" has no asset here, yet its alarm is found: alarms are matched by device and channel
  // name, without the asset.
  EXPECT_EQ(r3.status, "hostNoAsset");
  ASSERT_TRUE(r3.alarm);
  EXPECT_EQ(r3.alarm->point, "noAsset");
  EXPECT_EQ(r3.alarm->row, "none");
  // Here the states (9) are newer than the alarm (3), the reverse of the first row.
  EXPECT_EQ(r3.version, 9u);
  // Changes after version 7: only c3's row, but every row counted; no leftovers.
  const ui::Mapping changed = ui::BuildMapping(reg, seen, 7);
  // Only versions strictly above the given one count: c1 stands at exactly 7 and is left out, c3
  // at 9 stays.
  ASSERT_EQ(changed.rows.size(), 1u);
  EXPECT_EQ(changed.rows[0].chnCode, "c3");
  // One channel each is mapped, noBJ and hostNoAsset, which makes 3. The counts cover the whole
  // registry, not just the rows returned.
  EXPECT_EQ(
      changed.counts.at("mapped") + changed.counts.at("noBJ") + changed.counts.at("hostNoAsset"),
      3);
  // Passing 0 is not the same as passing nothing: c2 has version 0, which is not above 0.
  EXPECT_EQ(ui::BuildMapping(reg, seen, 0).rows.size(), 2u);  // c2 was never updated
  EXPECT_TRUE(ui::BuildMapping(reg, seen, 9).rows.empty());
}

TEST(MappingTest, WhatTheConfigurationNamesButThePlatformLacks) {
  Registry reg;
  addDevice(reg, "d1", "host-01");
  addDevice(reg, "d2", "host-02");  // listed, without channels
  addChannel(reg, "c1", "d1", "chn-1", 1);
  // Tag "a" has its channel. "x" names one that does not exist, and "y" misses "chn-1" by its
  // capital letter.
  addAsset(reg, "host-01", {{"a", "chn-1", "BJ"}, {"x", "chn-9", "BJ"}, {"y", "Chn-1", "ZX"}},
           "u1");
  addAsset(reg, "host-02", {{"b", "chn-1", "BJ"}}, "u2");
  // This device is not listed at all, so the asset is reported once as a missing host and its tag
  // "c" is not repeated among the missing channels.
  addAsset(reg, "host-3", {{"c", "chn-1", "BJ"}}, "u3");

  const ui::Mapping m = ui::BuildMapping(reg, {});
  // "host-02" must not appear here: it is listed, and lacks only the channel its tag names.
  ASSERT_EQ(m.missingHosts.size(), 1u);
  EXPECT_EQ(m.missingHosts[0].asset.devName, "host-3");
  EXPECT_EQ(m.missingHosts[0].asset.uid, "u3");

  std::vector<std::string> missing;
  for (const auto& mc : m.missingChannels) {
    missing.push_back(mc.asset.devName + "/" + mc.chnName + "/" + mc.tag.id);
  }
  // Within an asset the tags keep their own order: sorted by byte value, "Chn-1" would come before
  // "chn-9".
  EXPECT_EQ(missing,
            (std::vector<std::string>{"host-01/chn-9/x", "host-01/Chn-1/y", "host-02/chn-1/b"}));
}

TEST(MappingTest, RowsEncodeWithoutAnythingOfTheTagsButTypeIdAndName) {
  Registry reg;
  addDevice(reg, "d1", "host-01");
  addChannel(reg, "c1", "d1", "chn-1", 1);
  addAsset(reg, "host-01", {{"a", "chn-1", "BJ"}});
  // addAsset created the device as a non-const object, so writing through this cast is well
  // defined.
  auto& t = const_cast<Tag&>(reg.devMap["host-01"]->NodeDriverSetting.Tags[0]);
  // Gives the tag a value that a careless encoding of the whole tag would carry out to the page.
  t.TagValue["password"] = base::json::Value("secret-in-tag");
  const ui::Mapping m = ui::BuildMapping(reg, {});
  auto text = base::json::Encode(m.rows[0]);
  ASSERT_TRUE(text.ok());
  // Comparing the whole text makes any additional field fail the test, not just the planted value.
  // The row's version is not encoded, and absent states and alarm appear as null instead of being
  // left out.
  EXPECT_EQ(*text,
            R"({"chnCode":"c1","devCode":"d1","devName":"host-01","chnName":"chn-1","chnNo":1,)"
            R"("status":"mapped","asset":{"uid":"uid-1","nodeId":"node-uid-1","modelId":"m1",)"
            R"("devName":"host-01","extName":""},"tags":[{"type":"BJ","id":"a","name":"a name"}],)"
            R"("states":null,"alarm":null})");
}

}  // namespace
