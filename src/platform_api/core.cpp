/*
 * Builds the platform's HTTP requests, sends them and turns the answers into errors or decoded
 * results. The resource operations turn a Route and an optional archive flag into a URL and end in
 * Do, which checks the token in gateway mode, copies the shared headers, sends, and judges the
 * status. DoAsync does the same through the client's loop but does not decode. The token check has
 * to come before the header copy, because the copy carries the Authorization value. mu_ is
 * released before a request is sent or a waiter runs.
 */
#include "platform_api/core.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <optional>

#include "base/log.h"
#include "net/async_client.h"
#include "net/client.h"
#include "net/url.h"

namespace platform_api {

namespace {

constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kRequestType = "Request-Type";
constexpr std::string_view kAuthorization = "Authorization";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kService = "service";

std::string_view boolText(bool b) { return b ? "true" : "false"; }

// An unset flag sends no parameter, while false is sent as archive=false, so the two stay
// distinct.
Params withArchive(std::optional<bool> archive) {
  Params params;
  if (archive) params.emplace_back("archive", boolText(*archive));
  return params;
}

}  // namespace

net::http::Request Core::newRequest(std::string_view method, const Url& url,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    std::chrono::milliseconds timeout) const {
  net::http::Request req;
  req.method = std::string(method);
  req.url = url.String();
  req.headers = std::move(headers);
  req.timeout = timeout;
  req.connectTimeout = std::min(req.connectTimeout, timeout);
  // The choice goes by the URL's authority, not by the mode. The settings object is shared and
  // const, so the server name is cleared in a copy made for this request.
  if (settings_.tls && url.authority != settings_.gatewayAuthority) {
    // A direct-mode service: its certificate names the service's own host.
    auto own = std::make_shared<net::tls::Settings>(*settings_.tls);
    own->serverName.clear();
    req.tls = std::move(own);
  } else {
    req.tls = settings_.tls;
  }
  return req;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For " ok\n" first is 1 and the last match is 2, giving a length of 2 - 1 + 1 = 2. The result
  // is a view into text and must not outlive it.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// ---- Route ---------------------------------------------------------------------------------

Route Route::Of(Service service, std::string_view tmpl,
                std::initializer_list<std::string_view> args) {
  Route r;
  r.service = service;
  auto arg = args.begin();
  // Each pass copies the fixed text up to the next mark, then one argument: "core/ext/%s/many"
  // with "rows" adds "core/ext/", "rows" and "/many". Only the template is searched, so a "%s"
  // inside an argument stays plain text; surplus arguments are ignored.
  while (!tmpl.empty()) {
    const auto mark = tmpl.find("%s");
    const std::string_view fixed = tmpl.substr(0, mark);
    r.path += fixed;
    r.rawPath += net::url::EscapePath(fixed);
    if (mark == std::string_view::npos) break;
    // A template with more placeholders than arguments gets empty segments.
    const std::string_view value = arg != args.end() ? *arg++ : std::string_view();
    r.path += value;
    r.rawPath += net::url::EscapeSegment(value);
    tmpl.remove_prefix(mark + 2);
  }
  return r;
}

// An empty segment still adds the slash. Both forms must grow together, because UrlOf hands them
// on as a pair.
Route Route::Child(std::string_view segment) const {
  Route r = *this;
  r.path.append("/").append(segment);
  r.rawPath.append("/").append(net::url::EscapeSegment(segment));
  return r;
}

// ---- Core ----------------------------------------------------------------------------------

Core::Core(CoreSettings settings) : settings_(std::move(settings)) {
  headers_.emplace(kContentType, kJson);
  if (settings_.requestTypeOnEveryRequest) headers_.emplace(kRequestType, kService);
}

// tokenDue and readTokenAnswer call this with mu_ held, so a clock from the settings must not call
// token() or expires(): the mutex is not recursive.
int64_t Core::now() const { return settings_.now ? settings_.now() : SystemNow(); }

std::string Core::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

int64_t Core::expires() const {
  std::lock_guard lock(mu_);
  return expires_;
}

std::string Core::authorityOf(Service service) const {
  if (settings_.viaGateway) return settings_.gatewayAuthority;
  return settings_.serviceAuthorities[static_cast<size_t>(service)];
}

Url Core::UrlOf(const Route& route, const Params& params) const {
  Url url;
  url.scheme = settings_.protocol;
  url.authority = authorityOf(route.service);
  url.path = route.path;
  url.rawPath = route.rawPath;
  url.rawQuery = net::url::EncodeQuery(params);
  return url;
}

Result<net::http::Response> Core::send(const net::http::Request& request) {
  if (settings_.http) return settings_.http->Wait(request);
  return net::http::Do(request);
}

// Goes to the gateway in either mode. It sets its one header itself, since headersFor would add
// the old Authorization value.
net::http::Request Core::tokenRequest() const {
  Url url;
  url.scheme = settings_.protocol;
  url.authority = settings_.gatewayAuthority;
  url.path = "core/auth/token";
  url.rawQuery = net::url::EncodeQuery({{"appkey", settings_.ak}, {"appsecret", settings_.sk}});
  return newRequest("GET", url, {{std::string(kContentType), std::string(kJson)}},
                    settings_.tokenTimeout);
}

void Core::checkToken() {
  if (settings_.http) {
    // The renewal runs on the loop; this thread only waits for it.
    std::promise<void> renewed;
    withToken([&renewed] { renewed.set_value(); });
    renewed.get_future().wait();
    return;
  }
  // Held across the whole exchange: after a successful one, the next caller in line finds the
  // token fresh in the check below and sends nothing. mu_ is not held during the request, so
  // token() and headersFor do not wait for the network.
  std::lock_guard exchange(exchangeMu_);
  {
    std::lock_guard lock(mu_);
    if (!tokenDue()) return;
  }
  auto resp = net::http::Do(tokenRequest());
  std::lock_guard lock(mu_);
  takeToken(resp);
}

// With expires_ at 1000 the token is still fresh at 995 and due from 996. The initial 0 makes the
// first check renew.
bool Core::tokenDue() const {
  // Renew once fewer than 5 seconds of the stored lifetime remain.
  return now() > expires_ - 5;
}

// If A finds the token due, it queues itself, sets renewing_ and sends the exchange; B and C
// arriving meanwhile only queue. The answer clears the flag and runs A, B and C in that order. The
// callback holds a plain this, so the core must still exist when it fires.
void Core::withToken(std::function<void()> then) {
  {
    std::lock_guard lock(mu_);
    // When the token is fresh, `then` runs below, unlocked: it may start a request.
    if (tokenDue()) {
      tokenWaiters_.push_back(std::move(then));
      if (renewing_) return;
      renewing_ = true;
      // A moved-from std::function has no guaranteed state, so it is emptied explicitly; the test
      // after the lock relies on that.
      then = nullptr;
    }
  }
  if (then) return then();
  settings_.http->Do(tokenRequest(), [this](const Result<net::http::Response>& resp) {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      takeToken(resp);
      renewing_ = false;
      waiters.swap(tokenWaiters_);
    }
    // Runs after mu_ is released, because a waiter queued by DoAsync calls headersFor, which locks
    // mu_ again.
    for (auto& w : waiters) w();
  });
}

void Core::takeToken(const Result<net::http::Response>& resp) {
  // A failure leaves token_ and expires_ as they were, so the old header value is written again
  // and the next check tries another exchange.
  readTokenAnswer(resp);
  // Sent with every later request, also empty after a failed first exchange.
  headers_.insert_or_assign(std::string(kAuthorization), token_);
}

void Core::readTokenAnswer(const Result<net::http::Response>& resp) {
  auto& log = base::StdLogger();
  if (!resp) {
    log.Error(fmt::format("token查询错误:{}", resp.error().text()));
    return;
  }
  const long status = resp->status;
  const bool json = net::http::IsJsonContentType(resp->contentType);
  // A 200 is decoded whatever its content type. Another 2xx with valid JSON, such as 201, is
  // decoded too, but its token is not taken and it ends in the warning below.
  if (status == 200 || (status >= 200 && status < 300 && status != 204 && json)) {
    AuthToken answer;
    if (auto err = json::Decode(resp->body, answer, json::Mode::kStrict); !err) {
      log.Error(fmt::format("token查询错误:{}", err.text()));
      return;
    }
    if (status == 200) {
      // For example, an Expires of 72,000,000,000,000 divides to 7200: at clock 1000 expires_
      // becomes 8200, and tokenDue turns true at 8196.
      token_ = answer.Token;
      // The platform's value is scaled by 10^10; integer division truncates toward zero.
      expires_ = now() + answer.Expires / 10'000'000'000LL;
      return;
    }
  }
  log.Warn(fmt::format("token查询错误,状态:{},信息:{}", status, TrimSpace(resp->body)));
}

std::vector<std::pair<std::string, std::string>> Core::headersFor(std::string_view method) const {
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::lock_guard lock(mu_);
    out.assign(headers_.begin(), headers_.end());
  }
  if (!settings_.requestTypeOnEveryRequest && method == "POST") {
    out.emplace_back(kRequestType, kService);
  }
  return out;
}

