// What alarms, statuses, heartbeat entries and channel answers become, decided against a registry
// built in memory: the points, rows and lines of each plan, in order.

#include "bridge/decisions.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <memory>
#include <string>
#include <vector>

#include "bridge/channel_answer.h"
#include "runtime/point_writer.h"

namespace bridge {
namespace {

using base::Level;

// Handed to the decisions as the current time. It comes back as the time of each expected point,
// whereas a row carries the alarm's own time text.
constexpr int64_t kNow = 1700000000123;

// Name repeats the ID, and fields not set here keep their defaults.
model::Tag Tag(const std::string& id, const std::string& chn, const std::string& type) {
  model::Tag t;
  t.ID = id;
  t.Name = id;
  t.ChanName = chn;
  t.TagType = type;
  return t;
}

// Stores the asset under its device name, the key that alarms and heartbeat entries are looked up
// by; a second call with the same name replaces the first asset. The order of the tags is kept and
// matters, because several decisions take the first tag that fits. An empty extName means that the
// asset has no worksheet.
void AddAsset(Registry& reg, const std::string& devName, const std::string& uid,
              const std::string& extName, std::vector<model::Tag> tags) {
  auto dev = std::make_shared<model::Dev>();
  dev->ModelId = "model-1";
  dev->NodeId = "node-" + uid;
  dev->Uid = uid;
  dev->NodeDriverSetting.Settings.DevName = devName;
  dev->NodeDriverSetting.Settings.ExtName = extName;
  dev->NodeDriverSetting.Tags = std::move(tags);
  reg.devMap[devName] = std::move(dev);
}

// hostA with tags on zone1 (ZX, then BJ twice), a BJ tag without a channel and a BF tag on zone2,
// writing rows into "alarm-sheet"; hostB with a BJ tag on zone1 and no worksheet.
Registry PushRegistry() {
  Registry reg;
  AddAsset(reg, "hostA", "A", "alarm-sheet",
           {Tag("zx-1", "zone1", "ZX"), Tag("bj-1", "zone1", "BJ"), Tag("bj-1b", "zone1", "BJ"),
            Tag("bj-0", "", "BJ"), Tag("bf-2", "zone2", "BF")});
  AddAsset(reg, "hostB", "B", "", {Tag("bj-B", "zone1", "BJ")});
  return reg;
}

// One line per action: "<level> <text>", "point(<level>) <uid> <node> <time> <tag>=<value>,..."
// or "row <sheet> <row JSON>".
std::string Describe(const Plan& plan) {
  // Actions are joined by line breaks in plan order, so comparing the text also checks the order.
  // An empty plan gives an empty string.
  std::string out;
  for (const Action& action : plan.actions) {
    if (!out.empty()) out += '\n';
    if (const auto* line = std::get_if<LogLine>(&action)) {
      // One space joins level and text, so a text that itself begins with a space shows two, as in
      // the expected "warning  报警推送fields长度为0".
      out += std::string(base::LevelName(line->level)) + " " + line->text;
    } else if (const auto* write = std::get_if<PointWrite>(&action)) {
      const runtime::Point& p = write->point;
      out += "point(" + std::string(base::LevelName(write->writtenLevel)) + ") " + p.Uid + " " +
             p.NodeId + " " + std::to_string(p.UnixTime) + " ";
      for (size_t i = 0; i < p.Fields.size(); ++i) {
        std::string tag;
        // The tag encodes to a whole JSON record, of which only the id is shown here. The rest of
        // the record is compared in FieldCarriesTheWholeTagRecord.
        EXPECT_TRUE(p.Fields[i].Tag.encode(tag));
        std::string value;
        EXPECT_TRUE(base::json::Append(value, p.Fields[i].Value));
        out += (i ? "," : "") + std::string(boost::json::parse(tag).at("id").as_string()) + "=" +
               value;
      }
    } else if (const auto* row = std::get_if<RowWrite>(&action)) {
      std::string json;
      EXPECT_TRUE(base::json::Append(json, row->row));
      out += "row " + *row->sheet + " " + json;
    }
  }
  return out;
}

model::Alarms Alarm(const std::string& dev, const std::string& chn, int64_t main, int64_t sub,
                    int64_t state, const std::string& time) {
  model::Alarms a;
  a.DevName = dev;
  a.ChnName = chn;
  a.AlarmMainType = main;
  a.AlarmSubType = sub;
  a.AlarmState = state;
  a.AlarmTime = time;
  return a;
}

// An alarm can yield two independent actions, the point first and then the row. A channel without
// a BJ tag loses the point but keeps the row, an asset without a worksheet loses the row but keeps
// the point, and an unknown asset loses both and leaves an error line.
TEST(DecideAlarm, PointOfTheFirstBjTagOfTheChannelThenTheRow) {
  const Registry reg = PushRegistry();
  using Outcome = Observer::PointOutcome;
  struct Case {
    const char* name;
    model::Alarms alarm;
    Level shown;
    const char* plan;
    // Cases that do write a point expect kNoAsset as well, so this value alone does not tell
    // whether a point was written; the actions do.
    Outcome outcome;  // when the plan writes no point
  };
  // In the first case hostA is found, zx-1 is passed over for its type, and bj-1 gets the alarm
  // state 1 as its value; bj-1b gets nothing. The row joins the names of main type 1001 and
  // subtype 1011 with a comma, and its dev is "hostA:zone1", or just "hostA" when the alarm names
  // no channel. A state of 0 is written like the others.
  const Case cases[] = {
      {"first BJ of the channel, not the ZX before it nor the second BJ",
       Alarm("hostA", "zone1", 1001, 1011, 1, "2024-01-02 03:04:05"), Level::kInfo,
       "point(warning) A node-A 1700000000123 bj-1=1\n"
       R"(row alarm-sheet {"desc":"防区通信,防区入侵报警","dev":"hostA:zone1","time":"2024-01-02 03:04:05"})",
       Outcome::kNoAsset},
      {"no channel: the BJ tag without one; unknown types", Alarm("hostA", "", -5, 9999, 2, "t3"),
       Level::kInfo,
       "point(warning) A node-A 1700000000123 bj-0=2\n"
       R"(row alarm-sheet {"desc":"未知类型,未知类型","dev":"hostA","time":"t3"})",
       Outcome::kNoAsset},
      {"shared codes are looked up in their own table", Alarm("hostA", "zone1", 1003, 1003, 0, "t"),
       Level::kInfo,
       "point(warning) A node-A 1700000000123 bj-1=0\n"
       R"(row alarm-sheet {"desc":"防区防拆,防区蓄电池故障","dev":"hostA:zone1","time":"t"})",
       Outcome::kNoAsset},
      {"no BJ tag on the channel: the row only", Alarm("hostA", "zone2", 3001, 3021, 5, "t4"),
       Level::kInfo,
       "warning  报警推送fields长度为0\n"
       R"(row alarm-sheet {"desc":"设备掉线,设备通讯异常","dev":"hostA:zone2","time":"t4"})",
       Outcome::kNoTag},
      {"warning not shown", Alarm("hostA", "zone2", 3001, 3021, 5, "t4"), Level::kError,
       R"(row alarm-sheet {"desc":"设备掉线,设备通讯异常","dev":"hostA:zone2","time":"t4"})",
       Outcome::kNoTag},
      {"no worksheet: the point only", Alarm("hostB", "zone1", 4002, 4041, 1, "t5"), Level::kInfo,
       "point(warning) B node-B 1700000000123 bj-B=1", Outcome::kNoAsset},
      {"unknown asset", Alarm("hostX", "zone1", 1001, 1011, 1, "t2"), Level::kInfo,
       "error 写数据更新失败: 该设备未加入平台, 设备名称:  hostX", Outcome::kNoAsset},
      {"asset names match letter case exactly", Alarm("HOSTA", "zone1", 1001, 1011, 1, "t"),
       Level::kInfo, "error 写数据更新失败: 该设备未加入平台, 设备名称:  HOSTA", Outcome::kNoAsset},
      {"channel names match letter case exactly", Alarm("hostB", "Zone1", 1001, 1011, 1, "t"),
       Level::kInfo, "warning  报警推送fields长度为0", Outcome::kNoTag},
      {"error not shown", Alarm("hostX", "zone1", 1001, 1011, 1, "t2"), Level::kFatal, "",
       Outcome::kNoAsset},
  };
  // Each call has to replace what the alarm before left behind. The kNoTag cases are followed by
  // one that expects kNoAsset, and old actions would show up in Describe.
  Plan plan;  // one plan for every case, as for the alarms of one push
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecideAlarm(reg, c.alarm, kNow, c.shown, plan);
    EXPECT_EQ(Describe(plan), c.plan);
    EXPECT_EQ(plan.point, c.outcome);
    EXPECT_FALSE(plan.endsPush);
  }
}

// The field's tag is the whole tag record: shared from the entry's field forms when it has them
// (as handleModels makes it), copied otherwise.
TEST(DecideAlarm, FieldCarriesTheWholeTagRecord) {
  model::Tag tag = Tag("bj-1", "zone1", "BJ");
  // Set beyond what the Tag helper fills in, so that a record passed on only in part would differ
  // in its encoded text.
  tag.Fixed = 2;
  tag.TagValue = {{"minRaw", base::json::Value(0)}};
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    Registry reg;
    // The wanted tag stands second, so taking the reading at the wrong index would be noticed
    // below.
    AddAsset(reg, "hostA", "A", "", {Tag("zx-1", "zone1", "ZX"), tag});
    if (shared) {
      // AddAsset created the object as non-const, so it may be changed through the cast pointer.
      auto dev = std::const_pointer_cast<model::Dev>(reg.devMap["hostA"]);
      // TagValues and TagsRead run parallel to Tags: the entry at index i belongs to the tag at
      // index i. The form is added first because its reading is made from it.
      for (const auto& t : dev->NodeDriverSetting.Tags) {
        dev->TagValues.emplace_back(t);
        dev->TagsRead.push_back(
            std::make_shared<const runtime::TagReading>(runtime::ReadTag(dev->TagValues.back())));
      }
    }
    Plan plan;
    DecideAlarm(reg, Alarm("hostA", "zone1", 1, 1, 3, "t"), kNow, Level::kInfo, plan);
    ASSERT_EQ(plan.actions.size(), 1u);
    // the entry's reading travels with the field: the writer does not read the tag again
    const auto& field = std::get<PointWrite>(plan.actions[0]).point.Fields.at(0);
    // This compares pointers, so an equal reading made anew would fail. Index 1 is bj-1, and
    // without field forms Read stays null.
    EXPECT_EQ(field.Read, shared ? reg.devMap["hostA"]->TagsRead[1] : nullptr);
    std::string got, want;
    ASSERT_TRUE(std::get<PointWrite>(plan.actions[0]).point.Fields.at(0).Tag.encode(got));
    ASSERT_TRUE(base::json::Append(want, tag));
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::get<PointWrite>(plan.actions[0]).point.ModelId, "model-1");
  }
}

