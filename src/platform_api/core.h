#pragma once
// The one request core behind both platform REST clients: addressing, the token exchange and its
// renewal, the request verbs with their status judgement and decoding, and the generic resource
// operations. The two clients differ only in the settings they build it with.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/client.h"
#include "net/tls.h"
#include "platform_api/types.h"

namespace net::http {
class AsyncClient;
}

namespace platform_api {

using base::Error;
using base::Result;

// The platform service that owns a resource; in direct mode each is addressed on its own host.
enum class Service { kCore = 0, kEvent, kWarning, kGateway, kDriver };
inline constexpr size_t kServiceCount = 5;

struct CoreSettings {
  std::string protocol = "http";           // scheme of every request
  std::string gatewayAuthority;            // host:port of the API gateway
  std::string ak;                          // "appkey" of the token exchange
  std::string sk;                          // "appsecret" of the token exchange
  bool viaGateway = true;                  // false: direct mode, no token, per-service hosts
  bool requestTypeOnEveryRequest = false;  // false: only POST carries "Request-Type"
  // Direct mode: host:port of each service, indexed by Service.
  std::array<std::string, kServiceCount> serviceAuthorities;
  Clock now;                                         // Unix seconds; empty: the system clock
  std::chrono::milliseconds tokenTimeout{30'000};    // whole token exchange
  std::chrono::milliseconds requestTimeout{60'000};  // every other request
  // TLS ("platform.tls.*"), for an "https" protocol; null: the system trust store, full
  // verification. Its server name applies to the gateway; direct-mode services are verified against
  // their own host names.
  std::shared_ptr<const net::tls::Settings> tls;
  // The process's outgoing HTTP client (not owned; must outlive the core): requests go over its
  // kept-alive connections on the event loop, and the asynchronous operations run there. Null: a
  // connection of its own per request, on the calling thread.
  net::http::AsyncClient* http = nullptr;
};

// The target of one operation: its service and its path, both unescaped (for reading) and escaped
// (as sent). Text arguments are escaped as single segments.
struct Route {
  Service service = Service::kCore;
  std::string path;
  std::string rawPath;

  // Fills a template's "%s" placeholders, in order, with the arguments as escaped segments.
  static Route Of(Service service, std::string_view tmpl,
                  std::initializer_list<std::string_view> args = {});
  // This route followed by "/" and one escaped segment.
  Route Child(std::string_view segment) const;
};

// Query parameters before encoding.
using Params = std::vector<std::pair<std::string, std::string>>;

class Core {
 public:
  explicit Core(CoreSettings settings);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const CoreSettings& settings() const { return settings_; }

  // The request verbs: token check (gateway mode), headers, one request, status judgement
  // (200 to 204 succeed, otherwise the trimmed body is the error text) and decoding of a JSON
  // answer into `result`. `data` may be null for no body.
  Error Do(std::string_view method, const Url& url, const Payload* data, Target result);
  // Do on the event loop, for callers that must not wait: the token renewed there when due, the
  // answer judged as Do judges it but not decoded; `done` receives the outcome once, on a loop
  // thread. Answers 502, 503 and 504 fail with the kind kNotDelivered, like a request that never
  // reached the server. Without an HTTP client in the settings it runs Do on the calling thread.
  void DoAsync(std::string_view method, const Url& url, const Payload* data,
               std::function<void(Error)> done);

  // The URL of a route: the gateway in gateway mode, the service's host in direct mode.
  Url UrlOf(const Route& route, const Params& params = {}) const;

  // Generic resource operations on a collection route. `archive`, when set, is sent as the
  // "archive" parameter.
  Error FindQuery(const Route& collection, std::optional<bool> archive, const Payload& query,
                  Target result);
  Error FindById(const Route& collection, const std::string& id, std::optional<bool> archive,
                 Target result);
  Error Save(const Route& collection, std::optional<bool> archive, const Payload& data,
             Target result);
  Error DelById(const Route& collection, const std::string& id, std::optional<bool> archive,
                Target result);
  Error UpdateById(const Route& collection, const std::string& id, std::optional<bool> archive,
                   const Payload& data, Target result);
  Error ReplaceById(const Route& collection, const std::string& id, std::optional<bool> archive,
                    const Payload& data, Target result);

  // One request to a route: GET/DELETE without a body, others with `data`.
  Error Call(std::string_view method, const Route& route, const Params& params, const Payload* data,
             Target result);
  // A query document sent as the "query" parameter (GET) or as the body (POST), answered with a
  // record that starts empty.
  template <class T>
  Result<T> Fetch(std::string_view method, const Route& route, const Payload& query) {
    T out{};
    if (auto err = queryRequest(method, route, {}, query, out); !err) return err;
    return out;
  }

  // The driver configuration: no token, only 200 accepted, the raw body returned.
  Result<std::string> DriverConfig(const std::string& driverId, const std::string& serviceId);

  // Token state, for tests.
  std::string token() const;
  int64_t expires() const;

 private:
  Error queryRequest(std::string_view method, const Route& route, Params params,
                     const Payload& query, Target result);
  std::string authorityOf(Service service) const;
  // A request with the headers, limit and TLS settings for `url`.
  net::http::Request newRequest(std::string_view method, const Url& url,
                                std::vector<std::pair<std::string, std::string>> headers,
                                std::chrono::milliseconds timeout) const;
  int64_t now() const;
  // One request: over the process's client when there is one, else on a connection of its own.
  Result<net::http::Response> send(const net::http::Request& request);
  // Renews the token when due, waiting for the renewal.
  void checkToken();
  // Runs `then` once the token is fresh: at once when it is, else after a renewal on the loop
  // (one at a time: callers meanwhile wait for the same one). A failed renewal is logged and
  // `then` runs with the token as it is.
  void withToken(std::function<void()> then);
  // The token exchange's request.
  net::http::Request tokenRequest() const;
  // True when the token must be renewed; called with mu_ held.
  bool tokenDue() const;
  // Takes the exchange's answer into the token state and the Authorization header; called with
  // mu_ held. Failures are logged, never returned.
  void takeToken(const Result<net::http::Response>& resp);
  void readTokenAnswer(const Result<net::http::Response>& resp);
  std::vector<std::pair<std::string, std::string>> headersFor(std::string_view method) const;

  const CoreSettings settings_;
  mutable std::mutex mu_;  // guards token_, expires_, headers_, renewing_ and tokenWaiters_
  bool renewing_ = false;
  std::vector<std::function<void()>> tokenWaiters_;
  std::mutex exchangeMu_;  // one blocking token exchange at a time (without a client of the loop)
  std::string token_;
  int64_t expires_ = 0;
  std::map<std::string, std::string> headers_;
};

// The text with surrounding white space removed.
std::string_view TrimSpace(std::string_view text);

}  // namespace platform_api
