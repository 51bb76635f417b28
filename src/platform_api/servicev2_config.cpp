// NewClient() of the service client: the gateway settings and the configured service hosts.
// Kept apart so that code building clients from explicit settings does not need the process
// configuration.

#include <memory>

#include "base/config.h"
#include "base/tls.h"
#include "platform_api/servicev2.h"

namespace servicev2 {

std::unique_ptr<Client> NewClient() {
  Settings s;
  s.Proto = gateway::Proto;
  s.Host = gateway::Host;
  s.Port = gateway::Port;
  s.AppKey = gateway::AppKey;
  s.AppSecret = gateway::AppSecret;
  s.Enable = gateway::Enable;
  const base::Config& config = base::GlobalConfig();
  auto host = [&](std::string_view key, std::string& out) {
    if (auto v = config.GetString(key); !v.empty()) out = std::move(v);
  };
  host("services.core", s.CoreHost);
  host("services.event", s.EventHost);
  host("services.warning", s.WarningHost);
  host("services.gateway", s.GatewayHost);
  host("services.driver", s.DriverHost);
  if (const int64_t port = config.GetInt("services.port"); port > 0) s.ServicesPort = port;
  // Invalid TLS settings end the process at the runtime's start; here they leave TLS off.
  if (auto tls = base::tls::ReadSettings(config, "platform", config.GetString("host"));
      tls && tls->enabled) {
    s.Proto = "https";
    s.tls = std::make_shared<const base::tls::Settings>(std::move(*tls));
  }
  return NewClient(s);
}

}  // namespace servicev2