// Fields not given keep their defaults; the whole-push lines below print them as empty or 0.
model::Infos Entry(const std::string& code, const std::string& dev, const std::string& chn,
                   int64_t type, int64_t value) {
  model::Infos i;
  i.ChnUniqueCode = code;
  i.DevName = dev;
  i.ChnName = chn;
  i.StatusType = type;
  i.StatusValue = value;
  return i;
}

// Unlike an alarm, an entry takes the first tag of its channel without regard to type: zone1 of
// hostA gives zx-1 here but bj-1 in DecideAlarm. Only type 7 writes a point, with the entry's
// value. Type 1 merely decides whether the push goes on, and the check for an empty channel code
// comes before both.
TEST(DecideHeartbeatEntry, StateSevenEntriesBecomePointsOfTheChannelsFirstTag) {
  const Registry reg = PushRegistry();
  struct Case {
    const char* name;
    model::Infos entry;
    Level shown;
    const char* plan;
    bool ends;
  };
  // The last case is decided at debug level, so that even a debug line would appear in the plan
  // and fail it.
  const Case cases[] = {
      {"first tag of the channel, whatever its type", Entry("c1", "hostA", "zone1", 7, 4),
       Level::kInfo, "point(debug) A node-A 1700000000123 zx-1=4", false},
      {"a channel with only a BJ tag", Entry("c3", "hostB", "zone1", 7, 0), Level::kInfo,
       "point(debug) B node-B 1700000000123 bj-B=0", false},
      {"state 1 with value 1 goes on", Entry("c2", "hostA", "zone1", 1, 1), Level::kInfo, "",
       false},
      {"state 1 with another value ends the push", Entry("c6", "hostA", "zone1", 1, 0),
       Level::kInfo, "", true},
      {"no channel code: skipped before its type", Entry("", "hostA", "zone1", 1, 0), Level::kInfo,
       "", false},
      {"other state types are skipped", Entry("c8", "hostA", "zone1", 6, 1), Level::kInfo, "",
       false},
      {"unknown asset", Entry("c4", "hostX", "zone1", 7, 1), Level::kInfo,
       "error 写数据更新失败: 该设备未加入平台, 设备名称:  hostX", false},
      {"no tag of the channel: nothing, not even a line", Entry("c5", "hostA", "zoneZ", 7, 1),
       Level::kDebug, "", false},
  };
  // Shared by the cases, so endsPush must be set anew by each call: the case that ends the push is
  // followed by one that expects false.
  Plan plan;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecideHeartbeatEntry(reg, c.entry, kNow, c.shown, plan);
    EXPECT_EQ(Describe(plan), c.plan);
    EXPECT_EQ(plan.endsPush, c.ends);
  }
}