namespace {

// The status judgement of every verb: 200 to 204 succeed, anything else fails with the answer's
// trimmed body; a gateway's 502, 503 and 504 say the service never saw the request.
Error judge(const net::http::Response& resp) {
  const long status = resp.status;
  if (status >= 200 && status <= 204) return {};
  const bool unseen = status == 502 || status == 503 || status == 504;
  return base::Fail(std::string(TrimSpace(resp.body)),
                    unseen ? base::ErrorKind::kNotDelivered : base::ErrorKind::kOther);
}

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): a Target is a view, passed by value
Error Core::Do(std::string_view method, const Url& url, const Payload* data, Target result) {
  // A payload that carries an error stops here, before a token exchange or a request is spent on
  // it.
  if (data && data->error().failed()) return data->error();
  if (settings_.viaGateway) checkToken();
  auto req = newRequest(method, url, headersFor(method), settings_.requestTimeout);
  if (data && !data->empty()) req.body = data->body();
  auto resp = send(req);
  if (!resp) return resp.error();
  const long status = resp->status;
  // Decoding covers more statuses than judge accepts: a 206 with valid JSON fills result and is
  // still reported as a failure. A blank body skips decoding and leaves result untouched.
  if (status >= 200 && status < 300 && status != 204 &&
      net::http::IsJsonContentType(resp->contentType) && !TrimSpace(resp->body).empty()) {
    if (auto err = result.decode(resp->body); !err) return err;
  }
  return judge(*resp);
}

