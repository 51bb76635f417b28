#pragma once
// The IoT platform's REST services as the simulator plays them, without any I/O: the token
// exchange, the driver configuration, worksheet rows, a generic in-memory store for the other
// resource families and a log of the requests served. One request in, one reply out.
//
// The clients send the same paths through the gateway and directly to a service (only the host
// differs), so one set of routes serves both:
//   GET  core/auth/token?appkey=&appsecret=    the token exchange
//   GET  driver/driver/<driverId>/<serviceId>/config   the configuration document
//   core/ext/<table>[/<id>], POST core/ext/<table>/many    worksheet rows
//   core/data/latest, core/data/query          empty answers
//   POST driver/driver/<id>/command            recorded, answered {}
//   GET  core/node/tag/<id>                    the node's "tags" member
//   GET  gateway/gateway/type/<type>           gateways whose "type" is <type>
//   <service>/<resource>[/<id>]                every other family: GET (list, filtered by the
//                                              members of the "query" document), POST (create),
//                                              GET/DELETE/PATCH (merge)/PUT (replace) by id

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platformsim {

struct RestOptions {
  std::string appKey;                  // accepted "appkey"; empty accepts any
  std::string appSecret;               // accepted "appsecret"; empty accepts any
  int64_t tokenExpiresSeconds = 7200;  // lifetime of an issued token
  bool requireToken = false;           // refuse resource requests without a valid token (401)
  size_t requestLogLimit = 1000;       // entries kept in the request log; older ones are dropped
  size_t itemLimit = 10000;      // items kept per collection; further creations are refused 507
  std::function<int64_t()> now;  // Unix seconds; empty: the system clock
};

struct RestRequest {
  std::string method;
  std::string target;  // path and query as received, e.g. "/core/ext/%E6%8A%A5?x=1"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct RestReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

// One entry of the request log. Secrets are not kept: "appsecret" is redacted and the token is
// reduced to whether it was present and valid.
struct LoggedRequest {
  std::string method;
  std::string path;                          // decoded, without the leading slash
  std::map<std::string, std::string> query;  // decoded; "appsecret" redacted
  std::string host;                          // the Host header
  bool hasAuthorization = false;
  bool authorized = false;  // carried a token that the simulator issued and that is still valid
  std::string requestType;  // the "Request-Type" header
  std::string body;
  int status = 0;
};

class RestStore {
 public:
  explicit RestStore(RestOptions options);

  // Serves one request. Safe to call from any thread at once.
  RestReply Handle(const RestRequest& request);

  // The configuration document served to every driver instance; none answers 404. May be
  // replaced at any time: the next request gets the new one.
  void SetConfig(std::optional<std::string> document);
  // Called (outside the store's lock) with the worksheet name and the compact JSON of every row
  // saved. Set before the first request.
  std::function<void(const std::string& table, const std::string& rowJson)> onRow;

  std::vector<LoggedRequest> Requests() const;
  // The request log as a JSON list.
  std::string RequestsJson() const;
  // The rows of one worksheet, in creation order.
  boost::json::array Rows(const std::string& table) const;
  // Every worksheet as an object: name -> rows.
  std::string RowsJson() const;

 private:
  struct Collection {
    std::map<std::string, boost::json::object> items;  // by id
    std::vector<std::string> order;                    // ids in creation order
    int64_t nextId = 1;
  };
  using Query = std::map<std::string, std::string>;
  struct Saved {
    std::string table;
    std::string json;
  };

  RestReply route(const std::string& method, const std::vector<std::string>& segments,
                  const Query& query, const std::string& body, std::vector<Saved>& saved);
  RestReply token(const Query& query);
  RestReply collection(const std::string& method, const std::string& key,
                       const std::optional<std::string>& id, const std::string& body,
                       const Query& query, const std::optional<std::string>& worksheet,
                       std::vector<Saved>& saved);
  RestReply create(Collection& c, boost::json::value item,
                   const std::optional<std::string>& worksheet, std::vector<Saved>& saved);
  boost::json::array list(const Collection& c) const;
  bool tokenValid(const std::string& token) const;
  int64_t now() const;

  const RestOptions options_;
  mutable std::mutex mu_;  // guards everything below
  std::optional<std::string> config_;
  std::map<std::string, int64_t> tokens_;  // token -> Unix second after which it is expired
  int64_t tokenSerial_ = 0;
  std::map<std::string, Collection> collections_;  // by collection path
  std::deque<LoggedRequest> log_;
};

// Splits a query string into decoded key/value pairs; a repeated key keeps its first value.
std::map<std::string, std::string> ParseQuery(std::string_view query);

}  // namespace platformsim
