#pragma once
// Outgoing HTTP/1.1: no redirects followed; proxy settings from the environment
// (net/proxy.h). An "Accept: */*" and a Host field are added unless the caller sets them.
// Safe to call from any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/tls.h"

namespace net::http {

struct Request {
  std::string method = "GET";
  std::string url;  // fully rendered: scheme, authority, escaped path, optional ?query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; none sends no body
  // Limit for the name lookup, the connection, a proxy's tunnel and the TLS handshake; 0: 300 s.
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds timeout{0};  // limit for the whole request; 0 means none
  // TLS settings for an "https" URL; with `tls->enabled` only https is allowed (an "http" URL
  // fails and is never sent). The server's certificate must hold `tls->serverName` when set,
  // else the URL's host (the connection still goes to the URL's host; the name is sent as SNI and
  // in the Host field). Null: the system trust store and full verification against the URL's
  // host. The OpenSSL context of a set of settings is made once, on its first https request.
  std::shared_ptr<const tls::Settings> tls{};
};

struct Response {
  long status = 0;
  std::string contentType;  // the Content-Type header, empty when absent
  std::string body;
};

// Performs one request on the calling thread, on a connection of its own that is closed afterwards
// (code on the event loop uses net::http::AsyncClient, whose connections are pooled); the answer
// body is read whole (at most 64 MiB, else "response body too large"). A transport failure
// (refused, unresolved, reset, time-out) is an error whose text names the method and the URL
// without its query string (queries may carry secrets) followed by the cause, e.g.
// `Get "http://127.0.0.1:1/x": Couldn't connect to server (127.0.0.1:1: Connection refused)`,
// `... Timeout was reached: the request took over 300 ms`. A TLS failure names its cause:
// `Get "https://...": certificate verification failed: expired (certificate has expired)`, or
// "... name mismatch (...)", "TLS handshake failed: ...". A failure that surely did not reach the
// server's handler (refused, not resolved, connect time-out, TLS handshake or proxy tunnel
// failure, the connection lost while the request was written) has ErrorKind::kNotDelivered.
base::Result<Response> Do(const Request& request);

// True when a Content-Type names JSON ("application/json", "application/json; charset=utf-8",
// "application/problem+json").
bool IsJsonContentType(std::string_view contentType);

}  // namespace net::http
