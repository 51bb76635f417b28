// The process configuration read and checked as a whole: what each key gives, and one error that
// lists every bad value at once.
#include "process/process_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace process {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;

// A driver identity: the one thing the defaults do not give.
constexpr const char* kIdentity = "driver:\n  id: d1\n  name: n1\n";

// Parses `yaml` and reads the process settings from it. A parse failure and a settings failure
// come back through the same Result, so a test that expects an error compares its text to tell
// which one it got.
base::Result<ProcessConfig> Read(const std::string& yaml,
                                 std::map<std::string, std::string> env = {}) {
  // The lookup sees the given map instead of the real environment, so a variable set on the
  // machine cannot change a result. An absent name gives nullopt, while a name set to "" gives an
  // empty string; the ui.enabled cases below rely on passing that empty value.
  auto config = base::Config::Parse(yaml, "config.yaml",
                                    [env](const std::string& name) -> std::optional<std::string> {
                                      auto it = env.find(name);
                                      if (it == env.end()) return std::nullopt;
                                      return it->second;
                                    });
  if (!config) return config.error();
  return ReadProcessConfig(*config);
}

// Splits on line feeds. getline yields no extra empty element for a final line feed, so the result
// is the same whether or not the text ends with one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The identity is the whole configuration here, so the other values asserted are the built-in
// defaults. A changed default has to be changed here too.
TEST(ProcessConfig, DefaultsWithAnIdentityPass) {
  auto c = Read(kIdentity);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->app.driverId, "d1");
  EXPECT_EQ(c->app.host, "gateway");
  EXPECT_EQ(c->app.port, 80);
  EXPECT_EQ(c->app.mqttPort, 1883);
  EXPECT_EQ(c->app.rabbitPort, 5672);
  EXPECT_EQ(c->app.logLevel, "INFO");
  EXPECT_EQ(c->serverPort, "");
  EXPECT_TRUE(c->allowFrom->empty());
  EXPECT_EQ(c->loopThreads, 1);
  EXPECT_TRUE(c->uiEnabled);
  EXPECT_EQ(c->push.queueSize, 1024u);
  EXPECT_EQ(c->push.queueBytes, 524288u);
  EXPECT_EQ(c->push.waitLimit, std::chrono::seconds(10));
  EXPECT_EQ(c->push.workers, 1u);
  // Checked as a relation and not as a number: the default may change, but not below the queue
  // size, here 1024.
  EXPECT_GE(c->push.waitersMax, c->push.queueSize);
  EXPECT_EQ(c->zavoLimits.connect, std::chrono::seconds(30));
  EXPECT_EQ(c->zavoLimits.request, std::chrono::seconds(60));
  EXPECT_EQ(c->journal.path, "");
  EXPECT_EQ(c->services.Proto, "http");
  EXPECT_FALSE(c->services.Enable);  // direct mode
  EXPECT_EQ(c->services.CoreHost, "core");
  EXPECT_EQ(c->services.DriverHost, "driver");
  EXPECT_EQ(c->services.ServicesPort, 9000);
}

// Gives many sections a value of their own and checks where each arrives, including values that
// are adjusted on the way and fields derived from other settings.
TEST(ProcessConfig, SettingsReachTheirParts) {
  // The two environment entries use both accepted spellings of a key: UI_ENABLED for ui.enabled,
  // with an underscore, and ZAVO.REQUESTTIMEOUT for zavo.requestTimeout, with the dot kept and the
  // letters in upper case.
  auto c = Read(std::string(kIdentity) +
                    "server:\n  port: 8080\n  allowFrom: 10.0.0.0/8, ::1\n"
                    "loop:\n  threads: 9\n"
                    "push:\n  queueSize: 0\n  queueBytes: 4096\n  waitLimit: 3\n  workers: -2\n"
                    "zavo:\n  connectTimeout: 5\n"
                    "journal:\n  path: /var/lib/j.db\n  maxPushes: 10\n"
                    "services:\n  core: core.local\n  port: 9100\n"
                    "platform:\n  tls:\n    enabled: true\n",
                {{"UI_ENABLED", "Off"}, {"ZAVO.REQUESTTIMEOUT", "7"}});
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->serverPort, "8080");
  EXPECT_TRUE(c->allowFrom->Allows("10.1.2.3"));
  EXPECT_FALSE(c->allowFrom->Allows("192.168.0.1"));
  EXPECT_EQ(c->loopThreads, 4);  // brought into 1 to 4
  EXPECT_FALSE(c->uiEnabled);
  EXPECT_EQ(c->push.queueSize, 1024u);  // zero and negative take the default
  EXPECT_EQ(c->push.queueBytes, 4096u);
  EXPECT_EQ(c->push.workers, 1u);
  EXPECT_EQ(c->push.waitLimit, std::chrono::seconds(3));
  EXPECT_EQ(c->zavoLimits.connect, std::chrono::seconds(5));
  EXPECT_EQ(c->zavoLimits.request, std::chrono::seconds(7));
  EXPECT_EQ(c->journal.path, "/var/lib/j.db");
  EXPECT_EQ(c->journal.bounds.maxPushes, 10u);
  EXPECT_EQ(c->services.CoreHost, "core.local");
  // The services section sets core and port but not this host, so a partly filled section keeps
  // the defaults of its other keys.
  EXPECT_EQ(c->services.EventHost, "event");
  EXPECT_EQ(c->services.ServicesPort, 9100);
  // Nothing in the services section asks for https: it follows from platform.tls.enabled, which
  // also makes the tls pointer below non-null.
  EXPECT_EQ(c->services.Proto, "https");
  ASSERT_NE(c->services.tls, nullptr);
  // No host is configured, so the name to verify falls back to the default host, "gateway".
  EXPECT_EQ(c->services.tls->serverName, "gateway");
}