// The debug line holds the whole push, with field names and unset fields included, and ends in a
// line break of its own.
TEST(DecidePushLines, WholePushDebugLinesOnlyWhenShown) {
  model::StatusesPut statuses;
  statuses.Statuses.emplace_back();
  statuses.Statuses[0].SerialNo = "s1";
  statuses.Statuses[0].Name = "hostA";
  statuses.Statuses[0].StatusType = 1;
  model::HeartBeatPut heartbeat;
  heartbeat.Infos.push_back(Entry("c1", "hostA", "zone1", 7, 4));
  Plan plan;

  DecideStatusPush(statuses, Level::kDebug, plan);
  EXPECT_EQ(Describe(plan),
            "debug 状态推送\n{Statuses:[{SerialNo:s1 DevIp: DevPort:0 Name:hostA UpdateTime: "
            "StatusType:1 StatusValue:0 UniqueCode:}]}\n");
  // The plan still holds the debug line of the call before, so the empty result also shows that a
  // call clears old actions.
  DecideStatusPush(statuses, Level::kInfo, plan);
  EXPECT_EQ(Describe(plan), "");

  DecideHeartbeatPush(heartbeat, Level::kDebug, plan);
  EXPECT_EQ(Describe(plan),
            "debug handleHeartbeatPut\n{Infos:[{DevUniqueCode: ChnUniqueCode:c1 ChnName:zone1 "
            "ChnNo:0 DevIp: DevPort:0 DevName:hostA SerialNo: StatusType:7 StatusValue:4 "
            "UpdateTime:}]}\n");
  DecideHeartbeatPush(heartbeat, Level::kInfo, plan);
  EXPECT_EQ(Describe(plan), "");
}

