/*
 * Checks how a registry is built from a JSON list of models, first the tag merge alone and then
 * handleModels over whole documents. modelDoc writes the text of one model, handleModels decodes
 * it into a Registry, and the tests read back devMap, the settings and the log lines. Settings
 * pass from one registry to the next through FreshRegistry, so the test about them chains three
 * registries.
 */
#include "bridge/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/contract.h"
#include "support/log_capture.h"

namespace bridge {
namespace {

using testsupport::LogCapture;

// Marks a tag that has a name with an apostrophe: ID "B" with Name "node" gives "B'", a bare "B"
// stays "B". One string comparison then shows both the order and which of two tags with the same
// ID was kept.
std::vector<std::string> ids(const std::vector<model::Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.ID + (t.Name.empty() ? "" : "'"));
  return out;
}

model::Tag tag(std::string id, std::string name = "") {
  model::Tag t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  return t;
}

TEST(MergeTags, NodeTagsFirstThenModelTagsTheyDoNotOverride) {
  struct Case {
    std::vector<model::Tag> modelTags, nodeTags;
    std::vector<std::string> want;
  };
  // In the first row the model's B gives way to the node's own B, so the node's B' and C lead and
  // only A follows from the model. An override needs the same ID on both sides, which is why the
  // repeats in the last row survive.
  const Case cases[] = {
      {{tag("A"), tag("B")}, {tag("B", "node"), tag("C")}, {"B'", "C", "A"}},
      {{tag("A"), tag("B")}, {}, {"A", "B"}},
      {{}, {tag("C")}, {"C"}},
      // repeated identifiers are kept as they come
      {{tag("A"), tag("A")}, {tag("B"), tag("B")}, {"B", "B", "A", "A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(mergeTags(c.modelTags, c.nodeTags)), c.want);
}

// A model with settings and the given "devices" member text (empty: no member at all).
std::string modelDoc(std::string id, std::string zavoHost, int port, std::string devices,
                     std::string tags = "") {
  // The numbers derive from port so that each setting can be told apart: port 9002 gives zavoPort
  // 9002, iotPort 9003 and interval 2 (9002 % 100). The parts are joined without escaping, so they
  // must not hold quotes or backslashes.
  std::string doc = R"({"id":")" + id + R"(","device":{"settings":{"iotHost":"iot-)" + id +
                    R"(","iotPort":)" + std::to_string(port + 1) + R"(,"zavoHost":")" + zavoHost +
                    R"(","zavoPort":)" + std::to_string(port) + R"(,"interval":)" +
                    std::to_string(port % 100) + R"(,"extName":"x-)" + id + R"("})";
  if (!tags.empty()) doc += R"(,"tags":)" + tags;
  doc += "}";
  // The member stands beside "device", not inside it as the tags do. The text "null" writes an
  // explicit null, which is a different input from leaving the member out.
  if (!devices.empty()) doc += R"(,"devices":)" + devices;
  return doc + "}";
}

TEST(HandleModels, EmptyListGivesAnEmptyRegistry) {
  LogCapture log;
  Registry reg;
  ASSERT_TRUE(handleModels("[]", reg));
  EXPECT_TRUE(reg.devMap.empty());
  EXPECT_EQ(log.Count("info", "设备总数:  0"), 1u);
}

TEST(HandleModels, OnlyModelsWithDevicesSetTheSettingsAndTheLastOneWins) {
  Registry previous;
  previous.platform.ZavoHost = "old";
  previous.interval = 7;
  Registry reg = FreshRegistry(&previous);
  // An empty array still counts as having devices, so b overwrites a. c has no such member and d
  // has null, and neither touches the settings although both come later.
  ASSERT_TRUE(handleModels("[" + modelDoc("a", "first", 9001, "[]") + "," +
                               modelDoc("b", "second", 9002, "[]") + "," +
                               modelDoc("c", "skipped", 9003, "") + "," +
                               modelDoc("d", "skipped-null", 9004, "null") + "]",
                           reg));
  EXPECT_EQ(reg.platform.ZavoHost, "second");
  EXPECT_EQ(reg.platform.ZavoPort, 9002);
  EXPECT_EQ(reg.platform.IotHost, "iot-b");
  EXPECT_EQ(reg.platform.IotPort, 9003);
  EXPECT_EQ(reg.interval, 2);
  EXPECT_EQ(reg.extName, "x-b");
  EXPECT_TRUE(reg.devMap.empty());

  // A document without any model that has "devices" keeps what the last one set.
  Registry next = FreshRegistry(&reg);
  ASSERT_TRUE(handleModels("[" + modelDoc("e", "none", 9005, "") + "]", next));
  EXPECT_EQ(next.platform.ZavoHost, "second");
  EXPECT_EQ(next.interval, 2);
}

TEST(HandleModels, BuildsDevsWithMergedTagsAndTheLaterNodeOfADevname) {
  LogCapture log;
  Registry reg;
  // n1 overrides the model's tag B, n2 has an empty devname, and n3 and n4 share one devname, so
  // four nodes end as two entries.
  const std::string devices = R"([
      {"id":"n1","uid":"u1","device":{"settings":{"devname":"host-01","extName":"ws"},
                                      "tags":[{"id":"B","name":"node"},{"id":"C"}]}},
      {"id":"n2","uid":"u2","device":{"settings":{"devname":""}}},
      {"id":"n3","uid":"u3","device":{"settings":{"devname":"host-02"}}},
      {"id":"n4","uid":"u4","device":{"settings":{"devname":"host-02"},"tags":[{"id":"D"}]}}])";
  ASSERT_TRUE(handleModels(
      "[" + modelDoc("m", "h", 9000, devices, R"([{"id":"A"},{"id":"B"}])") + "]", reg));