// The off words are matched without regard to case, as "No" and "OFF" show. The other values
// tried, the empty string among them, leave the UI on, and none of them is reported as an error.
TEST(ProcessConfig, UiIsEnabledUnlessSetOff) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},   {"true", true}, {"1", true},    {"false", false},
      {"0", false}, {"No", false},  {"OFF", false}, {"yes", true},
  };
  for (const auto& [value, enabled] : cases) {
    auto c = Read(kIdentity, {{"UI.ENABLED", value}});
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->uiEnabled, enabled) << "ui.enabled=" << value;
  }
}

// One wrong setting, given either in the file or through the environment, with the message it must
// produce.
struct BadValue {
  // Appended straight after the identity block, so it has to begin with a top-level key in the
  // first column and end with a line feed.
  std::string yaml;  // added to a configuration with an identity
  std::map<std::string, std::string> env;
  // Has no line feed, because it is compared both with a whole error text and with single lines of
  // a longer one.
  std::string line;  // the line that reports it
};

// Each bad value alone gives the line that reports it.
void ExpectAlone(const BadValue& c) {
  // The identity is added so that the missing-identity message does not join the one under test.
  auto got = Read(kIdentity + c.yaml, c.env);
  ASSERT_FALSE(got.ok()) << c.line;
  // Compares the whole text, so a second message caused by the same bad value would fail here as
  // well.
  EXPECT_EQ(got.error().text(), c.line);
}

// Runs each case alone first and then all of them together, which shows that reading does not stop
// at the first problem and that no message hides or changes another.
TEST(ProcessConfig, EveryBadValueIsListedInOneError) {
  // One bad value per key, so that they can all stand in one configuration.
  const BadValue cases[] = {
      {"port: eighty\n", {}, "读取配置, port: \"eighty\" is not a whole number"},
      {"mqtt:\n  port: 70000\n", {}, "连接mqtt错误, mqtt.port: 70000 is not a port (1 to 65535)"},
      {"",
       {{"MQTT_BUFFERSIZE", "lots"}},
       "读取配置, mqtt.bufferSize: \"lots\" is not a whole number"},
      {"platform:\n  tls:\n    enabled: ture\n",
       {},
       "读取配置, platform.tls.enabled: \"ture\" is not true or false"},
      {"loop:\n  threads: many\n", {}, "读取配置, loop.threads: \"many\" is not a whole number"},
      {"push:\n  queueSize: 1k\n", {}, "读取配置, push.queueSize: \"1k\" is not a whole number"},
      {"",
       {{"PUSH.WAITLIMIT", "99999999999999"}},
       "读取配置, push.waitLimit: 99999999999999 is more than 86400 seconds"},
      {"zavo:\n  requestTimeout: 1.5\n",
       {},
       "读取配置, zavo.requestTimeout: \"1.5\" is not a whole number"},
      {"journal:\n  maxBytes: 1GB\n",
       {},
       "读取配置, journal.maxBytes: \"1GB\" is not a whole number"},
      {"services:\n  port: 99999\n",
       {},
       "读取配置, services.port: 99999 is not a port (1 to 65535)"},
  };
  // The fragments are joined into one YAML document, so no top-level key may appear twice. That is
  // why mqtt.bufferSize and push.waitLimit come from the environment: the mqtt and push sections
  // are already used by other cases.
  std::string all;
  std::map<std::string, std::string> allEnv;
  std::vector<std::string> want = {"驱动id或name不能为空"};  // and no identity
  for (const auto& c : cases) {
    ExpectAlone(c);
    all += c.yaml;
    // insert keeps the entry already there, so two cases using the same variable would silently
    // lose the second value. Give a new case its own variable name.
    allEnv.insert(c.env.begin(), c.env.end());
    want.push_back(c.line);
  }
  auto together = Read(all, allEnv);
  ASSERT_FALSE(together.ok());
  // Ten cases and the missing identity make eleven lines. Their order is left open, but a missing,
  // extra or repeated line fails.
  EXPECT_THAT(Lines(together.error().text()), UnorderedElementsAreArray(want));

  // An id without a name is as bad as having neither, and gives the same message.
  auto noIdentity = Read("driver:\n  id: d1\n");
  ASSERT_FALSE(noIdentity.ok());
  EXPECT_EQ(noIdentity.error().text(), "驱动id或name不能为空");
}

