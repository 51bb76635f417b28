// The process configuration file: YAML text read into settings, then the lookups the process
// makes at start.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto noEnv = [](const std::string&) { return std::optional<std::string>(); };
  auto config = base::Config::Parse(text, "config.yaml", noEnv);
  if (!config) return 0;
  for (std::string_view key : {"log.level", "mqtt.port", "mqtt.bufferSize", "push.queueSize",
                               "driver.sendMethod", "host", "services.port", "a.b.c"}) {
    (void)config->GetString(key);
    (void)config->GetInt(key);
  }
  return 0;
}