  ASSERT_EQ(reg.devMap.size(), 2u);
  const model::Dev* d1 = reg.findDev("host-01");
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->ModelId, "m");
  EXPECT_EQ(d1->NodeId, "n1");
  EXPECT_EQ(d1->Uid, "u1");
  EXPECT_EQ(d1->NodeDriverSetting.Settings.ExtName, "ws");
  EXPECT_EQ(ids(d1->NodeDriverSetting.Tags), (std::vector<std::string>{"B'", "C", "A"}));
  // Field forms of the merged tags, in their order, for the points to share.
  ASSERT_EQ(d1->TagValues.size(), d1->NodeDriverSetting.Tags.size());
  // shared is what the kept value writes and own is the tag encoded afresh. Equal text at each
  // index lets a point use the kept value in place of the tag.
  for (size_t i = 0; i < d1->TagValues.size(); ++i) {
    std::string shared, own;
    ASSERT_TRUE(d1->TagValues[i].encode(shared));
    ASSERT_TRUE(base::json::Append(own, d1->NodeDriverSetting.Tags[i]));
    EXPECT_EQ(shared, own) << i;
  }
  // ... each read once, as the point writer reads a field's tag.
  ASSERT_EQ(d1->TagsRead.size(), d1->TagValues.size());
  for (size_t i = 0; i < d1->TagsRead.size(); ++i) {
    ASSERT_NE(d1->TagsRead[i], nullptr) << i;
    EXPECT_EQ(d1->TagsRead[i]->failed, runtime::TagReading::Failed::kNo) << i;
    EXPECT_EQ(d1->TagsRead[i]->tag.ID, d1->NodeDriverSetting.Tags[i].ID) << i;
  }

  const model::Dev* d2 = reg.findDev("host-02");
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(d2->Uid, "u4");
  EXPECT_EQ(ids(d2->NodeDriverSetting.Tags), (std::vector<std::string>{"D", "A", "B"}));

  EXPECT_EQ(reg.findDev("HOST-01"), nullptr);  // exact text, letter case included
  EXPECT_EQ(log.Count("error", "资产未配置DevName, uid:  u2"), 1u);
  // Three lines against two entries: the count follows the nodes read, not the final map.
  EXPECT_EQ(log.Count("info", "资产:"), 3u);
  EXPECT_EQ(log.Count("info",
                      "{ModelId:m NodeId:n1 Uid:u1 NodeDriverSetting:{Driver: "
                      "Settings:{DevName:host-01 ExtName:ws} Tags:[{ID:B Name:node"),
            1u);
  EXPECT_EQ(log.Count("info", "设备总数:  2"), 1u);
}

TEST(HandleModels, DecodingErrorRegistersNothingAndKeepsTheSettings) {
  LogCapture log;
  Registry reg;
  reg.platform.ZavoHost = "kept";
  // iotPort is a string where a number is expected. The node after it is well formed, so an empty
  // devMap shows that a failed document is not registered in part.
  const auto err = handleModels(
      R"([{"id":"m","device":{"settings":{"iotPort":"8080"}},)"
      R"("devices":[{"id":"n","uid":"u","device":{"settings":{"devname":"host-01"}}}]}])",
      reg);
  ASSERT_TRUE(err.failed());
  EXPECT_TRUE(reg.devMap.empty());
  EXPECT_EQ(reg.platform.ZavoHost, "kept");
  EXPECT_EQ(log.Count("info", "解析models配置错误: " + err.text()), 1u);
  EXPECT_EQ(log.Count("info", "设备总数"), 0u);
}

}  // namespace
}  // namespace bridge
