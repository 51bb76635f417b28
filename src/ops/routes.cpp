/*
 * Answers liveness with a fixed text, and readiness and metrics by evaluating the referenced
 * objects anew on each request. The handlers keep references, not copies.
 */
#include "ops/routes.h"

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "net/server.h"
#include "ops/metrics.h"
#include "ops/readiness.h"

namespace ops {

namespace {

struct NotReady {
  bool ready = false;
  std::vector<std::string> notReady;

  JSON_RECORD(NotReady, kLowerFirst, ready, notReady)
};

}  // namespace

void MountRoutes(net::http::RouteGroup& root, Readiness& readiness, Metrics& metrics) {
  using net::http::Reply;
  using net::http::ServerRequest;
  using net::http::ServerResponse;
  root.GET("/healthz",
           [](ServerRequest&, const Reply& reply) { reply(ServerResponse::Text(200, "ok\n")); });
  root.GET("/readyz", [&readiness](ServerRequest&, const Reply& reply) {
    // This evaluation can also log a change of readiness, just as the watch does.
    NotReady answer;
    answer.notReady = readiness.Check();
    if (answer.notReady.empty()) {
      reply(ServerResponse::Json(200, "{\"ready\":true}\n"));
      return;
    }
    // If encoding fails, the reply loses the list of parts but keeps status 503 and "ready":false.
    auto body = base::json::Encode(answer);
    reply(ServerResponse::Json(503, (body ? *body : std::string("{\"ready\":false}")) + "\n"));
  });
  root.GET("/metrics", [&metrics](ServerRequest&, const Reply& reply) {
    reply(ServerResponse::Bytes(200, kMetricsContentType, metrics.Render()));
  });
}

}  // namespace ops
