#pragma once
// The operations routes, served on the push endpoint's server outside the "/zavo" group:
//   GET /healthz  200 "ok" while the process serves;
//   GET /readyz   200 {"ready":true}, or 503 {"ready":false,"notReady":[<parts>]};
//   GET /metrics  the metrics in the Prometheus text exposition format.

namespace net::http {
class RouteGroup;
}

namespace ops {

class Metrics;
class Readiness;

// Adds the three routes to `root` (the server's root group). `readiness` and `metrics` must
// outlive the server. Call before the server listens.
void MountRoutes(net::http::RouteGroup& root, Readiness& readiness, Metrics& metrics);

}  // namespace ops
