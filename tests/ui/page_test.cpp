// The commissioning page's routes and answers: the page and its files, the status, the mapping in
// full and as changes since a version, and the setting that turns the page off.
#include "ui/page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "net/server.h"

namespace {

using bridge::Observer;

// Channels "c1" and "c2" both sit on device "d1", so one host name covers two mapping rows. Two
// calls differ in the platform host alone, and each call returns its own object.
std::shared_ptr<const bridge::Registry> twoChannels(const std::string& zavoHost) {
  auto reg = std::make_shared<bridge::Registry>();
  reg->platform.ZavoHost = zavoHost;
  reg->platform.ZavoPort = 9090;
  reg->interval = 0;
  reg->devUniqueMap["d1"].Devname = "host-01";
  for (int i = 1; i <= 2; ++i) {
    auto& c = reg->chnUniqueMap["c" + std::to_string(i)];
    c.Devuniquecode = "d1";
    c.Chnname = "chn-" + std::to_string(i);
    c.Chnno = i;
  }
  return reg;
}

// The clock, the store of what was seen, the registry and the page, wired as a program would wire
// them. The lambdas capture `this`, so a Fixture has to stay where it was built. `now` and `seen`
// are declared before `page`, so they outlive it when the members are destroyed in reverse order.
struct Fixture {
  int64_t now = 1'000;
  ui::Seen seen{[this] {
    ui::Seen::Options o;
    o.nowMs = [this] { return now; };
    return o;
  }()};
  std::shared_ptr<const bridge::Registry> reg = twoChannels("127.0.0.1");
  std::unique_ptr<ui::Page> page;
  Fixture() {
    ui::Sources s;
    // Read through the member at call time, so a test swaps the registry by assigning `reg`; the
    // page is not rebuilt.
    s.registry = [this] { return reg; };
    s.alarmPushes = [] { return 3; };
    s.pointsWritten = [] { return 7; };
    page = std::make_unique<ui::Page>(seen, std::move(s));
  }
};

// A text that is not a JSON object yields an empty object, so a later at() throws and fails the
// test instead of reading a wrong value.
boost::json::object parse(const std::string& text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() && v->is_object() ? v->as_object() : boost::json::object{};
}

TEST(PageTest, MappingAnswersOnlyChangedRowsWhileTheRegistryStaysTheSame) {
  Fixture f;
  // No generation and no version in the query: the page has nothing to compare with and answers in
  // full.
  auto full = parse(f.page->MappingJson(""));
  EXPECT_TRUE(full.at("full").as_bool());
  EXPECT_EQ(full.at("rows").as_array().size(), 2u);
  // Both channels share "host-01", for which no asset has been reported, so the count is per row:
  // 2, not 1.
  EXPECT_EQ(full.at("counts").at("hostNoAsset").as_int64(), 2);
  EXPECT_TRUE(full.contains("missingHosts"));
  const int64_t generation = full.at("generation").as_int64();
  const int64_t version = full.at("version").as_int64();
  // What a polling browser would send back: the generation and version of the answer it already
  // holds. The test reuses this one text for the three later queries.
  const std::string since =
      "generation=" + std::to_string(generation) + "&since=" + std::to_string(version);

  auto none = parse(f.page->MappingJson(since));
  EXPECT_FALSE(none.at("full").as_bool());
  EXPECT_TRUE(none.at("rows").as_array().empty());
  EXPECT_FALSE(none.contains("missingHosts"));

  bridge::model::Alarms alarm;
  alarm.DevName = "host-01";
  alarm.ChnName = "chn-2";
  alarm.AlarmState = 1;
  // An alarm names its device and channel but carries no channel code. "host-01" with "chn-2" has
  // to be matched to the registry's names to reach row c2, and c1 must stay out of the answer.
  f.seen.AlarmHandled(alarm, Observer::PointOutcome::kNoAsset, Observer::RowOutcome::kNone);
  auto changed = parse(f.page->MappingJson(since));
  ASSERT_EQ(changed.at("rows").as_array().size(), 1u);
  EXPECT_EQ(changed.at("rows").as_array()[0].at("chnCode").as_string(), "c2");
  EXPECT_EQ(changed.at("rows").as_array()[0].at("alarm").at("state").as_int64(), 1);

  // A new start's registry: everything again, under a new generation.
  f.reg = twoChannels("127.0.0.2");
  // The query still carries the first registry's generation, so a client needs no extra step to be
  // given the new rows.
  auto rebuilt = parse(f.page->MappingJson(since));
  EXPECT_TRUE(rebuilt.at("full").as_bool());
  EXPECT_EQ(rebuilt.at("rows").as_array().size(), 2u);
  EXPECT_NE(rebuilt.at("generation").as_int64(), generation);
}

TEST(PageTest, StatusNamesTheStartTheLinksSinceTheirLastChangeAndTheCounts) {
  Fixture f;
  auto before = parse(f.page->StatusJson());
  EXPECT_EQ(before.at("driver").at("state").as_string(), "notStarted");
  EXPECT_TRUE(before.at("broker").at("connected").is_null());  // no probe yet
  // Nothing has started or polled yet, so the interval reads 0 here; the same registry gives 1
  // further down.
  EXPECT_EQ(before.at("interval").as_int64(), 0);

  bool broker = false;
  // Set while the clock stands at 1'000, which is the time the control channel keeps because its
  // probe goes on answering true.
  f.page->SetLinks(
      "mqtt", [&] { return broker; }, [] { return true; });
  f.now = 2'000;
  broker = true;
  // The answer is dropped on purpose: the call makes the page read the broker probe while the
  // clock is at 2'000. Without it the change could first be noticed at 3'000, and the broker's
  // "since" below would be wrong.
  f.page->StatusJson();
  f.now = 3'000;
  f.seen.StartEnded(false, "dial tcp 127.0.0.1:9090: connection refused", true);
  // 8 and 6 give the 2 failed ones expected below.
  f.seen.PollEnded(std::chrono::milliseconds(250), 8, 6);

  auto s = parse(f.page->StatusJson());
  EXPECT_EQ(s.at("driver").at("state").as_string(), "retrying");
  EXPECT_EQ(s.at("driver").at("error").as_string(), "dial tcp 127.0.0.1:9090: connection refused");
  EXPECT_EQ(s.at("driver").at("since").as_int64(), 3'000);
  EXPECT_EQ(s.at("broker").at("transport").as_string(), "mqtt");
  EXPECT_TRUE(s.at("broker").at("connected").as_bool());
  EXPECT_EQ(s.at("broker").at("since").as_int64(), 2'000);
  EXPECT_TRUE(s.at("controlChannel").at("connected").as_bool());
  EXPECT_EQ(s.at("controlChannel").at("since").as_int64(), 1'000);  // unchanged since SetLinks
  EXPECT_EQ(s.at("alarmPlatform").at("url").as_string(), "http://127.0.0.1:9090");
  EXPECT_EQ(s.at("interval").as_int64(), 1);  // an interval of 0 polls every second
  EXPECT_EQ(s.at("lastPoll").at("durationMs").as_int64(), 250);
  EXPECT_EQ(s.at("lastPoll").at("failed").as_int64(), 2);
  EXPECT_EQ(s.at("pushes").at("alarm").as_int64(), 3);
  EXPECT_EQ(s.at("pushes").at("status").as_int64(), 0);
  EXPECT_EQ(s.at("pointsWritten").as_int64(), 7);
}

struct Answer {
  int status = 0;
  std::string contentType, location, body;
};

// Sends one GET through the router without a socket and waits for its reply. A timeout returns an
// Answer with status 0, which no expectation accepts.
Answer get(net::http::Router& router, const std::string& path, const std::string& query = "") {
  net::http::ServerRequest req;
  req.method = "GET";
  req.path = path;
  req.query = query;
  req.target = query.empty() ? path : path + "?" + query;
  // The JSON answers come from the page's thread.
  auto promise = std::make_shared<std::promise<net::http::ServerResponse>>();
  auto future = promise->get_future();
  // The callback shares ownership of the promise, so a reply that arrives after the wait has given
  // up still has a live promise to set. A second reply to one request would throw from set_value.
  router.Dispatch(req, net::http::Reply([promise](net::http::ServerResponse r) {
                    promise->set_value(std::move(r));
                  }));
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  const net::http::ServerResponse got = future.get();
  return {got.status, std::string(got.headers.Value("Content-Type")),
          std::string(got.headers.Value("Location")), got.body};
}

TEST(PageTest, RoutesServeThePageItsFilesAndTheJson) {
  Fixture f;
  net::http::Router router;
  f.page->Mount(router.Group("/zavo"));

  const Answer page = get(router, "/zavo/ui/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("app.js"), std::string::npos);
  EXPECT_EQ(get(router, "/zavo/ui/index.html").body, page.body);
  EXPECT_EQ(get(router, "/zavo/ui/app.js").contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(get(router, "/zavo/ui/style.css").status, 200);
  // The path reaches the router unnormalized, so the refusal has to come from the routes
  // themselves.
  EXPECT_EQ(get(router, "/zavo/ui/../docs.h").status, 404);
  EXPECT_EQ(get(router, "/zavo/ui/nope.js").status, 404);

  // The slash matters for relative links: from "/zavo/ui" a browser resolves "app.js" to
  // "/zavo/app.js", from "/zavo/ui/" to "/zavo/ui/app.js". The target also has to include the
  // group's prefix.
  const Answer bare = get(router, "/zavo/ui");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.location, "/zavo/ui/");

  const Answer status = get(router, "/zavo/ui/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(parse(status.body).at("driver").at("state").as_string(), "notStarted");
  // A version without a generation still brings both rows.
  const Answer mapping = get(router, "/zavo/ui/api/mapping", "since=0");
  EXPECT_EQ(parse(mapping.body).at("rows").as_array().size(), 2u);
}

}  // namespace
