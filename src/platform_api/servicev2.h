#pragma once
// The service client: the platform's REST services reached either through the API gateway with an
// access token (gateway mode) or directly, each service on its own host, without a token (direct
// mode). The mode and the gateway come from the gateway settings below, read once per client.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/tls.h"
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

// The client's operations; safe to call from any thread at once. Each returns an error value; none
// throws. The resource operations are those of sdkapi::Client (see there), plus the Gateway
// ("gateway/gateway") and Log ("core/log") families, FindTagsById ("core/node/tag/<id>") and
// FindGatewayByType ("gateway/gateway/type/<typeName>"). Every request carries "Request-Type" =
// "service"; in gateway mode also "Authorization" with the current token.
class Client {
 public:
  virtual ~Client() = default;

  virtual Error ChangeCommand(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error DelEventById(const std::string& id, Target result) = 0;
  virtual Error DelExtById(const std::string& tableName, const std::string& id, Target result) = 0;
  virtual Error DelGatewayById(const std::string& id, Target result) = 0;
  virtual Error DelHandlerById(const std::string& id, Target result) = 0;
  virtual Error DelLogById(const std::string& id, Target result) = 0;
  virtual Error DelModelById(const std::string& id, Target result) = 0;
  virtual Error DelNodeById(const std::string& id, Target result) = 0;
  virtual Error DelSettingById(const std::string& id, Target result) = 0;
  virtual Error DelTableById(const std::string& id, Target result) = 0;
  virtual Error DelUserById(const std::string& id, Target result) = 0;
  virtual Error DelWarnById(const std::string& id, bool archive, Target result) = 0;
  virtual Error Delete(const Url& url, Target result) = 0;
  virtual Result<std::string> DriverConfig(const std::string& driverId,
                                           const std::string& serviceId) = 0;
  virtual Error FindEventById(const std::string& id, Target result) = 0;
  virtual Error FindEventQuery(const Payload& query, Target result) = 0;
  virtual Error FindExtById(const std::string& tableName, const std::string& id, Target result) = 0;
  virtual Error FindExtQuery(const std::string& tableName, const Payload& query, Target result) = 0;
  virtual Error FindGatewayById(const std::string& id, Target result) = 0;
  virtual Error FindGatewayByType(const std::string& typeName, Target result) = 0;
  virtual Error FindGatewayQuery(const Payload& query, Target result) = 0;
  virtual Error FindHandlerById(const std::string& id, Target result) = 0;
  virtual Error FindHandlerQuery(const Payload& query, Target result) = 0;
  virtual Error FindLogById(const std::string& id, Target result) = 0;
  virtual Error FindLogQuery(const Payload& query, Target result) = 0;
  virtual Error FindModelById(const std::string& id, Target result) = 0;
  virtual Error FindModelQuery(const Payload& query, Target result) = 0;
  virtual Error FindNodeById(const std::string& id, Target result) = 0;
  virtual Error FindNodeQuery(const Payload& query, Target result) = 0;
  virtual Error FindSettingById(const std::string& id, Target result) = 0;
  virtual Error FindSettingQuery(const Payload& query, Target result) = 0;
  virtual Error FindTableById(const std::string& id, Target result) = 0;
  virtual Error FindTableQuery(const Payload& query, Target result) = 0;
  virtual Error FindTagsById(const std::string& id, Target result) = 0;
  virtual Error FindUserById(const std::string& id, Target result) = 0;
  virtual Error FindUserQuery(const Payload& query, Target result) = 0;
  virtual Error FindWarnById(const std::string& id, bool archive, Target result) = 0;
  virtual Error FindWarnQuery(bool archive, const Payload& query, Target result) = 0;
  virtual Error Get(const Url& url, Target result) = 0;
  virtual Result<std::vector<model::RealTimeData>> GetLatest(const Payload& query) = 0;
  virtual Result<model::QueryData> GetQuery(const Payload& query) = 0;
  virtual Error Patch(const Url& url, const Payload& data, Target result) = 0;
  virtual Error Post(const Url& url, const Payload& data, Target result) = 0;
  virtual Result<std::vector<model::RealTimeData>> PostLatest(const Payload& query) = 0;
  virtual Result<model::QueryData> PostQuery(const Payload& query) = 0;
  virtual Error Put(const Url& url, const Payload& data, Target result) = 0;
  virtual Error ReplaceEventById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceExtById(const std::string& tableName, const std::string& id,
                               const Payload& data, Target result) = 0;
  virtual Error ReplaceGatewayById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceHandlerById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceLogById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceModelById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceNodeById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceSettingById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceTableById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceUserById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceWarnById(const std::string& id, bool archive, const Payload& data,
                                Target result) = 0;
  virtual Error SaveEvent(const Payload& data, Target result) = 0;
  virtual Error SaveExt(const std::string& tableName, const Payload& data, Target result) = 0;
  virtual Error SaveGateway(const Payload& data, Target result) = 0;
  virtual Error SaveHandler(const Payload& data, Target result) = 0;
  virtual Error SaveLog(const Payload& data, Target result) = 0;
  virtual Error SaveManyExt(const std::string& tableName, const Payload& data, Target result) = 0;
  virtual Error SaveModel(const Payload& data, Target result) = 0;
  virtual Error SaveNode(const Payload& data, Target result) = 0;
  virtual Error SaveSetting(const Payload& data, Target result) = 0;
  virtual Error SaveTable(const Payload& data, Target result) = 0;
  virtual Error SaveUser(const Payload& data, Target result) = 0;
  virtual Error SaveWarn(const Payload& data, bool archive, Target result) = 0;
  virtual Error UpdateEventById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateExtById(const std::string& tableName, const std::string& id,
                              const Payload& data, Target result) = 0;
  virtual Error UpdateGatewayById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateHandlerById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateLogById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateModelById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateNodeById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateSettingById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateTableById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateUserById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateWarnById(const std::string& id, bool archive, const Payload& data,
                               Target result) = 0;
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
  // The settings of "https" requests (null: libcurl's defaults).
  std::shared_ptr<const base::tls::Settings> tls;
};

// Builds a client from its settings. Performs no request.
std::unique_ptr<Client> NewClient(const Settings& settings);

}  // namespace servicev2
