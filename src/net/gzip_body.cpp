// The response compression middleware.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "net/gzip.h"
#include "net/server.h"

namespace net::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The four-iterator std::equal is false for different lengths; the casts matter because tolower is
// undefined for a negative char.
bool IEquals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The q value of one Accept-Encoding element's parameters ("q=0.5"); 1 when absent, 0 when
// malformed.
double QValue(std::string_view params) {
  // Takes one parameter a turn, so "level=1;q=0.5" passes over the first and returns 0.5; the
  // first q found decides.
  while (!params.empty()) {
    const auto semi = params.find(';');
    auto param = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      const std::string value(Trim(param.substr(2)));
      char* end = nullptr;
      const double q = std::strtod(value.c_str(), &end);
      // strtod must use up the whole value: "0.5x" stops at the x and counts as 0, which refuses
      // the coding.
      if (value.empty() || end != value.c_str() + value.size()) return 0;
      return q;
    }
  }
  return 1;
}

// `skipRoutes` is compared with the matched pattern, which Router::Dispatch sets only when it
// finds a handler, so for a 404 or 405 the path prefixes and `skip` are what can exempt a request.
bool Skipped(const GzipOptions& options, const ServerRequest& request) {
  for (const auto& route : options.skipRoutes) {
    if (!request.route.empty() && request.route == route) return true;
  }
  for (const auto& prefix : options.skipPathPrefixes) {
    if (request.path.starts_with(prefix)) return true;
  }
  return options.skip && options.skip(request);
}

// Extends an existing list: "Origin" becomes "Origin, Accept-Encoding", while "*" or a list that
// already names the header stays as it is.
void AddVary(Headers& headers) {
  const auto vary = headers.Get("Vary");
  if (!vary) return headers.Set("Vary", "Accept-Encoding");
  std::string_view rest = *vary;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = Trim(rest.substr(0, comma));
    if (item == "*" || IEquals(item, "Accept-Encoding")) return;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // The new value is built as its own string before Set removes the field that `vary` points into.
  headers.Set("Vary", std::string(*vary) + ", Accept-Encoding");
}

}  // namespace

// An explicit gzip entry outranks "*": "gzip;q=0, *" gives gzipQ 0 and anyQ 1, so the result is
// false. An empty header names neither and is refused too.
bool AcceptsGzip(std::string_view acceptEncoding) {
  std::optional<double> gzipQ, anyQ;
  while (!acceptEncoding.empty()) {
    const auto comma = acceptEncoding.find(',');
    const auto element = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const auto semi = element.find(';');
    const auto coding = Trim(element.substr(0, semi));
    const auto params =
        semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    if (IEquals(coding, "gzip") || IEquals(coding, "x-gzip")) {
      gzipQ = QValue(params);
    } else if (coding == "*") {
      anyQ = QValue(params);
    }
  }
  if (gzipQ) return *gzipQ > 0;
  return anyQ && *anyQ > 0;
}

// Compression happens when the answer is sent, not when the middleware runs: Wrap hooks into the
// reply, which a handler may use later. The lambda therefore copies `accepts` and `level` and does
// not touch the request.
Middleware Gzip(GzipOptions options) {
  auto shared = std::make_shared<const GzipOptions>(std::move(options));
  return [shared](ServerRequest& request, Reply reply, const Handler& next) {
    if (Skipped(*shared, request)) return next(request, std::move(reply));
    const bool accepts = AcceptsGzip(request.headers.Value("Accept-Encoding"));
    const int level = shared->level;
    next(request, reply.Wrap([accepts, level](ServerResponse& response) {
      // The answer differs by Accept-Encoding whether or not this one is compressed.
      AddVary(response.headers);
      if (!accepts || response.body.empty() || response.headers.Has("Content-Encoding")) return;
      auto packed = gzip::Compress(response.body, level);
      if (!packed.ok()) return;  // sent uncompressed rather than not at all
      response.body = std::move(*packed);
      response.headers.Set("Content-Encoding", "gzip");
    }));
  };
}

}  // namespace net::http
