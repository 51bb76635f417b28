/*
 * Talks JSON over HTTP to the alarm platform: it registers and cancels push callbacks, reads the
 * device and channel lists, and polls channel states code by code. The blocking calls build a
 * request with newRequest and run it through send; sendRegistration judges registrations and
 * cancellations, getList judges lists. GetChnInfo instead starts a ChnInfoRound, whose step and
 * answered alternate on the asynchronous client and which holds the state kept between requests. A
 * base::Error tests true when nothing went wrong, so `!err` is the failure branch.
 */
#include "bridge/zavo_client.h"

#include <prometheus/counter.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "net/async_client.h"
#include "net/client.h"
#include "net/url.h"
#include "platform_api/core.h"

namespace bridge::logic {

namespace {

namespace http = net::http;
namespace json = base::json;

constexpr std::string_view kPlatformName = "zolt";

// Gives GET, POST and DELETE the same headers and time limits. The body stays unset here;
// registerPut fills it in afterwards.
http::Request newRequest(std::string method, std::string url, const Limits& limits) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"User-Agent", "driver-zavo-alarm"}};
  req.connectTimeout = limits.connect;
  req.timeout = limits.request;
  return req;
}

// A new random (version 4) UUID in its canonical lower-case text form.
std::string newClientId() {
  // A generator per call needs no lock when several threads register at once.
  boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// Sends a registration or cancellation and judges its answer: 200 succeeds, anything else fails
// with the answer text.
// Counts a request that got no answer or one other than 200.
void countFailure(const base::Result<http::Response>& resp, const Limits& limits) {
  // resp is tested first because a result holding an error has no status to read. A 200 whose body
  // later fails to decode is not counted.
  if (limits.failures != nullptr && (!resp || resp->status != 200)) limits.failures->Increment();
}

// One blocking request, through the process's client when there is one.
base::Result<http::Response> send(const http::Request& req, const Limits& limits) {
  return limits.http ? limits.http->Wait(req) : http::Do(req);
}

// A JSON body that does not parse or is not an object fails the call even with status 200. A 200
// with another content type succeeds and is logged as an empty object. A 201 fails, with its
// trimmed body as the error text.
base::Error sendRegistration(const http::Request& req, const Limits& limits) {
  auto resp = send(req, limits);
  countFailure(resp, limits);
  if (!resp) return resp.error();

  // A success answer in JSON is read as a free-form object; an undecodable one fails the request.
  json::Value answer = boost::json::object();
  const long status = resp->status;
  if (status >= 200 && status <= 299 && status != 204 &&
      http::IsJsonContentType(resp->contentType)) {
    auto parsed = json::Parse(resp->body);
    if (!parsed) return parsed.error();
    if (!parsed->is_object()) return base::Fail("json: cannot decode a non-object into a map");
    answer = std::move(*parsed);
  }

  std::string text;
  const base::Error encodeErr = json::AppendValue(text, answer);
  if (status == 200) {
    if (!encodeErr) {
      base::Errorln({}, encodeErr.text());
    } else {
      base::Infoln({}, text);
    }
    return {};
  }
  base::Errorln({}, status);
  base::Infoln({}, !encodeErr ? std::string("{}") : text);
  return base::Fail(std::string(platform_api::TrimSpace(resp->body)));
}

// Sends one GET of a list and decodes a 200 answer leniently.
template <class T>
base::Result<T> getList(const std::string& host, int64_t port, std::string_view path,
                        std::string_view preface, const Limits& limits) {
  auto resp = send(newRequest("GET", BuildURL(host, port, path), limits), limits);
  countFailure(resp, limits);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    base::Errorln({}, resp->status);
    return base::Fail(std::to_string(resp->status));
  }
  if (!preface.empty()) base::Infoln({}, preface);
  base::Infoln({}, resp->body);
  T record;
  // The content type is not checked here, unlike for registrations. After a decoding error the
  // caller still gets a value, so an empty list can also mean an unreadable body.
  if (auto err = model::DecodeLenient(resp->body, record); !err) base::Errorln({}, err.text());
  return record;
}

}  // namespace

bool PushKindPaths(std::string_view sendType, std::string* callbackPath,
                   std::string* registrationPath) {
  struct Kind {
    std::string_view sendType, callback, registration;
  };
  static constexpr Kind kKinds[] = {
      {"alarm", "/zavo/alarm", "/register/alarmput"},
      {"status", "/zavo/status", "/register/statusput"},
      {"heatbeat", "/zavo/heartbeat", "/register/statusput/heartbeat"},
  };
  for (const auto& k : kKinds) {
    // The match is exact and case-sensitive: "Alarm" gives false, and both output strings then
    // keep their old contents.
    if (k.sendType == sendType) {
      *callbackPath = k.callback;
      *registrationPath = k.registration;
      return true;
    }
  }
  return false;
}

std::string BuildURL(std::string_view host, int64_t port, std::string_view path) {
  return "http://" + net::url::Authority(host, port) + net::url::EscapePath(path);
}

std::string RegistrationBody(std::string_view clientId, std::string_view callbackURL) {
  std::string body = "{\"clientid\":";
  json::AppendQuoted(body, clientId);
  body += ",\"platformname\":";
  json::AppendQuoted(body, kPlatformName);
  body += ",\"url\":";
  json::AppendQuoted(body, callbackURL);
  body += '}';
  return body;
}

