#include "net/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/allow_list.h"
#include "net/client.h"
#include "net/gzip.h"
#include "net/upgrade.h"

namespace net::http {
namespace {

using namespace std::chrono_literals;

// A plain TCP client on loopback with a receive time-out, for requests that a full HTTP client
// would not send (partial heads, pipelining, upgrades) and for reading every response header.
class RawClient {
 public:
  // `from`: the loopback address to send from (127.0.0.1 when null).
  explicit RawClient(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};  // no read in these tests waits longer
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  void Send(std::string_view data) {
    while (!data.empty()) {
      const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the server closes (true) or the read time-out passes (false).
  bool ReadToClose(std::string* out) {
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      out->append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until `out` holds at least `count` bytes (or the time-out passes).
  void ReadAtLeast(std::string* out, size_t count) {
    char buf[4096];
    while (out->size() < count) {
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      out->append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

RawResponse Parse(const std::string& raw) {
  RawResponse r;
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  r.body = raw.substr(headEnd + 4);
  std::string head = raw.substr(0, headEnd);
  r.status = std::atoi(head.substr(9, 3).c_str());
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const auto next = head.find("\r\n", at + 2);
    const auto line =
        head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(colon + 2);
    at = next;
  }
  return r;
}

// One request on its own connection ("Connection: close"), every header of the answer.
RawResponse Exchange(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& extraHeaders = "", const std::string& body = "") {
  RawClient c(port);
  c.Send(method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string raw;
  c.ReadToClose(&raw);
  return Parse(raw);
}

Request ClientRequest(std::string method, std::string url,
                      std::optional<std::string> body = std::nullopt) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.timeout = 5s;
  return r;
}

Handler Answer(std::string text) {
  return [text = std::move(text)](ServerRequest&, Reply reply) {
    reply(ServerResponse::Text(200, text));
  };
}

// Records the order in which middleware saw the request and rewrote the answer.
Middleware Mark(std::string name) {
  return [name = std::move(name)](ServerRequest& req, Reply reply, const Handler& next) {
    req.headers.Add("X-Seen", name);
    next(req, reply.Wrap([name](ServerResponse& r) {
      r.headers.Set("X-Order", std::string(r.headers.Value("X-Order")) + name);
    }));
  };
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(options);
    Build(*server_);
    const auto err = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(err.ok()) << err.text();
    port_ = server_->Port();
  }
  virtual void Build(Server&) {}
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

class RoutingTest : public ServerTest {
 protected:
  void Build(Server& s) override {
    s.Root().GET("/", Answer("root"));
    auto& api = s.Group("/api");
    api.GET("/items/:id", [](ServerRequest& req, Reply reply) {
      reply(ServerResponse::Text(
          200, "item " + std::string(req.Param("id")) + " " + req.route + " q=" + req.query));
    });
    api.Use(Mark("a"));
    api.Use(Mark("b"));
    api.GET("/items/new", Answer("static wins"));
    api.GET("/files/*rest", [](ServerRequest& req, Reply reply) {
      reply(ServerResponse::Text(200, "rest=" + std::string(req.Param("rest"))));
    });
    api.POST("/echo", [](ServerRequest& req, Reply reply) {
      std::string seen;
      for (const auto& [name, value] : req.headers.All()) {
        if (name == "X-Seen") seen += value;
      }
      reply(
          ServerResponse::Json(201, req.body + seen + std::string(req.headers.Value("x-CUSTOM"))));
    });
  }
};

TEST_F(RoutingTest, RoutesByMethodAndPatternThroughTheGroupsMiddleware) {
  Start();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string order;  // X-Order: group middleware, innermost first
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, "root", ""},
      {"GET", "/api/items/7?x=1", 200, "item 7 /api/items/:id q=x=1", "ba"},
      {"GET", "/api/items/new", 200, "static wins", "ba"},
      {"GET", "/api/files/a/b.txt", 200, "rest=a/b.txt", "ba"},
      {"GET", "/api/files", 200, "rest=", "ba"},
      {"GET", "/api/items/7/more", 404, "404 page not found", "ba"},
      {"GET", "/api", 404, "404 page not found", "ba"},
      {"GET", "/apix", 404, "404 page not found", ""},
      {"GET", "/other", 404, "404 page not found", ""},
      {"DELETE", "/api/items/7", 405, "405 method not allowed", "ba"},
      {"GET", "/api/echo", 405, "405 method not allowed", "ba"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto r = Exchange(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("x-order"), c.order);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(Exchange(port_, "DELETE", "/api/echo").header("allow"), "POST");
}

TEST_F(RoutingTest, HandlerSeesBodyHeadersAndMiddlewareInOrder) {
  Start();
  const auto r = Exchange(port_, "POST", "/api/echo", "X-Custom: v\r\n", R"({"k":1})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"k":1}abv)");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=UTF-8");
}

TEST_F(RoutingTest, KeptAliveConnectionServesPipelinedRequestsInOrder) {
  Start();
  RawClient c(port_);
  c.Send(
      "GET /api/items/1 HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /api/items/2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string raw;
  EXPECT_TRUE(c.ReadToClose(&raw));
  const auto first = raw.find("item 1");
  const auto second = raw.find("item 2");
  ASSERT_NE(first, std::string::npos) << raw;
  ASSERT_NE(second, std::string::npos) << raw;
  EXPECT_LT(first, second);
}

TEST_F(RoutingTest, MalformedRequestIsAnswered400AndClosed) {
  Start();
  RawClient c(port_);
  c.Send("NOT HTTP AT ALL\r\n\r\n");
  std::string raw;
  EXPECT_TRUE(c.ReadToClose(&raw));
  EXPECT_EQ(Parse(raw).status, 400);
}

// ---- compression ----

TEST(AcceptsGzip, ReadsCodingsAndQValues) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gzip", true},
      {"deflate, gzip", true},
      {"GZIP;q=0.5", true},
      {"gzip;q=0", false},
      {"*", true},
      {"*;q=0", false},
      {"identity", false},
      {"", false},
      {"gzip;q=0, *", false},
      {"x-gzip", true},
      {"gzipx", false},
      {"br, *;q=0.1", true},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(AcceptsGzip(header), want) << header;
}

TEST(Gzip, RoundTripsAndRejectsDamagedData) {
  const std::string text(10000, 'z');
  for (int level : {1, 5, 9}) {
    auto packed = gzip::Compress(text, level);
    ASSERT_TRUE(packed.ok());
    EXPECT_LT(packed->size(), text.size() / 10);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);  // gzip magic
    EXPECT_EQ(*gzip::Decompress(*packed), text);
    EXPECT_FALSE(gzip::Decompress(packed->substr(0, packed->size() - 4)).ok());
    EXPECT_FALSE(gzip::Decompress(*packed, 100).ok());  // over the limit
  }
  EXPECT_EQ(*gzip::Decompress(*gzip::Compress("", 5)), "");
  EXPECT_FALSE(gzip::Compress("x", 10).ok());
  EXPECT_FALSE(gzip::Decompress("not gzip").ok());
}

class GzipTest : public ServerTest {
 protected:
  void Build(Server& s) override {
    auto& g = s.Group("/zavo");
    g.GET("/swagger/*any", Answer(kLong));
    GzipOptions gzip;
    gzip.level = 5;
    gzip.skipRoutes = {"/zavo/swagger/*any"};
    g.Use(Gzip(gzip));
    g.POST("/alarm", Answer(kLong));
    g.POST("/status", [](ServerRequest&, Reply reply) { reply(ServerResponse::Empty()); });
  }
  static inline const std::string kLong = std::string(2000, 'a') + "end";
};

TEST_F(GzipTest, CompressesOnlyWhatTheClientAcceptsAndNeverTheSkippedRoute) {
  Start();
  struct Case {
    std::string method, target, acceptEncoding;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"POST", "/zavo/alarm", "gzip, deflate", true},
      {"POST", "/zavo/alarm", "", false},
      {"POST", "/zavo/alarm", "gzip;q=0", false},
      {"GET", "/zavo/swagger/doc.json", "gzip", false},
      {"GET", "/zavo/nothing", "gzip", true},   // the group's 404 passes its middleware
      {"POST", "/zavo/status", "gzip", false},  // empty body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Accept-Encoding: " + c.acceptEncoding);
    const auto r =
        Exchange(port_, c.method, c.target,
                 c.acceptEncoding.empty() ? "" : "Accept-Encoding: " + c.acceptEncoding + "\r\n");
    EXPECT_EQ(r.header("content-encoding"), c.compressed ? "gzip" : "");
    if (c.compressed) {
      const auto plain = gzip::Decompress(r.body);
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ(r.status == 404 ? "404 page not found" : kLong, *plain);
      EXPECT_EQ(r.header("vary"), "Accept-Encoding");
    }
  }
  const auto plain = Exchange(port_, "POST", "/zavo/alarm");
  EXPECT_EQ(plain.body, kLong);
  EXPECT_EQ(plain.header("vary"), "Accept-Encoding");
  EXPECT_EQ(Exchange(port_, "GET", "/zavo/swagger/x", "Accept-Encoding: gzip\r\n").header("vary"),
            "");
}

// ---- allowed sources ----

TEST(ServerAllowFrom, OtherSourcesGet403BeforeTheBodyWhateverTheRoute) {
  auto list = net::AllowList::Parse("127.0.0.2, ::1");
  ASSERT_TRUE(list.ok());
  std::mutex mu;
  std::vector<std::string> refused;  // "source group"
  std::atomic<int> handled{0};
  ServerOptions options;
  options.allowFrom = std::make_shared<const net::AllowList>(std::move(*list));
  options.onForbidden = [&](const std::string& source, const std::string& group) {
    std::lock_guard lock(mu);
    refused.push_back(source + " " + group);
  };
  Server server(options);
  server.Group("/zavo").POST("/alarm", [&](ServerRequest& req, Reply reply) {
    ++handled;
    reply(ServerResponse::Text(200, std::to_string(req.body.size())));
  });
  server.Root().GET("/healthz", [&](ServerRequest&, Reply reply) {
    ++handled;
    reply(ServerResponse::Text(200, "ok"));
  });
  // Every interface, as the driver listens: IPv4 peers arrive as mapped IPv6 addresses.
  ASSERT_TRUE(server.Listen("", 0).ok());

  // The head announces a body that never comes: the answer must not wait for it.
  const auto start = std::chrono::steady_clock::now();
  RawClient denied(server.Port(), "127.0.0.1");
  denied.Send("POST /zavo/alarm HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
  std::string raw;
  EXPECT_TRUE(denied.ReadToClose(&raw));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  const auto r = Parse(raw);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"code":403,"desc":"forbidden"})");
  EXPECT_EQ(r.header("content-type"), std::string(kJsonContentType));
  // Health and other operators' routes follow the same list, and so do unknown paths.
  EXPECT_EQ(Parse([&] {
              RawClient c(server.Port(), "127.0.0.1");
              c.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
              std::string out;
              c.ReadToClose(&out);
              return out;
            }())
                .status,
            403);

  RawClient allowed(server.Port(), "127.0.0.2");
  allowed.Send(
      "POST /zavo/alarm HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 2\r\n\r\n"
      "{}");
  raw.clear();
  allowed.ReadToClose(&raw);
  EXPECT_EQ(Parse(raw).status, 200);
  EXPECT_EQ(Parse(raw).body, "2");
  EXPECT_EQ(handled.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(refused, (std::vector<std::string>{"::ffff:127.0.0.1 /zavo", "::ffff:127.0.0.1 /"}));
}

// ---- limits ----

class LimitsTest : public ServerTest {
 protected:
  void Build(Server& s) override {
    s.Root().POST("/in", [](ServerRequest& req, Reply reply) {
      reply(ServerResponse::Text(200, std::to_string(req.body.size())));
    });
  }
  static ServerOptions Short() {
    ServerOptions o;
    o.bodyLimit = 1024;
    o.headerLimit = 512;
    o.headerTimeout = 300ms;
    o.bodyTimeout = 300ms;
    o.idleTimeout = 300ms;
    return o;
  }
};

TEST_F(LimitsTest, BodyOverTheLimitIsAnswered413) {
  Start(Short());
  EXPECT_EQ(Exchange(port_, "POST", "/in", "", std::string(1024, 'x')).body, "1024");
  EXPECT_EQ(Exchange(port_, "POST", "/in", "", std::string(1025, 'x')).status, 413);
  // A chunked body has no length up front: the limit stops it while reading.
  RawClient c(port_);
  c.Send("POST /in HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
         std::string(0x800, 'y') + "\r\n0\r\n\r\n");
  std::string raw;
  c.ReadToClose(&raw);
  EXPECT_EQ(Parse(raw).status, 413);
  // Through the client library as well.
  auto r = Do(ClientRequest("POST", "http://127.0.0.1:" + std::to_string(port_) + "/in",
                            std::string(5000, 'x')));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 413);
}

TEST_F(LimitsTest, OversizedHeadIsAnswered431) {
  Start(Short());
  const auto r = Exchange(port_, "POST", "/in", "X-Big: " + std::string(1000, 'h') + "\r\n");
  EXPECT_EQ(r.status, 431);
}

TEST_F(LimitsTest, StalledClientsAreCutOff) {
  Start(Short());
  const std::vector<std::pair<std::string, std::string>> stalls = {
      {"nothing sent", ""},
      {"half a head", "POST /in HTTP/1.1\r\nHost: t\r\n"},
      {"half a body", "POST /in HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"},
      {"idle after a kept-alive answer",
       "POST /in HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& [what, sent] : stalls) {
    SCOPED_TRACE(what);
    RawClient c(port_);
    c.Send(sent);
    const auto start = std::chrono::steady_clock::now();
    std::string raw;
    EXPECT_TRUE(c.ReadToClose(&raw));  // closed by the server, well before the 5 s read limit
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

// A short limit that follows longer ones (the head's and the answer's) still holds.
TEST_F(LimitsTest, AShortLimitAfterLongerOnesCutsOff) {
  ServerOptions o = Short();
  o.headerTimeout = 8s;
  o.handlerTimeout = 8s;
  o.writeTimeout = 8s;
  Start(o);
  for (const auto& sent :
       {std::string("POST /in HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"),
        std::string("POST /in HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n")}) {
    SCOPED_TRACE(sent);
    RawClient c(port_);
    c.Send(sent);
    const auto start = std::chrono::steady_clock::now();
    std::string raw;
    EXPECT_TRUE(c.ReadToClose(&raw));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

// ---- asynchronous answers ----

class AsyncTest : public ServerTest {
 protected:
  void Build(Server& s) override {
    auto& g = s.Group("/a");
    g.Use(Gzip(GzipOptions()));
    g.GET("/later", [this](ServerRequest& req, Reply reply) {
      // Answered from a thread of our own, after the handler has returned.
      std::lock_guard lock(mu_);
      workers_.emplace_back([reply, q = req.query] {
        std::this_thread::sleep_for(20ms);
        reply(ServerResponse::Text(200, "later " + q));
      });
    });
    g.GET("/dropped", [](ServerRequest&, Reply) {});
    g.GET("/throws", [](ServerRequest&, Reply) -> void { throw std::runtime_error("boom"); });
    g.GET("/silent", [this](ServerRequest&, Reply reply) {
      std::lock_guard lock(mu_);
      kept_.push_back(reply);  // never answered
    });
    g.GET("/twice", [](ServerRequest&, Reply reply) {
      reply(ServerResponse::Text(200, "first"));
      reply(ServerResponse::Text(200, "second"));
    });
    // /wait answers only once /release has arrived: requests do not wait for each other.
    g.GET("/wait", [this](ServerRequest&, Reply reply) {
      std::lock_guard lock(mu_);
      waiting_.push_back(reply);
    });
    g.GET("/release", [this](ServerRequest&, Reply reply) {
      std::lock_guard lock(mu_);
      for (auto& w : waiting_) w(ServerResponse::Text(200, "released"));
      reply(ServerResponse::Text(200, std::to_string(waiting_.size())));
      waiting_.clear();
    });
  }
  // Three requests parked while 8 connections have 80 requests answered from other threads, then
  // the three released: no request waits for another.
  void ServeIndependently();

  void TearDown() override {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    server_.reset();
  }
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<Reply> kept_;
  std::vector<Reply> waiting_;
};

TEST_F(AsyncTest, AnswersFromOtherThreadsAndFailuresOfHandlers) {
  ServerOptions o;
  o.handlerTimeout = 300ms;
  Start(o);
  auto later = Exchange(port_, "GET", "/a/later?n=1", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.header("content-encoding"), "gzip");
  EXPECT_EQ(*gzip::Decompress(later.body), "later n=1");
  EXPECT_EQ(Exchange(port_, "GET", "/a/dropped").status, 500);
  EXPECT_EQ(Exchange(port_, "GET", "/a/throws").status, 500);
  EXPECT_EQ(Exchange(port_, "GET", "/a/silent").status, 503);
  EXPECT_EQ(Exchange(port_, "GET", "/a/twice").body, "first");
}

TEST_F(AsyncTest, ConcurrentRequestsAreServedIndependently) {
  Start();
  ServeIndependently();
}

// One thread runs the server's context: connections go without strands, and answers given on
// other threads still reach their own connections.
TEST_F(AsyncTest, OneThreadServesConcurrentRequestsIndependently) {
  Start(ServerOptions{.threads = 1});
  ServeIndependently();
}

void AsyncTest::ServeIndependently() {
  const auto base = "http://127.0.0.1:" + std::to_string(port_);
  std::vector<std::future<base::Result<Response>>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(
        std::async(std::launch::async, [&] { return Do(ClientRequest("GET", base + "/a/wait")); }));
  }
  // Many requests in parallel while three are parked.
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const auto q = std::to_string(t) + "-" + std::to_string(i);
        auto r = Do(ClientRequest("GET", base + "/a/later?" + q));
        if (r.ok() && r->status == 200 && r->body == "later " + q) ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 80);
  // The parked requests are all in by now unless the server serialised them.
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard lock(mu_);
      if (waiting_.size() == 3) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  auto release = Do(ClientRequest("GET", base + "/a/release"));
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release->body, "3");
  for (auto& w : waits) {
    auto r = w.get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "released");
  }
}

TEST_F(AsyncTest, AnswerAfterStopIsDroppedSafely) {
  Start();
  std::thread client([port = port_] { Exchange(port, "GET", "/a/silent"); });
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  server_->Stop();
  client.join();
  std::lock_guard lock(mu_);
  ASSERT_EQ(kept_.size(), 1u);
  kept_[0](ServerResponse::Text(200, "too late"));  // must neither crash nor leak
}

// ---- listening ----

TEST(ServerListen, ReportsAddressesThatCannotBeUsed) {
  Server first;
  ASSERT_TRUE(first.Listen("127.0.0.1", 0).ok());
  const auto port = std::to_string(first.Port());
  Server second;
  const auto busy = second.Listen("127.0.0.1", port);
  ASSERT_TRUE(busy.failed());
  EXPECT_EQ(busy.text(), "listen tcp 127.0.0.1:" + port + ": bind: Address already in use");
  Server third;
  EXPECT_EQ(third.Listen("", "abc").text(), "listen tcp :abc: invalid port \"abc\"");
  Server fourth;
  EXPECT_TRUE(fourth.Listen("", "70000").failed());
}

TEST(ServerListen, EmptyHostServesLoopbackOnAPickedPort) {
  Server server;
  server.Root().GET("/x", Answer("x"));
  ASSERT_TRUE(server.Listen("", "").ok());
  ASSERT_NE(server.Port(), 0);
  EXPECT_EQ(Exchange(server.Port(), "GET", "/x").body, "x");
}

// ---- upgrade hook ----

TEST(ServerUpgrade, HandsTheConnectionOverWithItsRequest) {
  Server server;
  std::promise<std::string> seen;
  server.Group("/ws").Upgrade("/chat", [&](Upgraded&& up) {
    seen.set_value(std::string(up.request.target()) + " " + std::string(up.request["Upgrade"]));
    boost::system::error_code ec;
    boost::asio::write(
        up.socket,
        boost::asio::buffer(std::string_view("HTTP/1.1 101 Switching Protocols\r\n\r\nhello")), ec);
    up.socket.close(ec);
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
  RawClient c(server.Port());
  c.Send(
      "GET /ws/chat HTTP/1.1\r\nHost: t\r\nConnection: keep-alive, Upgrade\r\nUpgrade: "
      "websocket\r\n\r\n");
  std::string raw;
  EXPECT_TRUE(c.ReadToClose(&raw));
  EXPECT_EQ(raw, "HTTP/1.1 101 Switching Protocols\r\n\r\nhello");
  EXPECT_EQ(seen.get_future().get(), "/ws/chat websocket");
  // The same route without an upgrade.
  EXPECT_EQ(Exchange(server.Port(), "GET", "/ws/chat").status, 426);
}

}  // namespace
}  // namespace net::http