using bridge::testing::Answer;
// Each status picks tags by its type: 1 goes to ZX, 6 to BF and 7 to BJ. Unlike alarms and
// heartbeat entries, it writes to all matching tags of the channel, and the fields of one answer
// share a single point.
TEST(DecideChannelAnswer, OnePointOfTheTagsMatchingChannelAndStateType) {
  // hostA: two ZX tags and a BJ tag on zone1, a BF tag on zone2, a BJ tag on "Zone3" (case
  // differs from the channel's "zone3"); dev-B's hostB has no asset.
  Registry reg;
  AddAsset(reg, "hostA", "A", "",
           {Tag("zx-1", "zone1", "ZX"), Tag("bj-1", "zone1", "BJ"), Tag("zx-1b", "zone1", "ZX"),
            Tag("bf-2", "zone2", "BF"), Tag("bj-3", "Zone3", "BJ")});
  // An answer is resolved in two steps, from device code to device name and from there to the
  // asset. The code dev-Z fails at the first step and dev-B at the second, which is why their
  // expected lines differ.
  reg.devUniqueMap["dev-A"].Devname = "hostA";
  reg.devUniqueMap["dev-B"].Devname = "hostB";

  struct Case {
    const char* name;
    model::GetChnInfoById answer;
    const char* plan;  // after the line of the answer itself
  };
  // Fields follow the order of the statuses, then that of the tags. With {1,1} and {7,0}, status 1
  // fills zx-1 and zx-1b, then status 7 fills bj-1, although bj-1 stands between them in the
  // asset. A type sent twice gives the same tag two fields, in the order received.
  const Case cases[] = {
      {"types 1 and 7", Answer("dev-A", "zone1", {{1, 1}, {7, 0}}),
       "point(debug) A node-A 1700000000123 zx-1=1,zx-1b=1,bj-1=0"},
      {"type twice", Answer("dev-A", "zone1", {{7, 1}, {7, 2}}),
       "point(debug) A node-A 1700000000123 bj-1=1,bj-1=2"},
      {"type 6", Answer("dev-A", "zone2", {{6, 3}}), "point(debug) A node-A 1700000000123 bf-2=3"},
      {"types 2 to 5", Answer("dev-A", "zone1", {{2, 1}, {3, 1}, {4, 1}, {5, 1}}),
       "debug len(fields) == 0"},
      {"channel name case", Answer("dev-A", "zone3", {{7, 1}}), "debug len(fields) == 0"},
      {"no device code", Answer("", "zone1", {{7, 1}}), "debug  无通道号退出"},
      {"no channel code",
       [] {
         // Answer derives the channel code from the channel name, so an answer without one has to
         // be emptied afterwards.
         auto a = Answer("dev-A", "zone1", {{7, 1}});
         a.Chnuniquecode.clear();
         return a;
       }(),
       "debug  无通道号退出"},
      {"unknown device", Answer("dev-Z", "zone1", {{7, 1}}), "debug  根据devName未查询对应的设备"},
      {"device without asset", Answer("dev-B", "zone1", {{7, 1}}),
       "error 写数据更新失败: 该通道未加入平台, 名称: zone1"},
  };
  Plan plan;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecideChannelAnswer(reg, c.answer, kNow, Level::kDebug, plan);
    // The answer's own line ends in a line break, and the second one added in the comparison is
    // the separator that Describe puts between actions.
    const std::string first = "debug 查询设备状态:\n" + base::json::SprintV(c.answer) + "\n";
    EXPECT_EQ(Describe(plan), first + "\n" + c.plan);
  }

  // At info level only the error line and the point are left.
  DecideChannelAnswer(reg, Answer("dev-A", "zone1", {{2, 1}}), kNow, Level::kInfo, plan);
  EXPECT_EQ(Describe(plan), "");
  DecideChannelAnswer(reg, Answer("dev-B", "zone1", {{7, 1}}), kNow, Level::kInfo, plan);
  EXPECT_EQ(Describe(plan), "error 写数据更新失败: 该通道未加入平台, 名称: zone1");
  // The point stays although its written level, debug, is below info: the shown level drops lines,
  // not points.
  DecideChannelAnswer(reg, Answer("dev-A", "zone2", {{6, 3}}), kNow, Level::kInfo, plan);
  EXPECT_EQ(Describe(plan), "point(debug) A node-A 1700000000123 bf-2=3");
}

}  // namespace
}  // namespace bridge
