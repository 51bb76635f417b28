/*
 * Builds a platform REST client fixed to gateway mode. NewClient gathers its arguments into a
 * CoreSettings and moves it into ClientImpl, which takes its constructors and core_ from
 * ClientBase. The three accessors read from that core's settings, so ClientImpl keeps no fields of
 * its own.
 */
#include "platform_api/sdkapi.h"

#include "net/url.h"
#include "platform_api/operations.h"

namespace sdkapi {

namespace {

using platform_api::ClientBase;
using platform_api::CoreSettings;

class ClientImpl final : public ClientBase<Client> {
 public:
  using ClientBase::ClientBase;

  // The joined authority, not the bare host given to NewClient: "::1" with port 8080 reads back as
  // "[::1]:8080".
  std::string Host() const override { return settings().gatewayAuthority; }
  std::string AK() const override { return settings().ak; }
  std::string SK() const override { return settings().sk; }

 private:
  const CoreSettings& settings() const { return core_.settings(); }
};

}  // namespace

std::unique_ptr<Client> NewClient(const std::string& protocol, const std::string& host,
                                  int64_t port, const std::string& ak, const std::string& sk) {
  // The sixth argument selects the longer overload; tls and http stay null through the header's
  // defaults.
  return NewClient(protocol, host, port, ak, sk, {});
}

std::unique_ptr<Client> NewClient(const std::string& protocol, const std::string& host,
                                  int64_t port, const std::string& ak, const std::string& sk,
                                  platform_api::Clock now,
                                  std::shared_ptr<const net::tls::Settings> tls,
                                  net::http::AsyncClient* http) {
  CoreSettings s;
  s.protocol = protocol;
  s.gatewayAuthority = net::url::Authority(host, port);
  s.ak = ak;
  s.sk = sk;
  s.viaGateway = true;                  // always through the gateway, always with a token
  s.requestTypeOnEveryRequest = false;  // "Request-Type" with POST only
  s.now = std::move(now);
  s.tls = std::move(tls);
  s.http = http;
  return std::make_unique<ClientImpl>(std::move(s));
}

}  // namespace sdkapi
