// The event-loop HTTP client against a real server on loopback: many requests in flight at once,
// the same outcomes and error texts as the blocking client, limits, and Abort.
#include "base/http_async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/http_server.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// The fixture runs the client against a server on the same machine. SetUp starts the loop before
// listening, and each test then talks to base_, either through get() or through client_ directly
// when it needs several requests open or wants to call Abort.
class AsyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.Start();
    server_.Root().GET("/echo/:n", [](ServerRequest& req, Reply reply) {
      reply(ServerResponse::Json(200, "{\"n\":" + std::string(req.Param("n")) + "}"));
    });
    // Answers only after a while, from another thread: the request is open meanwhile.
    server_.Root().GET("/slow", [](ServerRequest&, Reply reply) {
      // The detached thread holds its own copy of reply, so the handler can return at once. The
      // 1500 ms outlast both the 200 ms timeout and the roughly 1.2 s the Abort test spends, so
      // neither can see "late" arrive in time.
      std::thread([reply] {
        std::this_thread::sleep_for(1500ms);
        reply(ServerResponse::Text(200, "late"));
      }).detach();
    });
    // Port 0 lets the system pick a free port, which is why base_ can only be built after Listen
    // has succeeded.
    ASSERT_TRUE(server_.Listen("127.0.0.1", uint16_t{0}));
    base_ = "http://127.0.0.1:" + std::to_string(server_.Port());
  }
  void TearDown() override {
    // The client was built on the loop's context, so it goes first, while the loop still runs.
    client_.reset();
    loop_.Stop();
  }

  // Turns the callback into a blocking call. The promise is shared with the callback, so an answer
  // coming after get() has given up still finds it alive. The 10 s wait exceeds the timeouts
  // passed here, so the client's own error is seen before "no answer".
  Result<Response> get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
    Request r;
    r.url = url;
    r.timeout = timeout;
    auto p = std::make_shared<std::promise<Result<Response>>>();
    auto f = p->get_future();
    client_->Do(r, [p](Result<Response> got) { p->set_value(std::move(got)); });
    if (f.wait_for(10s) != std::future_status::ready) return Fail("no answer");
    return f.get();
  }

  EventLoop loop_{2};
  Server server_;
  std::string base_;
  // Must stay below loop_: members are initialised in declaration order and this one uses
  // loop_.context().
  std::unique_ptr<AsyncClient> client_ = std::make_unique<AsyncClient>(loop_.context());
};

TEST_F(AsyncClientTest, ManyRequestsInFlightEachGetsItsOwnAnswer) {
  constexpr int kRequests = 200;
  std::mutex mu;
  std::vector<std::string> bodies(kRequests);
  std::promise<void> all;
  int left = kRequests;
  for (int i = 0; i < kRequests; ++i) {
    Request r;
    r.url = base_ + "/echo/" + std::to_string(i);
    r.timeout = 10s;
    client_->Do(r, [&, i](Result<Response> got) {
      bool last = false;
      {
        std::lock_guard lock(mu);
        bodies[i] = got ? std::to_string(got->status) + " " + got->body : got.error().text();
        // Counted down under the lock, so exactly one callback sees zero and the promise is set
        // once, whatever order the answers come in.
        last = --left == 0;
      }
      if (last) all.set_value();  // not under the lock: the test ends at once
    });
  }
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(bodies[i], "200 {\"n\":" + std::to_string(i) + "}");
  }
}

TEST_F(AsyncClientTest, FailuresReadAsTheBlockingClientsDo) {
  Server closed;
  ASSERT_TRUE(closed.Listen("127.0.0.1", uint16_t{0}));
  // Listening and stopping again yields a port with nobody on it, so the connection is refused.
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/x?k=s";
  closed.Stop();

  Request blocking;
  blocking.url = refusedUrl;
  auto want = Do(blocking);
  auto got = get(refusedUrl);
  ASSERT_FALSE(want);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), want.error().text());
  EXPECT_NE(got.error().text().find("Couldn't connect to server"), std::string::npos)
      << got.error().text();
  EXPECT_EQ(got.error().text().find("k=s"), std::string::npos);  // the query is left out

  auto late = get(base_ + "/slow", 200ms);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text().find("Get \"" + base_ + "/slow\": "), std::string::npos)
      << late.error().text();

  // The client goes on after failures.
  auto ok = get(base_ + "/echo/7");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "{\"n\":7}");
}

TEST_F(AsyncClientTest, AbortEndsRequestsInProgressAndRefusesLaterOnes) {
  auto p = std::make_shared<std::promise<Result<Response>>>();
  Request r;
  r.url = base_ + "/slow";
  r.timeout = 10s;
  client_->Do(r, [p](Result<Response> got) { p->set_value(std::move(got)); });
  std::this_thread::sleep_for(200ms);  // the request is on its way
  client_->Abort();
  auto f = p->get_future();
  // The wait ends about 1.2 s after the request, before the server's 1.5 s reply and the 10 s
  // timeout, so only Abort can have completed it.
  ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
  auto aborted = f.get();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().text(), "Get \"" + base_ + "/slow\": aborted");

  // A request made after Abort must still call back; silence would show up here as "no answer"
  // after 10 s.
  auto later = get(base_ + "/echo/1");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "Get \"" + base_ + "/echo/1\": aborted");
}

}  // namespace
}  // namespace base::http
