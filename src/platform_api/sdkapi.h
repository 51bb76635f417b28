#pragma once
// The runtime's platform REST client: every request goes through the platform's API gateway and
// carries an access token, which the client obtains and renews by itself when a request finds it
// due. The runtime builds one per process and hands it to drivers (App::ApiClient).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/tls.h"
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

// The client's operations; safe to call from any thread at once. Each returns an error value;
// none throws. Resource operations:
// - Find<stem>Query(query): GET the collection with the query document's JSON text as "query";
// - Find<stem>ById(id), Del<stem>ById(id): GET / DELETE the instance;
// - Save<stem>(data): POST data to the collection;
// - Update<stem>ById(id, data), Replace<stem>ById(id, data): PATCH / PUT data to the instance;
// stems and paths: Event "event/event", Handler "event/eventHandler", Model "core/model",
// Node "core/node", Setting "core/setting", Table "core/table", User "core/user", Warn
// "warning/warning" (each with an "archive" parameter), Ext "core/ext/<tableName>" (worksheet rows;
// SaveManyExt posts a list of rows to ".../many"). Every text argument is placed into the path as
// one escaped segment. A successful JSON answer is decoded into `result`; a refused one (status
// other than 200 to 204) fails with the answer's trimmed body as the error text. The data
// operations (GetLatest, PostLatest: "core/data/latest"; GetQuery, PostQuery: "core/data/query")
// return their records; DriverConfig returns the configuration document of a driver instance as raw
// bytes, with no token.
class Client {
 public:
  virtual ~Client() = default;

  virtual std::string AK() const = 0;
  virtual Error ChangeCommand(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error DelEventById(const std::string& id, Target result) = 0;
  virtual Error DelExtById(const std::string& tableName, const std::string& id, Target result) = 0;
  virtual Error DelHandlerById(const std::string& id, Target result) = 0;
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
  virtual Error FindHandlerById(const std::string& id, Target result) = 0;
  virtual Error FindHandlerQuery(const Payload& query, Target result) = 0;
  virtual Error FindModelById(const std::string& id, Target result) = 0;
  virtual Error FindModelQuery(const Payload& query, Target result) = 0;
  virtual Error FindNodeById(const std::string& id, Target result) = 0;
  virtual Error FindNodeQuery(const Payload& query, Target result) = 0;
  virtual Error FindSettingById(const std::string& id, Target result) = 0;
  virtual Error FindSettingQuery(const Payload& query, Target result) = 0;
  virtual Error FindTableById(const std::string& id, Target result) = 0;
  virtual Error FindTableQuery(const Payload& query, Target result) = 0;
  virtual Error FindUserById(const std::string& id, Target result) = 0;
  virtual Error FindUserQuery(const Payload& query, Target result) = 0;
  virtual Error FindWarnById(const std::string& id, bool archive, Target result) = 0;
  virtual Error FindWarnQuery(bool archive, const Payload& query, Target result) = 0;
  virtual Error Get(const Url& url, Target result) = 0;
  virtual Result<std::vector<RealTimeData>> GetLatest(const Payload& query) = 0;
  virtual Result<QueryData> GetQuery(const Payload& query) = 0;
  virtual std::string Host() const = 0;
  virtual Error Patch(const Url& url, const Payload& data, Target result) = 0;
  virtual Error Post(const Url& url, const Payload& data, Target result) = 0;
  virtual Result<std::vector<RealTimeData>> PostLatest(const Payload& query) = 0;
  virtual Result<QueryData> PostQuery(const Payload& query) = 0;
  virtual Error Put(const Url& url, const Payload& data, Target result) = 0;
  virtual Error ReplaceEventById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceExtById(const std::string& tableName, const std::string& id,
                               const Payload& data, Target result) = 0;
  virtual Error ReplaceHandlerById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceModelById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceNodeById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceSettingById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceTableById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceUserById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error ReplaceWarnById(const std::string& id, bool archive, const Payload& data,
                                Target result) = 0;
  virtual std::string SK() const = 0;
  virtual Error SaveEvent(const Payload& data, Target result) = 0;
  virtual Error SaveExt(const std::string& tableName, const Payload& data, Target result) = 0;
  virtual Error SaveHandler(const Payload& data, Target result) = 0;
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
  virtual Error UpdateHandlerById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateModelById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateNodeById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateSettingById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateTableById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateUserById(const std::string& id, const Payload& data, Target result) = 0;
  virtual Error UpdateWarnById(const std::string& id, bool archive, const Payload& data,
                               Target result) = 0;
};

// Builds a client for the gateway at host:port (IPv6 literals allowed) with the application key and
// secret; performs no request. `now` replaces the wall clock (tests).
std::unique_ptr<Client> NewClient(const std::string& protocol, const std::string& host,
                                  int64_t port, const std::string& ak, const std::string& sk);
// `tls`: the settings of "https" requests (null: the system trust store, full verification).
std::unique_ptr<Client> NewClient(const std::string& protocol, const std::string& host,
                                  int64_t port, const std::string& ak, const std::string& sk,
                                  platform_api::Clock now,
                                  std::shared_ptr<const base::tls::Settings> tls = nullptr);

}  // namespace sdkapi
