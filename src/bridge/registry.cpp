/*
 * Fills a registry under construction from a configuration document. handleModels decodes the
 * text, walks the models in document order, gives each node its effective tags, through mergeTags
 * when both levels have some, and stores the finished asset under its device name. FreshRegistry
 * supplies the registry to fill, so settings a document leaves out come from the previous registry
 * while its assets do not.
 */
#include "bridge/registry.h"

#include <memory>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "runtime/point_writer.h"

namespace bridge {

Registry FreshRegistry(const Registry* previous) {
  Registry reg;
  if (previous) {
    // Only settings are carried over. Since the maps start empty, an asset removed from the
    // document is gone after the rebuild.
    reg.platform = previous->platform;
    reg.interval = previous->interval;
    reg.extName = previous->extName;
  }
  return reg;
}

std::vector<model::Tag> mergeTags(const std::vector<model::Tag>& modelTags,
                                  const std::vector<model::Tag>& nodeTags) {
  // Node tags {a, b} with model tags {b, c} give a, b, c, where b is the node's record. The set
  // holds node IDs only, so two model tags sharing an ID that no node has are both kept.
  std::set<std::string> nodeIds;
  for (const auto& tag : nodeTags) nodeIds.insert(tag.ID);
  std::vector<model::Tag> merged = nodeTags;
  for (const auto& tag : modelTags) {
    if (!nodeIds.contains(tag.ID)) merged.push_back(tag);
  }
  return merged;
}

base::Error handleModels(std::string_view models, Registry& reg) {
  model::Config config;
  // A base::Error tests true on success, so `!err` is the failure branch.
  if (auto err = model::DecodeConfig(models, config); !err) {
    base::Infoln({}, "解析models配置错误:", err.text());
    return err;
  }

  for (const auto& m : config) {
    // A model without "devices" (missing or null) contributes nothing; an empty list still
    // sets the settings.
    if (!m.NodeInfos) continue;

    const auto& settings = m.ModelInfo.Settings;
    reg.extName = settings.ExtName;
    reg.interval = settings.Interval;
    reg.platform = model::Platform{.IotHost = settings.IotHost,
                                   .IotPort = settings.IotPort,
                                   .ZavoHost = settings.ZavoHost,
                                   .ZavoPort = settings.ZavoPort};

    const auto& modelTags = m.ModelInfo.Tags;
    for (const auto& node : *m.NodeInfos) {
      const auto& nodeSetting = node.NodeDriverSetting;
      // The device name is the key in `devMap`, so a node without one is skipped and the rest
      // still load.
      if (nodeSetting.Settings.DevName.empty()) {
        base::Errorln({}, "资产未配置DevName, uid: ", node.Uid);
        continue;
      }
      auto dev = std::make_shared<model::Dev>();
      dev->ModelId = m.ID;
      dev->NodeId = node.ID;
      dev->Uid = node.Uid;
      dev->NodeDriverSetting.Settings = nodeSetting.Settings;
      if (nodeSetting.Tags.empty()) {
        dev->NodeDriverSetting.Tags = modelTags;
      } else if (modelTags.empty()) {
        dev->NodeDriverSetting.Tags = nodeSetting.Tags;
      } else {
        dev->NodeDriverSetting.Tags = mergeTags(modelTags, nodeSetting.Tags);
      }
      // TagValues and TagsRead are filled in step with the tag list: index i means the same tag in
      // all three.
      dev->TagValues.reserve(dev->NodeDriverSetting.Tags.size());
      dev->TagsRead.reserve(dev->NodeDriverSetting.Tags.size());
      for (const auto& tag : dev->NodeDriverSetting.Tags) {
        const auto& value = dev->TagValues.emplace_back(tag);
        dev->TagsRead.push_back(
            std::make_shared<const runtime::TagReading>(runtime::ReadTag(value)));
      }
      // Logged before the move below, which leaves `dev` null.
      base::StdLogger().Info("资产:\n" + base::json::SprintV(*dev) + "\n");
      // A later node with the same devname replaces the earlier one.
      reg.devMap[nodeSetting.Settings.DevName] = std::move(dev);
    }
  }

  base::Infoln({}, "设备总数: ", reg.devMap.size());
  return {};
}

}  // namespace bridge
