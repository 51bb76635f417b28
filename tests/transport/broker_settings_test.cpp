// The broker settings of a cluster and the MQTT connection's limits as the runtime reads them:
// "mqtt.hosts", "rabbit.hosts", "mqtt.ackTimeout", "mqtt.maxMessageSize".
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "runtime/app.h"

namespace {

using transport::BrokerAddress;

// Writes each host in angle brackets, so a stray space or a leftover "[" from an IPv6 address
// would show in the comparison.
std::string show(const std::vector<BrokerAddress>& hosts) {
  std::string s;
  for (const auto& h : hosts) s += "<" + h.host + ">" + std::to_string(h.port) + " ";
  return s;
}

TEST(BrokerSettings, HostListsParseOrNameTheBadItem) {
  struct Case {
    std::string text;
    std::string want;  // the parsed list, or the error
  };
  // A blank text is an empty list, but an empty item after a comma is an error. Ports run from 1
  // to 65535, so 0 and 65536 both fail. An IPv6 address needs its brackets, because in "::1:1883"
  // the port cannot be told from the address.
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"mq1:1883", "<mq1>1883 "},
      {"mq1:1883, 10.0.0.2:1884 ,[::1]:1885", "<mq1>1883 <10.0.0.2>1884 <::1>1885 "},
      {"mq1", "mqtt.hosts: \"mq1\" is not host:port"},
      {"mq1:1883,", "mqtt.hosts: \"\" is not host:port"},
      {":1883", "mqtt.hosts: \":1883\" is not host:port"},
      {"mq1:0", "mqtt.hosts: \"mq1:0\" is not host:port"},
      {"mq1:65536", "mqtt.hosts: \"mq1:65536\" is not host:port"},
      {"mq1:18a3", "mqtt.hosts: \"mq1:18a3\" is not host:port"},
      {"::1:1883", "mqtt.hosts: \"::1:1883\" is not host:port"},
      {"[]:1883", "mqtt.hosts: \"[]:1883\" is not host:port"},
  };
  for (const auto& c : cases) {
    auto hosts = runtime::ParseBrokerList("mqtt.hosts", c.text);
    EXPECT_EQ(hosts ? show(*hosts) : hosts.error().text(), c.want) << c.text;
  }
}

TEST(BrokerSettings, ComeFromAYamlListOrTheEnvironmentAndBadOnesAreProblems) {
  // The environment is looked up by the upper-case form of the dotted name, and a comma-separated
  // string there gives the same kind of list as the YAML items.
  std::map<std::string, std::string> env = {{"RABBIT.HOSTS", "r1:5672,r2:5673"}};
  auto config = base::Config::Parse(
      "mqtt:\n  hosts:\n    - mq1:1883\n    - mq2:1884\n  ackTimeout: 5\n"
      "  maxMessageSize: 1024\n",
      "config", [&](const std::string& k) -> std::optional<std::string> {
        auto it = env.find(k);
        if (it == env.end()) return std::nullopt;
        return it->second;
      });
  ASSERT_TRUE(config.ok()) << config.error().text();
  auto s = runtime::LoadAppSettings(*config);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(show(s->mqttHosts), "<mq1>1883 <mq2>1884 ");
  EXPECT_EQ(show(s->rabbitHosts), "<r1>5672 <r2>5673 ");
  EXPECT_EQ(s->mqttAckTimeout, 5);
  EXPECT_EQ(s->mqttMaxMessageSize, 1024);

  // Parsing succeeds because values are checked only when the settings are loaded. This overload
  // collects the errors, so one bad setting does not hide the next: both are reported, hosts
  // first.
  auto bad = base::Config::Parse("mqtt:\n  hosts: mq1\n  ackTimeout: soon\n");
  ASSERT_TRUE(bad.ok());
  std::vector<base::Error> problems;
  runtime::LoadAppSettings(*bad, problems);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].text(), "mqtt.hosts: \"mq1\" is not host:port");
  EXPECT_EQ(problems[1].text(), "mqtt.ackTimeout: \"soon\" is not a whole number");
}

}  // namespace
