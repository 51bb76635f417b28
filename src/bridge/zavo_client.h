#pragma once
// Client of the alarm platform's HTTP API: push registrations, device and channel lists, channel
// states. Stateless plain functions, safe to call from several threads at once; each request goes
// through the process's HTTP client when the limits name one (kept-alive connections on the event
// loop; the caller must then not be a loop thread), else on a fresh connection, and blocks the
// caller until it is answered or fails.
//
// Limits: connecting is limited to 30 s and a whole request to 60 s, so an alarm platform that
// accepts a connection but never answers ends the request with a transport error instead of
// holding the caller. Tests pass smaller limits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/model.h"

namespace net::http {
class AsyncClient;
}
namespace prometheus {
class Counter;
}

namespace bridge::logic {

// What every request to the alarm platform is made with.
struct Limits {
  std::chrono::milliseconds connect{30'000};  // connecting to the alarm platform
  std::chrono::milliseconds request{60'000};  // the whole request, connecting included
  // Counts the requests that got no answer or one other than 200 (not owned); null: not counted.
  prometheus::Counter* failures = nullptr;
  // The process's HTTP client (not owned); null: a fresh connection per blocking request.
  net::http::AsyncClient* http = nullptr;
};

// The callback path on this driver and the registration path on the alarm platform of a push
// kind ("alarm", "status" or "heatbeat"); false for any other kind.
bool PushKindPaths(std::string_view sendType, std::string* callbackPath,
                   std::string* registrationPath);

// "http://host:port" + the escaped path; an IPv6 host is written in brackets.
std::string BuildURL(std::string_view host, int64_t port, std::string_view path);

// The registration body: {"clientid":…,"platformname":"zolt","url":…}, compact, keys in name order.
std::string RegistrationBody(std::string_view clientId, std::string_view callbackURL);

// Registers this driver (iotHost:iotPort) for alarm pushes with a new random v4 UUID as client id.
base::Error RegPut(const std::string& iotHost, int64_t iotPort, const std::string& zavoHost,
                   int64_t zavoPort, const Limits& limits = {});

// One registration of kind `sendType` ("alarm", "status", "heatbeat"). Status 200 succeeds (the
// answer object is logged); any other status fails with the answer body, trimmed, as the text.
base::Error registerPut(std::string_view sendType, std::string_view clientId,
                        const std::string& iotHost, int64_t iotPort, const std::string& zavoHost,
                        int64_t zavoPort, const Limits& limits = {});

// Asks the alarm platform to drop every push registration ("DELETE /clear/all/register").
base::Error CancelRegisterPut(const std::string& zavoHost, int64_t zavoPort,
                              const Limits& limits = {});

// "GET /device/list". Non-200 fails with the status code as text; an undecodable 200 answer is
// only logged and gives the record as far as it was decoded.
base::Result<model::GetAllDevice> GetAllDevice(const std::string& zavoHost, int64_t zavoPort,
                                               const Limits& limits = {});

// "GET /channel/list", as GetAllDevice.
base::Result<model::GetAllChn> GetAllChn(const std::string& zavoHost, int64_t zavoPort,
                                         const Limits& limits = {});

// "GET /channel/uniquecode/<code>" for each code, one after another, through `http` (on the
// event loop); a code is one escaped path segment (a slash becomes %2F). Each record answered with
// 200 goes to `onRecord` as it arrives (a record whose body failed to decode is passed as far as
// it was decoded); codes answered with another status are logged and left out. Every transport or
// decoding error is logged and collected. Before each request `proceed` is asked; false ends the
// round. `onEnd` receives the collected errors, in order, once the round has ended. The callbacks
// run on loop threads; `http` must outlive the round.
void GetChnInfo(net::http::AsyncClient& http, const std::string& zavoHost, int64_t zavoPort,
                std::vector<std::string> codes, const Limits& limits, std::function<bool()> proceed,
                std::function<void(model::GetChnInfoById)> onRecord,
                std::function<void(std::vector<base::Error>)> onEnd);

}  // namespace bridge::logic
