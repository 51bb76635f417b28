// The runtime's settings as ReadAppSettings takes them from the configuration: the buffer size and
// the in-flight window of the transports ("mqtt.bufferSize", "mqtt.maxInflight"), from the default,
// the file or the environment.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/config.h"
#include "runtime/app.h"

namespace {

TEST(AppSettings, BufferSizeComesFromDefaultFileOrEnvironment) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    int64_t want;
  };
  const Case cases[] = {
      {"default", "driver:\n  id: d\n", {}, 10000},
      {"file", "mqtt:\n  bufferSize: 250\n", {}, 250},
      {"environment wins", "mqtt:\n  bufferSize: 250\n", {{"MQTT.BUFFERSIZE", "42"}}, 42},
      {"underscore form", "", {{"MQTT_BUFFERSIZE", "7"}}, 7},
      // Not a number reads as 0, which the transports take as their default.
      {"not a number", "mqtt:\n  bufferSize: lots\n", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&c](const std::string& key) -> std::optional<std::string> {
      auto it = c.env.find(key);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto config = base::Config::Parse(c.file, "config", env);
    ASSERT_TRUE(config.ok()) << config.error().text();
    EXPECT_EQ(runtime::ReadAppSettings(*config).bufferSize, c.want);
  }
}

TEST(AppSettings, InflightWindowComesFromDefaultFileOrEnvironment) {
  const std::pair<std::string, int64_t> files[] = {{"driver:\n  id: d\n", 1000},
                                                   {"mqtt:\n  maxInflight: 20\n", 20}};
  for (const auto& [file, want] : files) {
    auto config = base::Config::Parse(
        file, "config", [](const std::string&) { return std::optional<std::string>(); });
    ASSERT_TRUE(config.ok()) << config.error().text();
    EXPECT_EQ(runtime::ReadAppSettings(*config).maxInflight, want) << file;
  }
  auto config = base::Config::Parse("", "config", [](const std::string& key) {
    return key == "MQTT_MAXINFLIGHT" ? std::optional<std::string>("5") : std::nullopt;
  });
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(runtime::ReadAppSettings(*config).maxInflight, 5);
}

}  // namespace
