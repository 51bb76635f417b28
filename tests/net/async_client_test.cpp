// The event-loop HTTP client against real servers on loopback: many requests in flight at once,
// the same outcomes, error texts and kinds as the blocking client, limits, Abort, Wait, and the
// keep-alive pool (reuse, answers that end a connection, the one re-send, the idle cap and
// time-out), counted at the servers.
#include "net/async_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "net/server.h"
#include "support/loopback_server.h"
#include "support/tls_certs.h"

namespace net::http {
namespace {

using namespace std::chrono_literals;

// The fixture runs a real server and the client under test on loopback. Tests count connections at
// the server through Accepted() and compare that with the client's own Stats().
class AsyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.Start();
    server_.Root().GET("/echo/:n", [](ServerRequest& req, Reply reply) {
      reply(ServerResponse::Json(200, "{\"n\":" + std::string(req.Param("n")) + "}"));
    });
    // Answer only after a while, from another thread: the request is open meanwhile.
    server_.Root().GET("/slow", [](ServerRequest&, Reply reply) {
      // The reply is captured by value, so it stays usable after the handler has returned. The
      // delay is far above the 200 ms time-outs that tests set on this route.
      std::thread([reply] {
        std::this_thread::sleep_for(1500ms);
        reply(ServerResponse::Text(200, "late"));
      }).detach();
    });
    server_.Root().GET("/busy", [](ServerRequest&, Reply reply) {
      // Requests started together overlap for these 300 ms, so none can take over the connection
      // of another and each needs its own.
      std::thread([reply] {
        std::this_thread::sleep_for(300ms);
        reply(ServerResponse::Text(200, "done"));
      }).detach();
    });
    // Port 0 lets the system choose a free port, so the base address can only be built after
    // Listen has succeeded.
    ASSERT_TRUE(server_.Listen("127.0.0.1", uint16_t{0}));
    base_ = "http://127.0.0.1:" + std::to_string(server_.Port());
  }
  void TearDown() override {
    // The client goes first because it works on the loop's context; its pooled connections are
    // given up while the loop is still running.
    client_.reset();
    loop_.Stop();
  }

  base::Result<Response> get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
    Request r;
    r.url = url;
    r.timeout = timeout;
    // A promise cannot be copied, so the callback shares it through a pointer. That also keeps it
    // alive for an answer that arrives after this function has given up.
    auto p = std::make_shared<std::promise<base::Result<Response>>>();
    auto f = p->get_future();
    client_->Do(r, [p](base::Result<Response> got) { p->set_value(std::move(got)); });
    // The guard is longer than the default 5 s time-out, so it only strikes when the callback was
    // not called in time, and it turns a hang into a readable failure.
    if (f.wait_for(10s) != std::future_status::ready) return base::Fail("no answer");
    return f.get();
  }

  // Starts `n` GETs of `url` at once and waits for all of them; their statuses or error texts.
  std::vector<std::string> getAtOnce(const std::string& url, int n) {
    // All requests are started before the first wait, which is what makes them overlap. The
    // outcomes are in the order of starting, not of finishing.
    std::vector<std::future<base::Result<Response>>> futures;
    for (int i = 0; i < n; ++i) {
      auto p = std::make_shared<std::promise<base::Result<Response>>>();
      futures.push_back(p->get_future());
      Request r;
      r.url = url;
      r.timeout = 5s;
      client_->Do(r, [p](base::Result<Response> got) { p->set_value(std::move(got)); });
    }
    std::vector<std::string> outcomes;
    for (auto& f : futures) {
      if (f.wait_for(10s) != std::future_status::ready) {
        outcomes.push_back("no answer");
        continue;
      }
      auto got = f.get();
      outcomes.push_back(got ? std::to_string(got->status) : got.error().text());
    }
    return outcomes;
  }

  static Request at(const std::string& url) {
    Request r;
    r.url = url;
    r.timeout = 5s;
    return r;
  }

  // Polls `condition` for up to two seconds.
  static bool eventually(const std::function<bool()>& condition) {
    // Two hundred rounds of 10 ms give the two seconds. The condition is evaluated once more at
    // the end, so it must be cheap and free of side effects.
    for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
  }

  base::EventLoop loop_{2};
  Server server_;
  std::string base_;
  // Members are destroyed in reverse order, so being declared last makes the client go before the
  // loop whose context it uses.
  std::unique_ptr<AsyncClient> client_ = std::make_unique<AsyncClient>(loop_.context());
};