// The lower bound depends on the key: the message for port allows 0, the one for mqtt.port starts
// at 1.
TEST(ProcessConfig, PortsOutsideTheirRangeAreProblems) {
  const BadValue cases[] = {
      {"", {{"PORT", "-1"}}, "读取配置, port: -1 is not a port (0 to 65535)"},
      {"mqtt:\n  port: -1\n", {}, "连接mqtt错误, mqtt.port: -1 is not a port (1 to 65535)"},
  };
  for (const auto& c : cases) ExpectAlone(c);
  // Port 0 lets the system pick the push endpoint's port.
  EXPECT_TRUE(Read(std::string(kIdentity) + "server:\n  port: 0\n").ok());
  // The push endpoint's port is the server's to judge: it fails as the entry's listen error.
  for (const char* port : {"http", "65536"}) {
    // Neither "http" nor "65536" is rejected at this stage; the text is handed on unchanged, which
    // is why serverPort is a string.
    auto c = Read(std::string(kIdentity) + "server:\n  port: " + port + "\n");
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->serverPort, port);
  }
}

// These messages begin with the step they belong to, so the broker's port problem carries a
// different prefix from the ones about reading the configuration.
TEST(ProcessConfig, BrokerAndSourceProblemsKeepTheirStartTexts) {
  // The AMQP port matters only when points go over AMQP.
  EXPECT_TRUE(Read(std::string(kIdentity) + "rabbit:\n  port: 0\n").ok());
  // The same file passed just above; the send method alone turns port 0 into a problem.
  auto rabbit =
      Read(std::string(kIdentity) + "rabbit:\n  port: 0\n", {{"DRIVER.SENDMETHOD", "rabbit"}});
  ASSERT_FALSE(rabbit.ok());
  EXPECT_EQ(rabbit.error().text(), "连接rabbit错误, rabbit.port: 0 is not a port (1 to 65535)");

  // 300 does not fit in an address octet. The prefix and the offending entry are pinned, the
  // wording between them is not.
  auto allow = Read(std::string(kIdentity) + "server:\n  allowFrom: 10.0.0.300\n");
  ASSERT_FALSE(allow.ok());
  EXPECT_THAT(allow.error().text(), ::testing::StartsWith("读取配置, server.allowFrom: "));
  EXPECT_THAT(allow.error().text(), ::testing::HasSubstr("10.0.0.300"));

  // Two unreadable files give two lines in one error, so the first failure does not keep the
  // second from being reported.
  auto secret = Read(std::string(kIdentity) +
                     "mqtt:\n  passwordFile: /nonexistent/zavo-pw\n"
                     "credentials:\n  skFile: /nonexistent/zavo-sk\n");
  ASSERT_FALSE(secret.ok());
  EXPECT_THAT(Lines(secret.error().text()),
              UnorderedElementsAreArray(
                  {"读取配置, mqtt.passwordFile: cannot read /nonexistent/zavo-pw: No such file or "
                   "directory",
                   "读取配置, credentials.skFile: cannot read /nonexistent/zavo-sk: No such file "
                   "or directory"}));
}

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test program and
// the unsetenv calls below do not touch the environment of later tests.
TEST(ProcessConfig, UnreadableFileOrBadSettingsEndTheProcessWithOne) {
  // mkdtemp replaces the six X characters in place. It needs a writable string, and `dir` may be
  // taken from it only after the call.
  std::string tmpl = (fs::temp_directory_path() / "zavo-process-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // The etc directory does not exist yet, so loading itself fails. This check has to stay ahead of
  // create_directory.
  EXPECT_EXIT(LoadConfigOrExit(dir / "etc"), testing::ExitedWithCode(1),
              "level=fatal msg=\"读取配置, Config File");
  fs::create_directory(dir / "etc");
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the child process reads it.
  std::ofstream(dir / "etc" / "config.yaml") << "driver:\n  id: d1\n";
  // The file has an id but no name. A name in the real environment, in either spelling, would
  // complete the identity and let the checks pass, so both variables are removed first.
  EXPECT_EXIT(
      {
        unsetenv("DRIVER.NAME");
        unsetenv("DRIVER_NAME");
        CheckConfigOrExit(LoadConfigOrExit(dir / "etc"));
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"驱动id或name不能为空\"");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace process
