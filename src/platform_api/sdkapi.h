#pragma once
// The runtime's platform REST client: every request goes through the platform's API gateway and
// carries an access token, which the client obtains and renews by itself when a request finds it
// due. The runtime builds one per process and hands it to drivers (App::ApiClient).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/tls.h"
#include "platform_api/client.h"
#include "platform_api/types.h"

namespace sdkapi {

using base::Error;
using base::Result;
using platform_api::Payload;
using platform_api::QueryData;
using platform_api::RealTimeData;
using platform_api::Results;
using platform_api::Series;
using platform_api::Target;
using platform_api::Url;
using AuthToken = platform_api::AuthToken;

// The runtime's client: the operations of platform_api::Client (see there), plus the gateway's
// address and the application key and secret it was built with.
class Client : public platform_api::Client {
 public:
  virtual std::string AK() const = 0;
  virtual std::string Host() const = 0;
  virtual std::string SK() const = 0;
};

// Builds a client for the gateway at host:port (IPv6 literals allowed) with the application key and
// secret; performs no request. `now` replaces the wall clock (tests).
std::unique_ptr<Client> NewClient(const std::string& protocol, const std::string& host,
                                  int64_t port, const std::string& ak, const std::string& sk);
// `tls`: the settings of "https" requests (null: the system trust store, full verification).
// `http`: the process's outgoing HTTP client (not owned, must outlive the client; null: a
// connection of the client's own per request).
std::unique_ptr<Client> NewClient(const std::string& protocol, const std::string& host,
                                  int64_t port, const std::string& ak, const std::string& sk,
                                  platform_api::Clock now,
                                  std::shared_ptr<const net::tls::Settings> tls = nullptr,
                                  net::http::AsyncClient* http = nullptr);

}  // namespace sdkapi