TEST_F(AsyncClientTest, ManyRequestsInFlightEachGetsItsOwnAnswer) {
  constexpr int kRequests = 200;
  std::mutex mu;
  // The vector has its full size from the start, so callbacks on different threads write to their
  // own slot and it does not reallocate under them.
  std::vector<std::string> bodies(kRequests);
  std::promise<void> all;
  int left = kRequests;
  for (int i = 0; i < kRequests; ++i) {
    Request r;
    r.url = base_ + "/echo/" + std::to_string(i);
    r.timeout = 10s;
    client_->Do(r, [&, i](base::Result<Response> got) {
      bool last = false;
      {
        std::lock_guard lock(mu);
        bodies[i] = got ? std::to_string(got->status) + " " + got->body : got.error().text();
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
  // The port was in use a moment ago and is now closed, so connecting to it is refused at once.
  // The query is there to check that it stays out of the error text.
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/x?k=s";
  closed.Stop();

  Request blocking;
  blocking.url = refusedUrl;
  // The blocking client's outcome is the yardstick: the texts must be equal, so a change of
  // wording in one client has to be made in the other.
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
  auto p = std::make_shared<std::promise<base::Result<Response>>>();
  Request r;
  r.url = base_ + "/slow";
  r.timeout = 10s;
  client_->Do(r, [p](base::Result<Response> got) { p->set_value(std::move(got)); });
  std::this_thread::sleep_for(200ms);  // the request is on its way
  client_->Abort();
  // Taking the future after Abort is fine, because the promise keeps a result that was set
  // earlier. One second is well below the 1.5 s of the route, so a normal late answer cannot pass
  // for an abort.
  auto f = p->get_future();
  ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
  auto aborted = f.get();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().text(), "Get \"" + base_ + "/slow\": aborted");

  // Abort is final for this client: a request started afterwards fails with the same text, though
  // the server is still up.
  auto later = get(base_ + "/echo/1");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "Get \"" + base_ + "/echo/1\": aborted");
}

TEST_F(AsyncClientTest, SequentialRequestsShareOneConnection) {
  for (int i = 0; i < 50; ++i) {
    auto got = client_->Wait(at(base_ + "/echo/" + std::to_string(i)));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body, "{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(server_.Accepted(), 1u);
  // Fifty requests on one connection are one opened and 49 reused. The idle count is read right
  // after the last answer, so the connection must be back in the pool by the time the caller has
  // its result.
  const auto stats = client_->Stats();
  EXPECT_EQ(stats.opened, 1u);
  EXPECT_EQ(stats.reused, 49u);
  EXPECT_EQ(stats.open, 1u);
  EXPECT_EQ(stats.idle, 1u);
}

TEST_F(AsyncClientTest, AThousandRequestsEightAtATimeUseAtMostEightConnections) {
  constexpr int kTotal = 1000;
  constexpr int kAtOnce = 8;
  std::mutex mu;  // guards started, failures
  int started = 0;
  std::vector<std::string> failures;
  std::promise<void> allDone;
  std::atomic<int> finished{0};
  // Each answer starts the next request, from the loop, as a polling run does.
  std::function<void()> next = [&] {
    {
      std::lock_guard lock(mu);
      if (started == kTotal) return;
      ++started;
    }
    client_->Do(at(base_ + "/echo/1"), [&](base::Result<Response> got) {
      if (!got) {
        std::lock_guard lock(mu);
        failures.push_back(got.error().text());
      }
      // The next request is started before this one is counted. When the count reaches 1,000, each
      // other callback is therefore done with the test's locals, which may go away as soon as the
      // promise is set.
      next();
      if (++finished == kTotal) allDone.set_value();  // the last use of the test's locals
    });
  };
  for (int i = 0; i < kAtOnce; ++i) next();
  ASSERT_EQ(allDone.get_future().wait_for(60s), std::future_status::ready);
  // The message is only evaluated when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_LE(server_.Accepted(), static_cast<uint64_t>(kAtOnce));
  EXPECT_EQ(client_->Stats().opened, server_.Accepted());
}

TEST_F(AsyncClientTest, HttpsConnectionsAreReusedFromRequestToRequestAcrossLoopThreads) {
  if (!testsupport::SocatInstalled()) GTEST_SKIP() << "socat is not installed";
  auto certs = testsupport::MakeTestCertificates();
  ASSERT_TRUE(certs.ok()) << certs.error().text();
  // The destructor removes the certificates even when an assertion leaves the test early. Being
  // declared before the TLS front, it runs after the front is gone and does not take its files
  // away.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{certs->dir};
  auto front = testsupport::TlsFront::Start(certs->serverCert, certs->serverKey, server_.Port());
  ASSERT_TRUE(front.ok()) << front.error().text();
  // One settings object is shared by all requests. The URL holds an IP address, so the server name
  // is set separately.
  auto tls = std::make_shared<tls::Settings>();
  tls->enabled = true;
  tls->caFile = certs->caFile;
  tls->serverName = "localhost";
  // Rounds of four at once: each round's connections carry the next round, on any loop thread.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<base::Result<Response>>> futures;
    for (int i = 0; i < 4; ++i) {
      auto p = std::make_shared<std::promise<base::Result<Response>>>();
      futures.push_back(p->get_future());
      Request r = at("https://127.0.0.1:" + std::to_string((*front)->port()) + "/echo/" +
                     std::to_string(i));
      r.tls = tls;
      client_->Do(r, [p](base::Result<Response> got) { p->set_value(std::move(got)); });
    }
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready);
      auto got = futures[i].get();
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->body, "{\"n\":" + std::to_string(i) + "}");
    }
  }
  const auto stats = client_->Stats();
  EXPECT_LE(stats.opened, 4u);
  // Five rounds of four make 20 requests, each on a connection either opened or reused. With at
  // most four opened, at least 16 must have been reused.
  EXPECT_EQ(stats.opened + stats.reused, 20u);
  EXPECT_EQ(server_.Accepted(), stats.opened);  // socat passes each connection on as one
  // The pooled connections close before the front stops: socat's child per connection ends then.
  client_.reset();
}

