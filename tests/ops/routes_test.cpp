/*
 * Checks how Readiness turns named probes into a list of parts not ready, when it logs a change,
 * and what the mounted HTTP routes answer. The flags in Probes drive most tests: the test sets
 * them, Check, the watch or a request leads to the installed lambdas reading them, and the outcome
 * is seen as a returned list, a log message or a response body. Log captures are created before
 * the Readiness they observe, and the route tests send real requests over loopback.
 */
#include "ops/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/log.h"
#include "net/client.h"
#include "net/server.h"
#include "ops/metrics.h"
#include "ops/readiness.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace ops {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Three parts whose probes follow the flags of the test.
struct Probes {
  // Atomic because the watch and the server can run the probes on another thread while the test
  // writes the flags. The installed lambdas hold `this`, so a Probes object must outlive any check
  // made by the Readiness it was installed in.
  std::atomic<bool> broker{false}, control{false}, start{false};

  void Install(Readiness& r) {
    r.SetProbe(kBrokerPart, [this] { return broker.load(); });
    r.SetProbe(kControlChannelPart, [this] { return control.load(); });
    r.SetProbe(kDriverStartPart, [this] { return start.load(); });
    r.SetProbe(kJournalPart, [] { return true; });
  }
  void Set(bool b, bool c, bool s) {
    broker = b;
    control = c;
    start = s;
  }
};

TEST(ReadinessTest, NamesThePartsNotReadyInOrderAndAPartWithoutProbeIsNotReady) {
  testsupport::LogCapture log;
  Readiness r;
  EXPECT_EQ(r.Check(), (Names{"broker", "controlChannel", "driverStart", "journal"}));
  r.SetProbe(kDriverStartPart, [] { return true; });
  r.SetProbe(kJournalPart, [] { return true; });
  r.SetProbe("unknown", [] { return false; });  // ignored
  EXPECT_EQ(r.Check(), (Names{"broker", "controlChannel"}));
  // Not ready from the start is no change: nothing logged.
  EXPECT_EQ(log.Count("warning", "服务未就绪"), 0u);
}

TEST(ReadinessTest, TwoPartsSharingANameBothGetTheProbe) {
  testsupport::LogCapture log;
  // One SetProbe call has to reach both entries: if it stopped at the first match, the second
  // "broker" would still be listed as not ready.
  Readiness r({"broker", "broker", "journal"}, base::StdLogger());
  r.SetProbe("broker", [] { return true; });
  EXPECT_EQ(r.Check(), Names{"journal"});
}

TEST(ReadinessTest, EachChangeIsLoggedOnceWhenFirstSeen) {
  testsupport::LogCapture log;
  Readiness r;
  Probes p;
  p.Install(r);
  // All three flags are still false, so this check finds the state not ready, as it began, and
  // logs nothing. Later lines follow flips of the overall state: ready, broker down, ready again,
  // which makes two info messages and one warning. Losing a second part while already down is not
  // a flip.
  r.Check();
  p.Set(true, true, true);
  EXPECT_TRUE(r.Check().empty());
  EXPECT_TRUE(r.Check().empty());
  p.broker = false;
  EXPECT_EQ(r.Check(), Names{"broker"});
  p.control = false;  // still down: no new line
  EXPECT_EQ(r.Check(), (Names{"broker", "controlChannel"}));
  p.Set(true, true, true);
  r.Check();
  r.Check();

  EXPECT_EQ(log.Messages("info"), (Names{"服务已就绪", "服务已就绪"}));
  EXPECT_EQ(log.Messages("warning"), Names{"服务未就绪: broker"});
}

TEST(ReadinessTest, TheWatchLogsAChangeWithoutAnyCheck) {
  testsupport::LogCapture log;
  Probes p;
  // Declared outside the inner block so that the loop is still there when the Readiness destructor
  // ends its watch.
  base::EventLoop loop(1);
  loop.Start();
  {
    Readiness r;
    p.Install(r);
    r.StartWatch(loop.context(), 10ms);
    // The flags are stored one after another, so a watch tick may land between the stores. It then
    // still finds some part down, which is no change from the start, and the count of one message
    // holds.
    p.Set(true, true, true);
    testsupport::Eventually([&] { return log.Count("info", "服务已就绪") > 0; }, 5s, 10ms);
  }  // the destructor ends the watch
  EXPECT_EQ(log.CountExact("info", "服务已就绪"), 1u);
}

// The routes on a real server on loopback.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probes_.Install(readiness_);
    MountRoutes(server_.Root(), readiness_, metrics_);
    server_.Group("/zavo").GET("/x", [](net::http::ServerRequest&, net::http::Reply reply) {
      reply(net::http::ServerResponse::Text(200, "x"));
    });
    // Port 0 lets the system pick a free port; get() asks the server for the real one.
    ASSERT_FALSE(server_.Listen("127.0.0.1", 0).failed());
  }

  net::http::Response get(const std::string& path, const std::string& method = "GET") {
    net::http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
    req.connectTimeout = 5s;
    req.timeout = 10s;
    // A failed request is recorded as a test failure, and an empty Response is returned so that
    // the caller's own checks can run without reading a missing value.
    auto resp = net::http::Do(req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().text());
    return resp ? *resp : net::http::Response{};
  }

  testsupport::LogCapture log_;
  Probes probes_;
  Readiness readiness_;
  Metrics metrics_;
  // Declared last and so destroyed first, while the readiness, metrics and probes behind its
  // routes still exist.
  net::http::Server server_;
};

TEST_F(RoutesTest, HealthAnswersOkWhateverTheReadiness) {
  const auto resp = get("/healthz");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok\n");
  EXPECT_EQ(get("/healthz", "POST").status, 405);
}

TEST_F(RoutesTest, ReadinessAnswers503NamingThePartsThen200) {
  // Only the middle flag is up and the journal probe always reports true, which leaves broker and
  // driverStart to be named, in the order of the parts.
  probes_.Set(false, true, false);
  auto resp = get("/readyz");
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.contentType, net::http::kJsonContentType);
  EXPECT_EQ(resp.body, "{\"ready\":false,\"notReady\":[\"broker\",\"driverStart\"]}\n");

  probes_.Set(true, true, true);
  resp = get("/readyz");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"ready\":true}\n");
}

TEST_F(RoutesTest, MetricsAnswerTheTextExposition) {
  metrics_.statusPushes.Increment();
  const auto resp = get("/metrics");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.contentType, kMetricsContentType);
  EXPECT_NE(resp.body.find("zavo_pushes_received_total{kind=\"status\"} 1\n"), std::string::npos);
  // The "/zavo" group is served as before.
  EXPECT_EQ(get("/zavo/x").body, "x");
}

}  // namespace
}  // namespace ops
