/*
 * Checks how Config finds its file, reads it as YAML and looks up values. The fixture gives each
 * test a temporary directory and a map in place of the process environment, so real variables have
 * no influence. A test writes files, fills env_ and calls Load(), which reads the directory as it
 * is at that moment; the Parse test needs no directory.
 */
#include "base/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/process.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test with helpers to write files; removed afterwards.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  // The lookup captures the fixture and reads env_ when it is called, so a Config must not outlive
  // the test that loaded it.
  Result<Config> Load() {
    return Config::Load(dir_, [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }

  const testsupport::TempDir tmp_{"zavo-config"};
  // Must stay below tmp_, since members are initialised in the order of their declaration.
  const fs::path dir_ = tmp_.path();
  std::map<std::string, std::string> env_;
};

TEST_F(ConfigTest, EnvironmentWinsOverFileWinsOverDefault) {
  Write("config.yaml",
        "driver:\n  id: file-id\n  name: file-name\nmqtt:\n  host: broker\n  port: 1884\n");
  env_["DRIVER.ID"] = "env-id";
  env_["MQTT_HOST"] = "underscore-host";
  env_["MQTT.PORT"] = "";  // empty counts as unset
  env_["LOG.LEVEL"] = "DEBUG";
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->GetString("driver.id"), "env-id");
  EXPECT_EQ(c->GetString("driver.name"), "file-name");
  EXPECT_EQ(c->GetString("mqtt.host"), "underscore-host");
  EXPECT_EQ(c->GetInt("mqtt.port"), 1884);
  EXPECT_EQ(c->GetString("log.level"), "DEBUG");
  // Neither the file nor env_ sets rabbit.host or port, so the built-in defaults show.
  EXPECT_EQ(c->GetString("rabbit.host"), "rabbit");
  EXPECT_EQ(c->GetInt("port"), 80);
  EXPECT_EQ(c->GetString("credentials.ak"), "");
}

TEST_F(ConfigTest, DottedVariableWinsOverUnderscoreForm) {
  // An empty file is enough for Load() to succeed; with no file at all it fails.
  Write("config.yaml", "");
  env_["DRIVER.NAME"] = "dotted";
  env_["DRIVER_NAME"] = "underscore";
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->GetString("driver.name"), "dotted");
  // Changed after Load() without loading again: the variables are consulted at each lookup, and an
  // empty dotted one gives way to the underscore form.
  env_["DRIVER.NAME"] = "";
  EXPECT_EQ(c->GetString("driver.name"), "underscore");
}

TEST_F(ConfigTest, NestedMapsGiveDottedKeysAndScalarsKeepTheirText) {
  Write("config.yaml",
        "server:\n  port: 8080\ndriver:\n  sendMethod: rabbit\n  distributed: \"007\"\n"
        "a:\n  b:\n    c: true\nlist: [1, 2]\nnothing:\nport: eighty\n");
  auto c = Load();
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->GetString("server.port"), "8080");
  EXPECT_EQ(c->GetInt("server.port"), 8080);
  EXPECT_EQ(c->GetString("driver.sendMethod"), "rabbit");
  EXPECT_EQ(c->GetString("driver.distributed"), "007");
  EXPECT_EQ(c->GetString("a.b.c"), "true");
  EXPECT_EQ(c->GetString("list"), "1,2");
  EXPECT_EQ(c->GetString("nothing"), "");
  // A value that is present but unreadable gives 0, not the default of 80. GetInt cannot tell this
  // from a missing key; GetIntChecked can, with an error for the first and 0 for the second.
  EXPECT_EQ(c->GetInt("port"), 0);  // not a number
  EXPECT_EQ(c->GetInt("absent.key"), 0);
  EXPECT_EQ(c->GetIntChecked("port").error().text(), "port: \"eighty\" is not a whole number");
  EXPECT_EQ(*c->GetIntChecked("absent.key"), 0);
  EXPECT_EQ(*c->GetIntChecked("server.port"), 8080);
}

// Files pile up first and the current winner is then removed, which shows the order json, yml, ini
// and last the bare name. The content is YAML whatever the extension says.
TEST_F(ConfigTest, FirstFileInExtensionOrderIsReadAsYaml) {
  Write("config", "host: bare\n");
  Write("config.ini", "host: ini\n");
  Write("config.yml", "host: yml\n");
  EXPECT_EQ(Load()->GetString("host"), "yml");
  Write("config.json", "host: json-but-yaml\n");
  EXPECT_EQ(Load()->GetString("host"), "json-but-yaml");
  fs::remove(dir_ / "config.json");
  fs::remove(dir_ / "config.yml");
  EXPECT_EQ(Load()->GetString("host"), "ini");
  fs::remove(dir_ / "config.ini");
  EXPECT_EQ(Load()->GetString("host"), "bare");
}

TEST_F(ConfigTest, MissingOrBrokenFileIsAnError) {
  fs::create_directory(dir_ / "config.yaml");  // a directory is not a file
  auto missing = Load();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("Not Found"), std::string::npos);

  // The unclosed list is a syntax error, while the plain text below is valid YAML but not a map.
  // Both must fail.
  Write("config.yml", "a: [1, 2\n");
  EXPECT_FALSE(Load().ok());
  Write("config.yml", "just text\n");
  EXPECT_FALSE(Load().ok());
}

TEST(ConfigParseTest, TextReadsLikeTheFileAndNamesItInErrors) {
  auto noEnv = [](const std::string&) { return std::optional<std::string>(); };
  auto c = Config::Parse("MQTT:\n  Port: 1884\n", "etc/config.yaml", noEnv);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // Keys are found whatever their case in the text: "MQTT" and "Port" answer to "mqtt.port".
  EXPECT_EQ(c->GetInt("mqtt.port"), 1884);
  EXPECT_EQ(c->GetString("mqtt.host"), "mqtt");  // default kept
  auto notMap = Config::Parse("- a\n", "etc/config.yaml", noEnv);
  ASSERT_FALSE(notMap.ok());
  EXPECT_NE(notMap.error().text().find("etc/config.yaml"), std::string::npos);
  EXPECT_FALSE(Config::Parse("{a: [1, 2\n", "etc/config.yaml", noEnv).ok());
}

}  // namespace
}  // namespace base
