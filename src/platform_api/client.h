#pragma once
// The operations both platform REST clients offer, declared once: sdkapi::Client (the runtime's,
// always through the gateway with a token) and servicev2::Client (the driver's own, through the
// gateway or directly to each service) add only what is theirs.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform_api/types.h"

namespace net::http {
class AsyncClient;
}

namespace platform_api {

using base::Error;
using base::Result;

// Safe to call from any thread at once. Each operation returns an error value; none throws.
// Resource operations:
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
  virtual Error SaveEvent(const Payload& data, Target result) = 0;
  virtual Error SaveExt(const std::string& tableName, const Payload& data, Target result) = 0;
  // SaveExt without waiting: the request runs on the event loop of the client's HTTP client and
  // `done` receives its outcome once, on a loop thread; the answer is not decoded. Answers 502,
  // 503 and 504 fail with the kind kNotDelivered. A client without an HTTP client of the loop
  // runs SaveExt on the calling thread.
  virtual void SaveExtAsync(const std::string& tableName, const Payload& data,
                            std::function<void(Error)> done) = 0;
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

}  // namespace platform_api
