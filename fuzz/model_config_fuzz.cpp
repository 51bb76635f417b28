// The configuration document the platform hands over: strict decoding, the registry built from
// it, and every asset's effective tags with a value through the runtime's point writing, so that
// the document's tag settings reach the value conversion.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "bridge/model.h"
#include "bridge/registry.h"
#include "harness.h"
#include "runtime/contract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::DiscardingApp& app = *new fuzzing::DiscardingApp();
  fuzzing::QuietLogs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bridge::model::Config config;
  if (bridge::model::DecodeConfig(text, config)) {
    std::string out;
    if (base::json::Append(out, config)) fuzzing::RequireJson(out);
  }

  bridge::Registry reg = bridge::FreshRegistry(nullptr);
  if (!bridge::handleModels(text, reg)) return 0;
  for (const auto& [name, dev] : reg.devMap) {
    const std::string printed = base::json::SprintV(*dev);
    runtime::Point point;
    point.Uid = dev->Uid;
    point.ModelId = dev->ModelId;
    point.NodeId = dev->NodeId;
    point.UnixTime = 1;
    int64_t value = -3;
    for (const auto& tag : dev->NodeDriverSetting.Tags) {
      point.Fields.push_back(runtime::Field{base::json::Any(tag), value++});
    }
    (void)app.WritePoints(point);
  }
  return 0;
}
