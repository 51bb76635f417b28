/*
 * Maps named client calls onto one Core, choosing the service, the path and the HTTP verb for each
 * resource operation. A macro writes the six standard operations of a resource family, and
 * ClientBase expands it over the table of common families. Warnings, worksheet rows, data queries
 * and driver calls are written out, as their parameters or paths differ. ClientBase keeps no state
 * besides core_, so token handling, status judgement and decoding all happen in Core.
 */
#pragma once
// The operations both clients share, written once over the request core and generated for the
// resource families from one table. Included by the two clients' sources only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform_api/core.h"

namespace platform_api {

// The resource families with the six operations Find<stem>Query, Find<stem>ById, Save<stem>,
// Del<stem>ById, Update<stem>ById and Replace<stem>ById: stem, collection path, owning service.
#define PLATFORM_API_COMMON_FAMILIES(X)    \
  X(Event, "event/event", kEvent)          \
  X(Handler, "event/eventHandler", kEvent) \
  X(Model, "core/model", kCore)            \
  X(Node, "core/node", kCore)              \
  X(Setting, "core/setting", kCore)        \
  X(Table, "core/table", kCore)            \
  X(User, "core/user", kCore)

// Families that only the service client offers.
#define PLATFORM_API_SERVICE_FAMILIES(X)  \
  X(Gateway, "gateway/gateway", kGateway) \
  X(Log, "core/log", kCore)

// The row X(Node, "core/node", kCore) yields FindNodeQuery, FindNodeById, SaveNode, DelNodeById,
// UpdateNodeById and ReplaceNodeById, with Service::kService becoming Service::kCore. Each is an
// override, so a new row compiles only if the interface declares all six. The bodies name core_,
// so a class that expands this needs a member of that name within reach. std::nullopt keeps the
// archive parameter out of the URL.
#define PLATFORM_API_FAMILY_OPERATIONS(Stem, kPath, kService)                                      \
  Error Find##Stem##Query(const Payload& query, Target result) override {                          \
    return core_.FindQuery(Route::Of(Service::kService, kPath), std::nullopt, query,               \
                           std::move(result));                                                     \
  }                                                                                                \
  Error Find##Stem##ById(const std::string& id, Target result) override {                          \
    return core_.FindById(Route::Of(Service::kService, kPath), id, std::nullopt,                   \
                          std::move(result));                                                      \
  }                                                                                                \
  Error Save##Stem(const Payload& data, Target result) override {                                  \
    return core_.Save(Route::Of(Service::kService, kPath), std::nullopt, data, std::move(result)); \
  }                                                                                                \
  Error Del##Stem##ById(const std::string& id, Target result) override {                           \
    return core_.DelById(Route::Of(Service::kService, kPath), id, std::nullopt,                    \
                         std::move(result));                                                       \
  }                                                                                                \
  Error Update##Stem##ById(const std::string& id, const Payload& data, Target result) override {   \
    return core_.UpdateById(Route::Of(Service::kService, kPath), id, std::nullopt, data,           \
                            std::move(result));                                                    \
  }                                                                                                \
  Error Replace##Stem##ById(const std::string& id, const Payload& data, Target result) override {  \
    return core_.ReplaceById(Route::Of(Service::kService, kPath), id, std::nullopt, data,          \
                             std::move(result));                                                   \
  }

// Everything the two client interfaces have in common, on top of one Core. `Interface` is
// sdkapi::Client or servicev2::Client.
template <class Interface>
class ClientBase : public Interface {
 public:
  // Core cannot be copied, so neither can a client built on it.
  explicit ClientBase(CoreSettings settings) : core_(std::move(settings)) {}

  Core& core() { return core_; }

  // ---- verbs ----
  Error Get(const Url& url, Target result) override {
    // The URL is used as given, with no service address or path filled in; headers and status
    // judgement are the same as for the resource operations.
    return core_.Do("GET", url, nullptr, std::move(result));
  }
  Error Post(const Url& url, const Payload& data, Target result) override {
    return core_.Do("POST", url, &data, std::move(result));
  }
  Error Delete(const Url& url, Target result) override {
    return core_.Do("DELETE", url, nullptr, std::move(result));
  }
  Error Put(const Url& url, const Payload& data, Target result) override {
    return core_.Do("PUT", url, &data, std::move(result));
  }
  Error Patch(const Url& url, const Payload& data, Target result) override {
    return core_.Do("PATCH", url, &data, std::move(result));
  }

  // ---- resource families ----
  PLATFORM_API_COMMON_FAMILIES(PLATFORM_API_FAMILY_OPERATIONS)

