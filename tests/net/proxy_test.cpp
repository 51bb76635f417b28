// Which proxy a request takes, from an environment given as a table: the variables read for each
// scheme and their order, the exemptions, and the proxy URLs that are refused.
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace net::http {
namespace {

using Env = std::map<std::string, std::string>;

EnvReader reader(const Env& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// "host:port", "direct" or "error: <text>".
std::string choice(std::string_view scheme, std::string_view host, const Env& env) {
  auto p = ProxyFor(scheme, host, reader(env));
  if (!p) return "error: " + p.error().text();
  if (!*p) return "direct";
  return (*p)->host + ":" + std::to_string((*p)->port);
}

TEST(HttpProxy, VariablesAreReadPerSchemeLowerCaseFirst) {
  struct Case {
    const char* what;
    std::string scheme;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {"nothing set", "http", {}, "direct"},
      {"http_proxy", "http", {{"http_proxy", "p1:3128"}}, "p1:3128"},
      {"upper-case HTTP_PROXY is ignored", "http", {{"HTTP_PROXY", "p1:3128"}}, "direct"},
      {"http_proxy is not for https", "https", {{"http_proxy", "p1:3128"}}, "direct"},
      {"https_proxy", "https", {{"https_proxy", "http://p2:8080"}}, "p2:8080"},
      {"HTTPS_PROXY", "https", {{"HTTPS_PROXY", "p2:8080"}}, "p2:8080"},
      {"lower case first", "https", {{"https_proxy", "lo:1"}, {"HTTPS_PROXY", "up:2"}}, "lo:1"},
      {"all_proxy for both", "http", {{"all_proxy", "p3"}}, "p3:1080"},
      {"ALL_PROXY", "https", {{"ALL_PROXY", "p3:9"}}, "p3:9"},
      {"the scheme's own first", "https", {{"https_proxy", "a:1"}, {"all_proxy", "b:2"}}, "a:1"},
      {"empty means direct", "http", {{"http_proxy", ""}, {"all_proxy", "b:2"}}, "direct"},
      {"IPv6 proxy", "http", {{"http_proxy", "http://[fd00::1]:3128"}}, "fd00::1:3128"},
      {"socks refused",
       "https",
       {{"all_proxy", "socks5h://u:pw@p:1080"}},
       "error: the proxy in all_proxy has the scheme \"socks5h\"; only http:// proxies are "
       "supported"},
      {"https proxy refused",
       "http",
       {{"http_proxy", "https://p:443"}},
       "error: the proxy in http_proxy has the scheme \"https\"; only http:// proxies are "
       "supported"},
      {"no host",
       "http",
       {{"http_proxy", "http://:3128"}},
       "error: the proxy in http_proxy names no host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choice(c.scheme, "platform.example", c.env), c.want) << c.what;
  }
}

TEST(HttpProxy, NoProxyExemptsHostsDomainsAndAddresses) {
  struct Case {
    std::string noProxy, host;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {"api.example.com", "example.com", false},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"a.test, b.test", "b.test", true},
      {"a.test b.test", "x.b.test", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/25", "192.168.1.200", false},
      {"fd00::/8", "fd12::7", true},
      {"::1", "::1", true},
      {"0.0.0.1", "example.com", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host), c.exempt) << c.noProxy << " / " << c.host;
  }
  // no_proxy wins over any proxy variable; the lower-case spelling is read first.
  EXPECT_EQ(choice("http", "svc.local", {{"http_proxy", "p:1"}, {"no_proxy", "local"}}), "direct");
  EXPECT_EQ(choice("https", "svc.local", {{"all_proxy", "p:1"}, {"NO_PROXY", "*"}}), "direct");
  EXPECT_EQ(choice("http", "svc.local",
                   {{"http_proxy", "p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "local"}}),
            "p:1");
}

TEST(HttpProxy, CredentialsInTheProxyUrlBecomeBasicAuthorization) {
  const Env env{{"https_proxy", "http://us%40er:p%3Ass@proxy:3128"}};
  auto p = ProxyFor("https", "platform.example", reader(env));
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->authorization, "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"
}

}  // namespace
}  // namespace net::http
