/*
 * Checks how JSON text becomes the bridge's structures. DecodeConfig is all or nothing: one
 * mismatch fails the document and leaves the result empty. DecodeLenient, used for the platform's
 * answers, reports a mismatch but keeps the members that fit. The remaining tests encode a tag
 * back to text and look up alarm names by code. No state is shared between tests.
 */
#include "bridge/model.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/alarm_types.h"

namespace bridge::model {
namespace {

// Spellings such as IOTPORT and DEVNAME still reach their fields; the extra member "unknown" and
// the null range do not fail the decode.
TEST(ConfigDecode, ReadsTheDocumentWithKeysInAnyLetterCase) {
  Config cfg;
  ASSERT_TRUE(DecodeConfig(R"([{
      "id": "m1",
      "device": {"driver": "zavo",
                 "settings": {"iotHost": "10.0.0.5", "IOTPORT": 8080, "zavoHost": "::1",
                              "zavoPort": 9100, "interval": 15, "extName": "sheet"},
                 "tags": [{"id": "t1", "name": "n", "chnName": "chn-1", "tagType": "BJ",
                           "tagValue": {"a": 1}, "fixed": 2, "mod": "x", "range": null}],
                 "commands": [{"name": "c", "form": [{"name": "f", "type": "t"}],
                               "ops": [{"action": "a", "param": "p", "speed": 3}],
                               "params": {"speed": "fast", "preset": "1"}}]},
      "devices": [{"id": "n1", "uid": "u1",
                   "device": {"settings": {"DevName": "host-01", "extName": "ws"},
                              "commands": [{"id": "x", "name": "y"}]}},
                  {"id": "n2", "uid": "u2", "device": {"settings": {"DEVNAME": "host-02"}}}],
      "unknown": true
  }])",
                           cfg));
  ASSERT_EQ(cfg.size(), 1u);
  const auto& m = cfg[0];
  EXPECT_EQ(m.ModelInfo.Settings.IotPort, 8080);
  EXPECT_EQ(m.ModelInfo.Settings.ZavoHost, "::1");
  EXPECT_EQ(m.ModelInfo.Settings.Interval, 15);
  ASSERT_EQ(m.ModelInfo.Tags.size(), 1u);
  EXPECT_EQ(m.ModelInfo.Tags[0].ChanName, "chn-1");
  EXPECT_EQ(m.ModelInfo.Commands[0].Ops[0].Speed, 3);
  EXPECT_EQ(m.ModelInfo.Commands[0].Params.Speed, "fast");
  ASSERT_TRUE(m.NodeInfos.has_value());
  ASSERT_EQ(m.NodeInfos->size(), 2u);
  EXPECT_EQ((*m.NodeInfos)[0].NodeDriverSetting.Settings.DevName, "host-01");
  EXPECT_EQ((*m.NodeInfos)[0].NodeDriverSetting.Settings.ExtName, "ws");
  EXPECT_EQ((*m.NodeInfos)[1].NodeDriverSetting.Settings.DevName, "host-02");
}

// Entries a and b leave NodeInfos without a value, entry c gives an empty list, so readers must
// check has_value before dereferencing.
TEST(ConfigDecode, MissingAndNullDevicesDifferFromAnEmptyList) {
  Config cfg;
  ASSERT_TRUE(
      DecodeConfig(R"([{"id":"a"},{"id":"b","devices":null},{"id":"c","devices":[]}])", cfg));
  ASSERT_EQ(cfg.size(), 3u);
  EXPECT_FALSE(cfg[0].NodeInfos.has_value());
  EXPECT_FALSE(cfg[1].NodeInfos.has_value());
  ASSERT_TRUE(cfg[2].NodeInfos.has_value());
  EXPECT_TRUE(cfg[2].NodeInfos->empty());
}

TEST(ConfigDecode, AnyMismatchFailsTheWholeDocument) {
  // A wrong type fails at any of these depths, and nothing is converted: quoted 8080 and 5.5 are
  // both refused for integers. The two speed cases give each member the type the other takes.
  const char* cases[] = {
      R"([{"id":"m","device":{"settings":{"iotPort":"8080"}},"devices":[]}])",  // quoted integer
      R"([{"device":{"settings":{"interval":5.5}},"devices":[]}])",             // fraction
      R"([{"device":{"tags":{}},"devices":[]}])",                               // object for list
      R"([{"device":{"commands":[{"ops":[{"speed":"1"}]}]},"devices":[]}])",    // speed swapped
      R"([{"device":{"commands":[{"params":{"speed":1}}]},"devices":[]}])",
      R"([{"devices":[{"device":{"settings":{"devname":7}}}]}])",
      R"({"id":"m"})",   // not a list
      R"([{"id":"m"})",  // not well-formed
      "",
  };
  for (const char* text : cases) {
    // Starting with a stale entry shows that a failed decode empties cfg, so old settings cannot
    // pass for new ones.
    Config cfg(1);
    cfg[0].ID = "stale";
    EXPECT_TRUE(DecodeConfig(text, cfg).failed()) << text;
    EXPECT_TRUE(cfg.empty()) << text;
  }
}