// Reads one request head (the requests here have no body); false once the client has closed.
bool readHead(const testsupport::LoopbackServer& server, int fd) {
  // Reading one byte at a time stops exactly at the blank line, so the start of a following
  // request stays in the socket for the next call.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c = 0;
    if (!server.ReadFull(fd, &c, 1)) return false;
    head.push_back(c);
  }
  return true;
}

// One send call with its result ignored, meant for the short answers here. MSG_NOSIGNAL keeps a
// client that has already closed from ending the test process with SIGPIPE.
void writeAll(int fd, std::string_view text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

TEST_F(AsyncClientTest, AnswersThatEndTheConnectionLeaveNothingToReuse) {
  struct Case {
    const char* name;
    std::string answer;
    bool serverCloses;
    uint64_t wantConnections;
  };
  // Each case sends three requests in turn. A connection that stays usable gives 1 opened and 2
  // reused; one that ends with each answer gives 3 and 0.
  for (const auto& c : {
           Case{"HTTP/1.1 keep-alive", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 1},
           Case{"Connection: close",
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", true, 3},
           Case{"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 3},
           Case{"read to end of stream", "HTTP/1.1 200 OK\r\n\r\nok", true, 3},
       }) {
    SCOPED_TRACE(c.name);
    std::atomic<int> connections{0};
    testsupport::LoopbackServer server([&](int fd, int index) {
      connections = index + 1;
      while (readHead(server, fd)) {
        writeAll(fd, c.answer);
        // Without a Content-Length the client learns the end of the body only from the end of the
        // stream, so the handler has to leave after its answer.
        if (c.serverCloses) return;
      }
    });
    // A client of its own for each case starts with an empty pool and counters at zero.
    AsyncClient client(loop_.context());
    for (int i = 0; i < 3; ++i) {
      auto got = client.Wait(at("http://127.0.0.1:" + std::to_string(server.port()) + "/x"));
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->body, "ok");
    }
    EXPECT_EQ(connections.load(), static_cast<int>(c.wantConnections));
    EXPECT_EQ(client.Stats().opened, c.wantConnections);
    EXPECT_EQ(client.Stats().reused, 3 - c.wantConnections);
  }
}

TEST_F(AsyncClientTest, ReusedConnectionClosedBeforeAnyAnswerIsSentAgainOnce) {
  std::atomic<int> heads{0};
  // The first connection answers one request and closes on the next without answering, as a
  // server does that ends an idle connection while the request is on its way.
  testsupport::LoopbackServer server([&](int fd, int index) {
    while (readHead(server, fd)) {
      ++heads;
      // The second head on the first connection is read but not answered, so the client has sent
      // its request on a reused connection and gets nothing back.
      if (index == 0 && heads == 2) return;
      writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(index));
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto first = client_->Wait(at(url));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->body, "0");
  auto second = client_->Wait(at(url));
  ASSERT_TRUE(second) << second.error().text();
  // The body is the index of the connection that answered, so "1" shows that the second try went
  // over a new one. The three heads are the first request, the unanswered one and its repeat.
  EXPECT_EQ(second->body, "1");
  EXPECT_EQ(heads.load(), 3);
  EXPECT_EQ(client_->Stats().opened, 2u);

  // On a new connection the same silence is the server's answer: no second try.
  std::atomic<int> silent{0};
  testsupport::LoopbackServer mute([&](int fd, int) {
    if (readHead(mute, fd)) ++silent;
  });
  auto none = client_->Wait(at("http://127.0.0.1:" + std::to_string(mute.port()) + "/x"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("Empty reply from server"), std::string::npos)
      << none.error().text();
  // The server did read this request, so the failure must not claim that it was not delivered; a
  // caller could otherwise repeat something already carried out.
  EXPECT_EQ(none.error().kind(), base::ErrorKind::kOther);
  EXPECT_EQ(silent.load(), 1);
}

TEST_F(AsyncClientTest, ConnectionTheServerClosedWhileIdleIsNotUsed) {
  ServerOptions options;
  // The server's limit is a quarter of the sleep below, so its side is closed by then while the
  // client may still have the connection in its pool.
  options.idleTimeout = 100ms;
  Server brief(options);
  brief.Root().GET("/x",
                   [](ServerRequest&, Reply reply) { reply(ServerResponse::Text(200, "x")); });
  ASSERT_TRUE(brief.Listen("127.0.0.1", uint16_t{0}));
  const std::string url = "http://127.0.0.1:" + std::to_string(brief.Port()) + "/x";
  ASSERT_TRUE(client_->Wait(at(url)));
  std::this_thread::sleep_for(400ms);  // the server has closed the idle connection
  auto again = client_->Wait(at(url));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(brief.Accepted(), 2u);
  // Two accepted and none reused show that the client noticed the closing before sending, and did
  // not get there by way of the re-send.
  EXPECT_EQ(client_->Stats().reused, 0u);
}

TEST_F(AsyncClientTest, IdleConnectionsBeyondTheCapAreClosed) {
  // The fixture's client is replaced before it has sent anything, so the server's count of
  // accepted connections starts at zero for the new one.
  client_ = std::make_unique<AsyncClient>(loop_.context(), PoolOptions{.maxIdlePerHost = 2});
  EXPECT_EQ(getAtOnce(base_ + "/busy", 5), std::vector<std::string>(5, "200"));
  EXPECT_EQ(server_.Accepted(), 5u);
  auto stats = client_->Stats();
  EXPECT_EQ(stats.opened, 5u);
  // Five overlapping requests need five connections; when they finish, two are kept and three
  // closed, so open equals idle.
  EXPECT_EQ(stats.idle, 2u);
  EXPECT_EQ(stats.open, 2u);
  // The two kept carry the next requests.
  EXPECT_EQ(getAtOnce(base_ + "/busy", 2), std::vector<std::string>(2, "200"));
  EXPECT_EQ(server_.Accepted(), 5u);
  EXPECT_EQ(client_->Stats().reused, 2u);
}

TEST_F(AsyncClientTest, IdleConnectionsCloseAfterTheIdleTimeOut) {
  client_ = std::make_unique<AsyncClient>(loop_.context(), PoolOptions{.idleTimeout = 200ms});
  ASSERT_TRUE(client_->Wait(at(base_ + "/echo/1")));
  EXPECT_EQ(client_->Stats().idle, 1u);
  // The connection has to close by itself, with no further request to prompt it. The two seconds
  // of polling leave ample room above the 200 ms limit.
  EXPECT_TRUE(eventually([&] { return client_->Stats().open == 0; }));
  EXPECT_EQ(client_->Stats().idle, 0u);
  ASSERT_TRUE(client_->Wait(at(base_ + "/echo/2")));
  EXPECT_EQ(server_.Accepted(), 2u);
}

// A loopback listener that never accepts, its accept queue filled: the system drops further
// connection attempts, so they get no answer at all.
class FullListener {
 public:
  // The port in the zeroed address is 0, so the system picks one, and getsockname writes it back
  // into the same structure that the fillers then connect to.
  FullListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      // The fillers are non-blocking, because a connect that finds the queue full would otherwise
      // hold up the constructor. They stay open until the destructor so that the queue remains
      // full.
      fillers_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      ::connect(fillers_.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    std::this_thread::sleep_for(50ms);  // the first ones are queued
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The error kind tells a caller whether the server can have seen the request. Both clients must
// agree on it, and on the text, for each failure.
TEST_F(AsyncClientTest, FailuresThatCannotHaveReachedTheServerAreNotDelivered) {
  Server closed;
  ASSERT_TRUE(closed.Listen("127.0.0.1", uint16_t{0}));
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/x";
  closed.Stop();
  struct Case {
    const char* name;
    Request request;
    std::string wantDetail;
    base::ErrorKind wantKind;
  };
  // This one differs from the rest: the connection is made and the request sent, and only the
  // answer is late, so the kind is kOther.
  Request late = at(base_ + "/slow");
  late.timeout = 200ms;
  FullListener full;
  Request unanswered = at("http://127.0.0.1:" + std::to_string(full.port()) + "/x");
  // Only the connect limit is shortened. The request as a whole still has 5 s, so the 300 ms in
  // the error text can come from the connect phase alone.
  unanswered.connectTimeout = 300ms;
  for (const auto& c : {
           Case{"refused", at(refused), "Couldn't connect to server",
                base::ErrorKind::kNotDelivered},
           Case{"unresolved", at("http://no-such-host.invalid/x"),
                "Could not resolve host: no-such-host.invalid", base::ErrorKind::kNotDelivered},
           Case{"TLS handshake with a plain server",
                at("https://127.0.0.1:" + std::to_string(server_.Port()) + "/x"),
                "TLS handshake failed", base::ErrorKind::kNotDelivered},
           Case{"no connection in time", unanswered,
                "Timeout was reached: no connection within 300 ms", base::ErrorKind::kNotDelivered},
           Case{"no answer in time", late, "Timeout was reached: the request took over 200 ms",
                base::ErrorKind::kOther},
       }) {
    SCOPED_TRACE(c.name);
    // The same request goes through the pooled and then the blocking client, so a case with a
    // time-out takes that time twice.
    auto pooled = client_->Wait(c.request);
    auto blocking = Do(c.request);
    ASSERT_FALSE(pooled);
    ASSERT_FALSE(blocking);
    EXPECT_NE(pooled.error().text().find(c.wantDetail), std::string::npos) << pooled.error().text();
    EXPECT_EQ(pooled.error().text(), blocking.error().text());
    EXPECT_EQ(pooled.error().kind(), c.wantKind);
    EXPECT_EQ(blocking.error().kind(), c.wantKind);
  }
}

TEST_F(AsyncClientTest, WaitNeverBlocksTheLoopNorHangsOnALoopThatDoesNotRun) {
  {
    boost::asio::io_context never;  // never run
    AsyncClient unrun(never);
    Request r = at(base_ + "/echo/3");
    // The overall limit stays at 5 s. Returning within 2 s therefore shows that Wait does not sit
    // out the request's time-out when the loop makes no progress.
    r.connectTimeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto aborted = unrun.Wait(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().text(), "Get \"" + base_ + "/echo/3\": aborted");
    // Nothing was sent, since the loop did not run, so the caller may take the request as not
    // delivered.
    EXPECT_EQ(aborted.error().kind(), base::ErrorKind::kNotDelivered);
  }

  std::promise<base::Result<Response>> onLoop;
  // Waiting on a loop thread would block a thread that the answer may depend on, so Wait refuses
  // there at once with an error.
  boost::asio::post(loop_.context(),
                    [&] { onLoop.set_value(client_->Wait(at(base_ + "/echo/1"))); });
  auto refused = onLoop.get_future().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Get \"" + base_ + "/echo/1\": called on the event loop");

  // A stopped loop: the request runs on the calling thread.
  loop_.Stop();
  auto got = client_->Wait(at(base_ + "/echo/2"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body, "{\"n\":2}");
}

}  // namespace
}  // namespace net::http
