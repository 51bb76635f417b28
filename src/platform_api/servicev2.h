#pragma once
// The service client: the platform's REST services reached either through the API gateway with an
// access token (gateway mode) or directly, each service on its own host, without a token (direct
// mode). The mode and the gateway come from the gateway settings below, read once per client.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/tls.h"
#include "platform_api/client.h"
#include "platform_api/types.h"

namespace servicev2 {

using base::Error;
using base::Result;
using platform_api::Payload;
using platform_api::Target;
using platform_api::Url;

// The records of the data operations.
namespace model {
using platform_api::QueryData;
using platform_api::RealTimeData;
using platform_api::Results;
using platform_api::Series;
}  // namespace model
using AuthToken = platform_api::AuthToken;

// The service client: the operations of platform_api::Client (see there), plus the Gateway
// ("gateway/gateway") and Log ("core/log") families, FindTagsById ("core/node/tag/<id>") and
// FindGatewayByType ("gateway/gateway/type/<typeName>"). Every request carries "Request-Type" =
// "service"; in gateway mode also "Authorization" with the current token.
class Client : public platform_api::Client {
 public:
  virtual Error DelGatewayById(const std::string& id, Target result) = 0;
  virtual Error DelLogById(const std::string& id, Target result) = 0;
  virtual Error FindGatewayById(const std::string& id, Target result) = 0;
  virtual Error FindGatewayByType(const std::string& typeName, Target result) = 0;
  virtual Error FindGatewayQuery(const Payload& query, Target result) = 0;
  virtual Error FindLogById(const std::string& id, Target result) = 0;
  virtual Error FindLogQuery(const Payload& query, Target result) = 0;
  virtual Error FindTagsById(const std::string& id, Target result) = 0;
  virtual Error ReplaceGatewayById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceLogById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error SaveGateway(const Payload& data, Target result) = 0;
  virtual Error SaveLog(const Payload& data, Target result) = 0;
  virtual Error UpdateGatewayById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateLogById(const std::string& id, const Payload& data, Target result) = 0;
};

// Everything a client is built from. The process builds it from its configuration: the gateway
// members keep their initial values there (direct mode); the direct-mode hosts and port come from
// "services.*", the TLS settings from "platform.tls.*".
struct Settings {
  std::string Proto = "http";  // scheme of every request
  std::string Host;            // gateway host
  int64_t Port = 0;            // gateway port
  std::string AppKey;          // token exchange key
  std::string AppSecret;       // token exchange secret
  bool Enable = false;         // gateway mode when true, direct mode otherwise
  // Direct mode: the host of each platform service and their common port.
  std::string CoreHost = "core";
  std::string EventHost = "event";
  std::string WarningHost = "warning";
  std::string GatewayHost = "gateway";
  std::string DriverHost = "driver";
  int64_t ServicesPort = 9000;
  platform_api::Clock now;  // replaces the wall clock (tests); empty: the system clock
  // The settings of "https" requests (null: the system trust store, full verification).
  std::shared_ptr<const net::tls::Settings> tls;
  // The process's outgoing HTTP client (not owned, must outlive the client): kept-alive
  // connections, and SaveExtAsync on its loop. Null: a connection of the client's own per request.
  net::http::AsyncClient* http = nullptr;
};

// Builds a client from its settings. Performs no request.
std::unique_ptr<Client> NewClient(const Settings& settings);

}  // namespace servicev2