// The key has three n's: ChnNNo differs by case alone and matches, while chnno is one letter short
// and is ignored without an error.
TEST(AnswerDecode, ChannelNumberKeyMatchesOnlyByLetterCase) {
  GetChnInfoById rec;
  ASSERT_TRUE(DecodeLenient(R"({"ChnNNo":4})", rec));
  EXPECT_EQ(rec.Chnnno, 4);
  ASSERT_TRUE(DecodeLenient(R"({"chnno":4})", rec));
  // The record still held 4 from the decode above; 0 shows that old values are cleared.
  EXPECT_EQ(rec.Chnnno, 0);
}

TEST(AnswerDecode, ChannelListDescIsFoundWhateverItsCase) {
  GetAllChn chn;
  ASSERT_TRUE(DecodeLenient(R"({"desc":"ok","channels":[{"chnuniquecode":"c1","chnno":2}]})", chn));
  EXPECT_EQ(chn.Desc, "ok");
  ASSERT_EQ(chn.Channels.size(), 1u);
  EXPECT_EQ(chn.Channels[0].Chnno, 2);
}

TEST(AnswerDecode, MismatchedMemberIsSkippedAndTheRestFilled) {
  AlarmsPut put;
  // A failed result can still come with a usable record, and the error text names the member that
  // did not fit.
  const auto err = DecodeLenient(
      R"({"alarms":[{"devname":"host-01","alarmstate":"1","alarmmaintype":1001,"chnname":"c"}]})",
      put);
  EXPECT_TRUE(err.failed());
  EXPECT_NE(err.text().find("alarmstate"), std::string::npos) << err.text();
  ASSERT_EQ(put.Alarms.size(), 1u);
  EXPECT_EQ(put.Alarms[0].DevName, "host-01");
  // The quoted 1 is not converted, so the field stays 0; members after it are still read.
  EXPECT_EQ(put.Alarms[0].AlarmState, 0);
  EXPECT_EQ(put.Alarms[0].AlarmMainType, 1001);
  EXPECT_EQ(put.Alarms[0].ChnName, "c");

  HeartBeatPut hb;
  EXPECT_TRUE(DecodeLenient("not json", hb).failed());
  EXPECT_TRUE(hb.Infos.empty());
}

TEST(AnswerDecode, DeviceStatusIsKeptAsItArrived) {
  GetAllDevice all;
  ASSERT_TRUE(DecodeLenient(R"({"devices":[{"uniquecode":"d1","status":{"online":true}}]})", all));
  ASSERT_EQ(all.Devices.size(), 1u);
  EXPECT_TRUE(all.Devices[0].Status.is_object());
}

TEST(TagEncode, CarriesTheKeysTheRuntimeReads) {
  Tag tag;
  ASSERT_TRUE(base::json::Decode(
      R"({"id":"t","name":"n","chnName":"c","tagType":"BJ","tagValue":{"minValue":1},"fixed":2})",
      tag, base::json::Mode::kStrict));
  auto text = base::json::Encode(tag);
  ASSERT_TRUE(text);
  // mod and range were absent from the input and are written as null, not left out. The whole text
  // is compared, so key order counts.
  EXPECT_EQ(*text, R"({"id":"t","name":"n","chnName":"c","tagType":"BJ","tagValue":{"minValue":1},)"
                   R"("fixed":2,"mod":null,"range":null})");
}

TEST(AlarmTypes, NamesFromEachTableByItself) {
  struct Case {
    int64_t code;
    const char* main;
    const char* sub;
  };
  // The lookups are independent: 3001 has only a main name, 1011 only a sub name, and 1003 a
  // different name in each. A code missing from a table gives 未知类型, and the sign matters: -1001 is
  // not 1001.
  const Case cases[] = {
      {1001, "防区通信", "防区通讯"},
      {1003, "防区防拆", "防区蓄电池故障"},
      {1004, "防区入侵", "防区非法撤防/旁路"},
      {1006, "未知类型", "错码"},
      {1011, "未知类型", "防区入侵报警"},
      {1015, "未知类型", "攀爬报警"},
      {1016, "未知类型", "未知类型"},
      {3001, "设备掉线", "未知类型"},
      {3022, "未知类型", "设备故障"},
      {4003, "键盘胁迫", "未知类型"},
      {4023, "未知类型", "主电源断电"},
      {4029, "未知类型", "GPRS通信异常故障"},
      {4042, "未知类型", "键盘胁迫"},
      {4043, "未知类型", "未知类型"},
      {0, "未知类型", "未知类型"},
      {-1001, "未知类型", "未知类型"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logic::MainAlarm(c.code), c.main) << c.code;
    EXPECT_EQ(logic::SubAlarm(c.code), c.sub) << c.code;
  }
}

}  // namespace
}  // namespace bridge::model
