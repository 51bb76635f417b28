/*
 * Turns a Settings into a service client for gateway or direct mode. NewClient copies the settings
 * into a CoreSettings, with one authority per service, and ClientImpl hands that to its base. The
 * two lookups written out here name a Service and a path and leave the request to core_.Call.
 */
#include "platform_api/servicev2.h"

#include "net/url.h"
#include "platform_api/operations.h"

namespace servicev2 {

namespace {

using platform_api::ClientBase;
using platform_api::CoreSettings;
using platform_api::Route;
using platform_api::Service;

class ClientImpl final : public ClientBase<Client> {
 public:
  using ClientBase::ClientBase;

  PLATFORM_API_SERVICE_FAMILIES(PLATFORM_API_FAMILY_OPERATIONS)

  Error FindTagsById(const std::string& id, Target result) override {
    return core_.Call("GET", Route::Of(Service::kCore, "core/node/tag/%s", {id}), {}, nullptr,
                      std::move(result));
  }
  Error FindGatewayByType(const std::string& typeName, Target result) override {
    return core_.Call("GET", Route::Of(Service::kGateway, "gateway/gateway/type/%s", {typeName}),
                      {}, nullptr, std::move(result));
  }
};

}  // namespace

std::unique_ptr<Client> NewClient(const Settings& settings) {
  CoreSettings s;
  s.protocol = settings.Proto;
  s.gatewayAuthority = net::url::Authority(settings.Host, settings.Port);
  s.ak = settings.AppKey;
  s.sk = settings.AppSecret;
  // Only this flag records the mode; the service authorities below are filled in either way.
  s.viaGateway = settings.Enable;
  s.requestTypeOnEveryRequest = true;  // the header set carries "Request-Type" on every request
  // The enum's value is the array index, so each host lands in the slot of its Service. The port
  // is common to them: "core" with 9000 becomes "core:9000".
  auto at = [&](Service service, const std::string& host) {
    s.serviceAuthorities[static_cast<size_t>(service)] =
        net::url::Authority(host, settings.ServicesPort);
  };
  at(Service::kCore, settings.CoreHost);
  at(Service::kEvent, settings.EventHost);
  at(Service::kWarning, settings.WarningHost);
  at(Service::kGateway, settings.GatewayHost);
  at(Service::kDriver, settings.DriverHost);
  s.now = settings.now;
  s.tls = settings.tls;
  s.http = settings.http;
  return std::make_unique<ClientImpl>(std::move(s));
}

}  // namespace servicev2
