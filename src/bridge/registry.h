#pragma once
// The device registry: assets of the working configuration keyed by the alarm platform's device
// name, the settings taken from the models, and the alarm platform's devices and channels learned
// at start.
//
// A start sequence builds one Registry from scratch and then publishes it as a
// std::shared_ptr<const Registry>; a published registry is never changed, so push handlers and
// polling runs that hold a snapshot see it wholly before or wholly after a rebuild.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "bridge/model.h"

namespace bridge {

// Hashes a name and its views alike, so that a lookup by a view needs no copy of the name.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

struct Registry {
  // Assets by their "devname" setting (exact text, letter case included). Hashed: every alarm
  // looks its asset up here, and a tree of a thousand names costs a cache miss per level.
  std::unordered_map<std::string, std::shared_ptr<const model::Dev>, NameHash, std::equal_to<>>
      devMap;
  // The alarm platform's addresses; from the last model that has "devices".
  model::Platform platform;
  // Polling interval in seconds, as configured (the lifecycle raises it to at least one).
  int64_t interval = 0;
  // Model-level worksheet name; stored, not used.
  std::string extName;
  // The alarm platform's devices by Uniquecode and channels by Chnuniquecode, filled at start.
  std::map<std::string, model::DevicesFromZavo> devUniqueMap;
  std::map<std::string, model::ChannelsFromZavo> chnUniqueMap;

  // The asset of a device name, or null.
  const model::Dev* findDev(std::string_view devName) const {
    auto it = devMap.find(devName);
    return it == devMap.end() ? nullptr : it->second.get();
  }
};

// A registry for a new start: empty maps, the settings of `previous` (when given) kept, so a
// document that sets nothing leaves them as the last document set them.
Registry FreshRegistry(const Registry* previous);

// Decodes the configuration document `models` strictly and fills `reg.devMap`, `reg.platform`,
// `reg.interval` and `reg.extName` (see the rules in registry.cpp). On a decoding error logs
// "解析models配置错误:" with the error on the process-wide logger and returns it; `reg` is then
// unchanged. Not thread-safe: `reg` is a registry under construction, not a published one.
base::Error handleModels(std::string_view models, Registry& reg);

// The effective tag list of an asset: all node tags in order, then the model tags whose ID no
// node tag has, in order. A node tag wins over a model tag with the same ID as a whole record.
std::vector<model::Tag> mergeTags(const std::vector<model::Tag>& modelTags,
                                  const std::vector<model::Tag>& nodeTags);

}  // namespace bridge