void Core::DoAsync(std::string_view method, const Url& url, const Payload* data,
                   std::function<void(Error)> done) {
  if (!settings_.http) {
    std::map<std::string, json::Value> ignored;
    return done(Do(method, url, data, ignored));
  }
  if (data && data->error().failed()) return done(data->error());
  // Method and URL are captured by value, as the caller's may be gone when a renewal ends. The
  // headers are read inside the lambda so that they carry the renewed token. body and done are
  // moved out, so it may run only once.
  auto go = [this, method = std::string(method), url,
             body = data && !data->empty() ? std::optional(data->body()) : std::nullopt,
             done = std::move(done)]() mutable {
    auto req = newRequest(method, url, headersFor(method), settings_.requestTimeout);
    req.body = std::move(body);
    settings_.http->Do(std::move(req), [done = std::move(done)](Result<net::http::Response> resp) {
      done(resp ? judge(*resp) : resp.error());
    });
  };
  if (!settings_.viaGateway) return go();
  withToken(std::move(go));
}

Error Core::Call(std::string_view method, const Route& route, const Params& params,
                 const Payload* data, Target result) {
  return Do(method, UrlOf(route, params), data, std::move(result));
}

Error Core::queryRequest(std::string_view method, const Route& route, Params params,
                         const Payload& query, Target result) {
  // For a GET, Call gets no payload, so Do could not see this error; it has to be checked here.
  if (query.error().failed()) return query.error();
  if (method == "GET") {
    params.emplace_back("query", query.jsonText());
    return Call(method, route, params, nullptr, std::move(result));
  }
  return Call(method, route, params, &query, std::move(result));
}

Error Core::FindQuery(const Route& collection, std::optional<bool> archive, const Payload& query,
                      Target result) {
  return queryRequest("GET", collection, withArchive(archive), query, std::move(result));
}

// An id of 42 on core/node gives core/node/42; the flag travels in the URL, as it does for the
// write operations below.
Error Core::FindById(const Route& collection, const std::string& id, std::optional<bool> archive,
                     Target result) {
  return Call("GET", collection.Child(id), withArchive(archive), nullptr, std::move(result));
}

Error Core::Save(const Route& collection, std::optional<bool> archive, const Payload& data,
                 Target result) {
  return Call("POST", collection, withArchive(archive), &data, std::move(result));
}

Error Core::DelById(const Route& collection, const std::string& id, std::optional<bool> archive,
                    Target result) {
  return Call("DELETE", collection.Child(id), withArchive(archive), nullptr, std::move(result));
}

Error Core::UpdateById(const Route& collection, const std::string& id, std::optional<bool> archive,
                       const Payload& data, Target result) {
  return Call("PATCH", collection.Child(id), withArchive(archive), &data, std::move(result));
}

Error Core::ReplaceById(const Route& collection, const std::string& id, std::optional<bool> archive,
                        const Payload& data, Target result) {
  return Call("PUT", collection.Child(id), withArchive(archive), &data, std::move(result));
}

Result<std::string> Core::DriverConfig(const std::string& driverId, const std::string& serviceId) {
  const auto url =
      UrlOf(Route::Of(Service::kDriver, "driver/driver/%s/%s/config", {driverId, serviceId}));
  // Built by hand because headersFor would add the Authorization header once an exchange has
  // stored one.
  std::vector<std::pair<std::string, std::string>> headers{
      {std::string(kContentType), std::string(kJson)}};
  if (settings_.requestTypeOnEveryRequest) headers.emplace_back(kRequestType, kService);
  auto resp = send(newRequest("GET", url, std::move(headers), settings_.requestTimeout));
  if (!resp) return resp.error();
  // Stricter than judge: even a 204 is an error here, since the body is what the caller gets.
  if (resp->status != 200) {
    return base::Fail(fmt::format("请求状态:{},响应:{}", resp->status, TrimSpace(resp->body)));
  }
  return std::move(resp->body);
}

}  // namespace platform_api