base::Error RegPut(const std::string& iotHost, int64_t iotPort, const std::string& zavoHost,
                   int64_t zavoPort, const Limits& limits) {
  // Each call makes a new client id, so registering twice sends two different ids.
  return registerPut("alarm", newClientId(), iotHost, iotPort, zavoHost, zavoPort, limits);
}

base::Error registerPut(std::string_view sendType, std::string_view clientId,
                        const std::string& iotHost, int64_t iotPort, const std::string& zavoHost,
                        int64_t zavoPort, const Limits& limits) {
  std::string callbackPath, registrationPath;
  // An unknown kind ends here before a request is made, so the failure counter does not move.
  if (!PushKindPaths(sendType, &callbackPath, &registrationPath)) {
    return base::Fail("unknown push kind " + std::string(sendType));
  }
  auto req = newRequest("POST", BuildURL(zavoHost, zavoPort, registrationPath), limits);
  req.body = RegistrationBody(clientId, BuildURL(iotHost, iotPort, callbackPath));
  return sendRegistration(req, limits);
}

base::Error CancelRegisterPut(const std::string& zavoHost, int64_t zavoPort, const Limits& limits) {
  return sendRegistration(
      newRequest("DELETE", BuildURL(zavoHost, zavoPort, "/clear/all/register"), limits), limits);
}

base::Result<model::GetAllDevice> GetAllDevice(const std::string& zavoHost, int64_t zavoPort,
                                               const Limits& limits) {
  return getList<model::GetAllDevice>(zavoHost, zavoPort, "/device/list", "", limits);
}

base::Result<model::GetAllChn> GetAllChn(const std::string& zavoHost, int64_t zavoPort,
                                         const Limits& limits) {
  return getList<model::GetAllChn>(zavoHost, zavoPort, "/channel/list", "查询所有设备", limits);
}

namespace {

// One channel-state round: a chain of requests, each started when the previous one has ended.
struct ChnInfoRound : std::enable_shared_from_this<ChnInfoRound> {
  http::AsyncClient& http;
  std::string host;
  int64_t port = 0;
  std::vector<std::string> codes;
  Limits limits;
  std::function<bool()> proceed;
  std::function<void(model::GetChnInfoById)> onRecord;
  std::function<void(std::vector<base::Error>)> onEnd;
  size_t next = 0;
  std::vector<base::Error> errors;

  ChnInfoRound(http::AsyncClient& h) : http(h) {}

  void step() {
    // The end of the list is tested before proceed is asked, so proceed is not called after the
    // last code. An unset proceed means go on. With no codes at all, onEnd runs at once, inside
    // GetChnInfo and on its caller's thread.
    if (next == codes.size() || (proceed && !proceed())) return onEnd(std::move(errors));
    // The code is one path segment: a slash in it must not add a segment.
    const std::string url = "http://" + net::url::Authority(host, port) + "/channel/uniquecode/" +
                            net::url::EscapeSegment(codes[next]);
    http.Do(newRequest("GET", url, limits),
            [self = shared_from_this()](base::Result<http::Response> resp) {
              self->answered(std::move(resp));
            });
  }

  void answered(base::Result<http::Response> resp) {
    // Advancing next is what moves the chain on, since step reads codes[next]. The reference stays
    // valid because codes is not changed during a round.
    const std::string& code = codes[next++];
    countFailure(resp, limits);
    long status = 0;
    if (!resp) {
      base::Errorln({}, resp.error().text());
      errors.push_back(resp.error());
    } else {
      status = resp->status;
    }
    // A transport error leaves status at 0 and so takes the else branch, which logs 0 and an empty
    // record without calling onRecord. Another status than 200 adds nothing to errors.
    if (status == 200) {
      base::Infoln({}, "查询通道信息:", code);
      base::Infoln({}, resp->body);
      model::GetChnInfoById record;
      if (auto err = model::DecodeLenient(resp->body, record); !err) {
        base::Errorln({}, err.text());
        errors.push_back(std::move(err));
      }
      onRecord(std::move(record));
    } else {
      base::Errorln({}, status);
      auto empty = json::Encode(model::GetChnInfoById{});
      base::Infoln({}, empty ? *empty : std::string());
    }
    step();
  }
};

}  // namespace

void GetChnInfo(http::AsyncClient& client, const std::string& zavoHost, int64_t zavoPort,
                std::vector<std::string> codes, const Limits& limits, std::function<bool()> proceed,
                std::function<void(model::GetChnInfoById)> onRecord,
                std::function<void(std::vector<base::Error>)> onEnd) {
  // The round must be created as a shared pointer, because step calls shared_from_this.
  auto round = std::make_shared<ChnInfoRound>(client);
  round->host = zavoHost;
  round->port = zavoPort;
  round->codes = std::move(codes);
  // The limits are copied, but the failure counter they point to must outlive the round. Requests
  // go through client, whatever limits.http holds.
  round->limits = limits;
  round->proceed = std::move(proceed);
  round->onRecord = std::move(onRecord);
  round->onEnd = std::move(onEnd);
  round->step();
}

}  // namespace bridge::logic