  // ---- warnings: every operation carries "archive" ----
  Error FindWarnQuery(bool archive, const Payload& query, Target result) override {
    // The plain bool becomes a set optional, so false is sent as archive=false, whereas the
    // families above send no archive parameter.
    return core_.FindQuery(warnings(), archive, query, std::move(result));
  }
  Error FindWarnById(const std::string& id, bool archive, Target result) override {
    return core_.FindById(warnings(), id, archive, std::move(result));
  }
  Error SaveWarn(const Payload& data, bool archive, Target result) override {
    return core_.Save(warnings(), archive, data, std::move(result));
  }
  Error DelWarnById(const std::string& id, bool archive, Target result) override {
    return core_.DelById(warnings(), id, archive, std::move(result));
  }
  Error UpdateWarnById(const std::string& id, bool archive, const Payload& data,
                       Target result) override {
    // Sends a PATCH to the warning's own path, and ReplaceWarnById sends a PUT to the same path;
    // the flag goes into the URL, not into the payload.
    return core_.UpdateById(warnings(), id, archive, data, std::move(result));
  }
  Error ReplaceWarnById(const std::string& id, bool archive, const Payload& data,
                        Target result) override {
    return core_.ReplaceById(warnings(), id, archive, data, std::move(result));
  }

  // ---- worksheet rows: the worksheet name is part of the collection ----
  Error FindExtQuery(const std::string& tableName, const Payload& query, Target result) override {
    // For a worksheet named rows this is a GET on core/ext/rows; the calls by id append one more
    // segment, giving core/ext/rows/7 for id 7.
    return core_.FindQuery(worksheet(tableName), std::nullopt, query, std::move(result));
  }
  Error FindExtById(const std::string& tableName, const std::string& id, Target result) override {
    return core_.FindById(worksheet(tableName), id, std::nullopt, std::move(result));
  }
  Error SaveExt(const std::string& tableName, const Payload& data, Target result) override {
    return core_.Save(worksheet(tableName), std::nullopt, data, std::move(result));
  }
  void SaveExtAsync(const std::string& tableName, const Payload& data,
                    std::function<void(Error)> done) override {
    // DoAsync keeps its own copy of the URL and does not hold on to the Payload pointer, so
    // passing a temporary URL works. There is no Target: on success the caller learns nothing of
    // the answer's content.
    core_.DoAsync("POST", core_.UrlOf(worksheet(tableName)), &data, std::move(done));
  }
  Error SaveManyExt(const std::string& tableName, const Payload& data, Target result) override {
    // Posts to core/ext/rows/many for a worksheet named rows. The empty braces mean no query
    // parameters.
    return core_.Call("POST", Route::Of(Service::kCore, "core/ext/%s/many", {tableName}), {}, &data,
                      std::move(result));
  }
  Error DelExtById(const std::string& tableName, const std::string& id, Target result) override {
    return core_.DelById(worksheet(tableName), id, std::nullopt, std::move(result));
  }
  Error UpdateExtById(const std::string& tableName, const std::string& id, const Payload& data,
                      Target result) override {
    return core_.UpdateById(worksheet(tableName), id, std::nullopt, data, std::move(result));
  }
  Error ReplaceExtById(const std::string& tableName, const std::string& id, const Payload& data,
                       Target result) override {
    return core_.ReplaceById(worksheet(tableName), id, std::nullopt, data, std::move(result));
  }

  // ---- data ----
  Result<std::vector<RealTimeData>> GetLatest(const Payload& query) override {
    // A 204, or a 200 without a JSON body, counts as success and gives an empty vector, so an
    // empty result does not prove that the server sent a list.
    return core_.Fetch<std::vector<RealTimeData>>("GET", latest(), query);
  }
  Result<std::vector<RealTimeData>> PostLatest(const Payload& query) override {
    // Same path as GetLatest, but the query document travels as the body, which suits one too long
    // for a URL.
    return core_.Fetch<std::vector<RealTimeData>>("POST", latest(), query);
  }
  Result<QueryData> GetQuery(const Payload& query) override {
    // An error is returned in place of the record, so a partly decoded QueryData does not reach
    // the caller.
    return core_.Fetch<QueryData>("GET", dataQuery(), query);
  }
  Result<QueryData> PostQuery(const Payload& query) override {
    return core_.Fetch<QueryData>("POST", dataQuery(), query);
  }

  // ---- drivers ----
  Error ChangeCommand(const std::string& id, const Payload& data, Target result) override {
    // Goes through Do, so gateway mode checks the token first, unlike DriverConfig below.
    return core_.Call("POST", Route::Of(Service::kDriver, "driver/driver/%s/command", {id}), {},
                      &data, std::move(result));
  }
  Result<std::string> DriverConfig(const std::string& driverId,
                                   const std::string& serviceId) override {
    // Both ids are strings, so swapping them would still compile: the driver's fills the first
    // placeholder of the path, the service's the second.
    return core_.DriverConfig(driverId, serviceId);
  }

 protected:
  // A Route holds no host; Core picks one by Service in direct mode and uses the gateway
  // otherwise.
  static Route warnings() { return Route::Of(Service::kWarning, "warning/warning"); }
  // The name is copied into the Route in both its forms, so the result does not refer to
  // tableName.
  static Route worksheet(const std::string& tableName) {
    return Route::Of(Service::kCore, "core/ext/%s", {tableName});
  }
  static Route latest() { return Route::Of(Service::kCore, "core/data/latest"); }
  static Route dataQuery() { return Route::Of(Service::kCore, "core/data/query"); }

  // Operations that a derived client adds over this member share its token and headers with the
  // ones above.
  Core core_;
};

}  // namespace platform_api
