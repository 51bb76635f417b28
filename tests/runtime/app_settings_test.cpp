// The runtime's settings as ReadAppSettings takes them from the configuration: the buffer size and
// the in-flight window of the transports ("mqtt.bufferSize", "mqtt.maxInflight"), from the default,
// the file or the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/config.h"
#include "runtime/app.h"
#include "support/process.h"

namespace {

// Each case parses its own file text with its own environment, so the source that wins is visible
// from the number alone: with 250 in the file and 42 in the environment the result is 42.
TEST(AppSettings, BufferSizeComesFromDefaultFileOrEnvironment) {
  // `want` is the value after reading. `name` is used just for the trace, so that a failure tells
  // which case it belongs to.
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
    // Holds `c` by reference, which is fine because `config` is declared later in the same loop
    // body and is destroyed before both the lookup and the case.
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

// The files are tried with an empty environment, then the variable with an empty file, so each
// value can come from one source alone.
TEST(AppSettings, InflightWindowComesFromDefaultFileOrEnvironment) {
  const std::pair<std::string, int64_t> files[] = {{"driver:\n  id: d\n", 1000},
                                                   {"mqtt:\n  maxInflight: 20\n", 20}};
  for (const auto& [file, want] : files) {
    auto config = base::Config::Parse(
        file, "config", [](const std::string&) { return std::optional<std::string>(); });
    ASSERT_TRUE(config.ok()) << config.error().text();
    EXPECT_EQ(runtime::ReadAppSettings(*config).maxInflight, want) << file;
  }
  // Answers to the underscore spelling and to nothing else, so the 5 shows that this form is
  // looked up even when the file has no mqtt section at all.
  auto config = base::Config::Parse("", "config", [](const std::string& key) {
    return key == "MQTT_MAXINFLIGHT" ? std::optional<std::string>("5") : std::nullopt;
  });
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(runtime::ReadAppSettings(*config).maxInflight, 5);
}

// An environment with no variables, which keeps the machine's own settings out of the tests below.
std::optional<std::string> noEnv(const std::string&) { return std::nullopt; }

// Gives each test a directory for secret files and a way to load settings that point at them.
class SecretFiles : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no file is written to a relative
  // path when there is no directory.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // Binary mode writes "\r\n" and "\n" exactly as given, which the line break cases depend on.
    // The temporary stream closes here, so the file is complete when its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // Goes through LoadAppSettings, which reads the secret files and can fail, unlike
  // ReadAppSettings in the tests above.
  base::Result<runtime::AppSettings> Load(const std::string& file) {
    auto config = base::Config::Parse(file, "config", noEnv);
    if (!config) return config.error();
    return runtime::LoadAppSettings(*config);
  }
  // Must stay declared before dir_: members are initialized in declaration order, and dir_ takes
  // its value from this one.
  const testsupport::TempDir tmp_{"zavo-secret-files"};
  const std::filesystem::path dir_ = tmp_.path();
};

// Covers both kinds of line break, none, two, surrounding spaces and an empty file. "s3cret\n\n"
// loses one break and keeps the other; spaces are part of the secret and stay.
TEST_F(SecretFiles, ContentWithoutOneTrailingLineBreakReplacesTheSetting) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {{"s3cret\n", "s3cret"},
                        {"s3cret\r\n", "s3cret"},
                        {"s3cret", "s3cret"},
                        {"s3cret\n\n", "s3cret\n"},  // only one line break is the file's end
                        {" spaced \n", " spaced "},
                        {"", ""}};
  for (const auto& c : cases) {
    const std::string mqttFile = Write("mqtt", c.content);
    // The prefix makes the two files differ, so a mix-up between the password and the key would
    // show.
    const std::string skFile = Write("sk", "sk-" + c.content);
    // Each secret is given twice, inline and by file. The file wins even when it is empty: the
    // password then becomes "" and not "from-config".
    auto s = Load("mqtt:\n  password: from-config\n  passwordFile: " + mqttFile +
                  "\ncredentials:\n  sk: from-config\n  skFile: " + skFile + "\n");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->mqttPassword, c.want);
    EXPECT_EQ(s->sk, "sk-" + c.want);
  }
  // Without the file settings the values stay as configured.
  auto s = Load("mqtt:\n  password: pw\ncredentials:\n  sk: sk\n");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->mqttPassword, "pw");
  EXPECT_EQ(s->sk, "sk");
}

// The failure text has to help find the wrong setting without leaking a secret. Comparing it whole
// also shows that the inline password is absent.
TEST_F(SecretFiles, UnreadableFileFailsNamingSettingAndFileButNoSecret) {
  const std::string missing = (dir_ / "absent").string();
  auto s = Load("mqtt:\n  password: pw-in-config\n  passwordFile: " + missing + "\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "mqtt.passwordFile: cannot read " + missing + ": No such file or directory");

  // A directory exists but has no content to read. Just the start of the message is fixed here;
  // the reason after it is left open.
  const std::string directory = dir_.string();
  s = Load("credentials:\n  sk: sk-in-config\n  skFile: " + directory + "\n");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text().starts_with("credentials.skFile: cannot read " + directory))
      << s.error().text();

  // At 71680 bytes this file is too large to be accepted as a secret. The search for a run of its
  // letters checks that no part of the content is quoted in the error.
  const std::string huge = Write("huge", std::string(70 * 1024, 'k'));
  s = Load("credentials:\n  skFile: " + huge + "\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().find("kkkk"), std::string::npos);
}

// The server name follows the nearest host: mqtt.tls has none of its own and takes mqtt.host,
// platform takes the top-level host, and rabbit keeps the name set explicitly even though its TLS
// is off.
TEST(TlsSettings, DefaultsAreOffAndServerNamesFollowTheHosts) {
  auto config = base::Config::Parse(
      "host: gw.example\nmqtt:\n  host: mq.example\n"
      "  tls:\n    enabled: true\n    caFile: /ca.pem\n"
      "rabbit:\n  tls:\n    serverName: amqp.example\n",
      "config", noEnv);
  ASSERT_TRUE(config.ok());
  auto s = runtime::LoadAppSettings(*config);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->mqttTls.enabled);
  EXPECT_FALSE(s->mqttTls.insecureSkipVerify);
  EXPECT_EQ(s->mqttTls.caFile, "/ca.pem");
  EXPECT_EQ(s->mqttTls.serverName, "mq.example");
  EXPECT_FALSE(s->rabbitTls.enabled);
  EXPECT_EQ(s->rabbitTls.serverName, "amqp.example");
  EXPECT_FALSE(s->platformTls.enabled);
  EXPECT_EQ(s->platformTls.serverName, "gw.example");

  // A flag that is neither true nor false must not quietly leave TLS off.
  for (const std::string bad :
       {"mqtt:\n  tls:\n    enabled: ture\n", "platform:\n  tls:\n    insecureSkipVerify: maybe\n",
        "rabbit:\n  tls:\n    keyFile: /k.pem\n"}) {
    // The third text has a different fault: a key file with no certificate beside it, rejected
    // although rabbit's TLS is not enabled.
    auto c = base::Config::Parse(bad, "config", noEnv);
    ASSERT_TRUE(c.ok());
    auto r = runtime::LoadAppSettings(*c);
    ASSERT_FALSE(r.ok()) << bad;
    // Looks for the ".tls." part of a setting's name, so the message must say which key is wrong,
    // whatever its wording.
    EXPECT_NE(r.error().text().find(".tls."), std::string::npos) << r.error().text();
  }
}

}  // namespace
