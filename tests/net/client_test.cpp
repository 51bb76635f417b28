#include "net/client.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/connect_proxy.h"

namespace net::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback server that takes one request, hands its raw text to the test and answers with a
// canned response (or, with an empty response, keeps the connection open without answering).
class OneRequestServer {
 public:
  explicit OneRequestServer(std::string response) : response_(std::move(response)) {
    acceptor_.async_accept(socket_, [this](boost::system::error_code ec) {
      if (!ec) readHead();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OneRequestServer() {
    io_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The raw request (head and body); waits at most two seconds.
  std::string request() {
    if (received_.wait_for(2s) != std::future_status::ready) return "<no request>";
    return received_.get();
  }

 private:
  void readHead() {
    asio::async_read_until(socket_, asio::dynamic_buffer(buf_), "\r\n\r\n",
                           [this](boost::system::error_code ec, size_t headEnd) {
                             if (ec) return;
                             readBody(headEnd + bodyLength(buf_.substr(0, headEnd)));
                           });
  }
  static size_t bodyLength(const std::string& head) {
    const auto at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  }
  void readBody(size_t total) {
    if (buf_.size() >= total) return answer();
    asio::async_read(socket_, asio::dynamic_buffer(buf_),
                     asio::transfer_exactly(total - buf_.size()),
                     [this, total](boost::system::error_code ec, size_t) {
                       if (!ec) readBody(total);
                     });
  }
  void answer() {
    got_.set_value(buf_);
    if (response_.empty()) return;  // never answer
    asio::async_write(socket_, asio::buffer(response_),
                      [this](boost::system::error_code, size_t) { socket_.close(); });
  }

  std::string response_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket socket_{io_};
  std::string buf_;
  std::promise<std::string> got_;
  std::future<std::string> received_ = got_.get_future();
  std::thread thread_;
};

// A loopback port with nothing listening on it.
int closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Sets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

const std::string kJsonOk =
    "HTTP/1.1 201 Created\r\nContent-Type: application/json; charset=utf-8\r\n"
    "Content-Length: 8\r\nConnection: close\r\n\r\n{\"a\":1}\n";

TEST(HttpClient, SendsMethodPathHeadersAndBodyAndReadsTheAnswer) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string wantLine;
  };
  for (const auto& c : {
           Case{"GET", std::nullopt, "GET /a%20b?x=1&y=2 HTTP/1.1"},
           Case{"POST", std::string(5000, 'x'), "POST /a%20b?x=1&y=2 HTTP/1.1"},
           Case{"PATCH", std::string("{\"k\":\"v\"}"), "PATCH /a%20b?x=1&y=2 HTTP/1.1"},
           Case{"DELETE", std::nullopt, "DELETE /a%20b?x=1&y=2 HTTP/1.1"},
       }) {
    SCOPED_TRACE(c.method);
    OneRequestServer server(kJsonOk);
    Request req;
    req.method = c.method;
    req.url = server.base() + "/a%20b?x=1&y=2";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", ""}, {"X-Id", "7"}};
    req.body = c.body;
    req.timeout = 5s;
    auto resp = Do(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->contentType, "application/json; charset=utf-8");
    EXPECT_EQ(resp->body, "{\"a\":1}\n");

    const std::string raw = server.request();
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), c.wantLine);
    EXPECT_NE(raw.find("\r\nAuthorization:"), std::string::npos) << "empty header is sent";
    EXPECT_NE(raw.find("\r\nX-Id: 7\r\n"), std::string::npos);
    EXPECT_EQ(raw.find("Expect:"), std::string::npos);
    const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, c.body.value_or(""));
  }
}

TEST(HttpClient, CharactersUrlsDoNotAllowAreSentEncodedAndBlanksRefused) {
  OneRequestServer server(kJsonOk);
  Request req;
  req.method = "POST";
  req.url = server.base() + "/sim/send?action=run&data={\"a\":[1|2]}&t=é";
  req.timeout = 5s;
  auto resp = Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  const std::string raw = server.request();
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")),
            "POST /sim/send?action=run&data=%7B%22a%22:%5B1%7C2%5D%7D&t=%C3%A9 HTTP/1.1");

  req.url = server.base() + "/a b";
  auto blank = Do(req);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().text(), "Post \"" + server.base() + "/a b\": malformed URL");
}

TEST(HttpClient, RefusedConnectionNamesMethodAndUrlWithoutQuery) {
  Request req;
  req.url =
      "http://127.0.0.1:" + std::to_string(closedPort()) + "/core/auth/token?appsecret=s3cr3t";
  auto resp = Do(req);
  ASSERT_FALSE(resp.ok());
  const std::string text = resp.error().text();
  EXPECT_EQ(text.rfind("Get \"http://127.0.0.1:", 0), 0u) << text;
  EXPECT_NE(text.find("/core/auth/token\": "), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(resp.error().kind(), base::ErrorKind::kNotDelivered);
}

TEST(HttpClient, WholeRequestTimeOutEndsASilentRequest) {
  OneRequestServer server("");  // reads the request, never answers
  Request req;
  req.method = "POST";
  req.url = server.base() + "/slow?token=t0k3n";
  req.body = "{}";
  req.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto resp = Do(req);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.ok());
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 250ms);
  EXPECT_NE(resp.error().text().find("Post \"" + server.base() + "/slow\": "), std::string::npos)
      << resp.error().text();
  EXPECT_EQ(resp.error().text().find("t0k3n"), std::string::npos);
  EXPECT_EQ(resp.error().kind(), base::ErrorKind::kOther);  // written: the server may be at it
}

TEST(HttpClient, HeaderWithALineBreakIsRefusedBeforeSending) {
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  req.headers = {{"Authorization", "tok\r\nX-Evil: 1"}};
  auto resp = Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().text().find("invalid header Authorization"), std::string::npos)
      << resp.error().text();
}

TEST(HttpClient, ProxyIsTakenFromTheEnvironment) {
  OneRequestServer proxy(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Request req;
  req.url = "http://platform.invalid:9000/core/node";
  req.timeout = 5s;
  auto resp = [&] {
    EnvVar env("http_proxy", proxy.base());
    return Do(req);
  }();
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(resp->contentType, "text/plain");
  const std::string raw = proxy.request();
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "GET http://platform.invalid:9000/core/node HTTP/1.1");
}

TEST(HttpClient, AnswersAreReadWholeHoweverTheyAreFramed) {
  struct Case {
    const char* what;
    std::string method, answer;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n",
       200, "{\"a\":1}"},
      {"ended by closing", "GET",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", 200, "until the end"},
      {"an interim answer first", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 404,
       "no"},
      {"HEAD: the length names no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n",
       200, ""},
      {"no content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneRequestServer server(c.answer);
    Request req;
    req.method = c.method;
    req.url = server.base() + "/x";
    req.timeout = 5s;
    auto resp = Do(req);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    const std::string raw = server.request();
    EXPECT_NE(raw.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos)
        << raw;
    EXPECT_NE(raw.find("\r\nAccept: */*\r\n"), std::string::npos) << raw;
  }
}

TEST(HttpClient, AnswerBodyBeyondTheLimitFailsTheRequest) {
  for (const std::string head :
       {"Content-Length: 67108865\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n4000001\r\n"}) {
    SCOPED_TRACE(head);
    OneRequestServer server("HTTP/1.1 200 OK\r\n" + head + "xyz");
    Request req;
    req.url = server.base() + "/big?k=1";
    req.timeout = 5s;
    auto resp = Do(req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().text(), "Get \"" + server.base() + "/big\": response body too large");
  }
}

TEST(HttpClient, NoProxyHostsAreReachedDirectly) {
  OneRequestServer server(kJsonOk);
  EnvVar proxy("http_proxy", "http://127.0.0.1:" + std::to_string(closedPort()));
  EnvVar exempt("no_proxy", "localhost,127.0.0.1");
  Request req;
  req.url = server.base() + "/direct";
  req.timeout = 5s;
  auto resp = Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(server.request().substr(0, 19), "GET /direct HTTP/1.");
}

TEST(HttpClient, HttpsThroughAProxyOpensATunnelAndNamesARefusal) {
  for (int refusal : {0, 407}) {
    SCOPED_TRACE(refusal);
    testsupport::ConnectProxy proxy(refusal);
    // Behind the tunnel a server that never answers the TLS handshake: the connect limit, which
    // covers the tunnel and the handshake, ends the request.
    OneRequestServer server("");
    EnvVar env("https_proxy", proxy.url());
    Request req;
    req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/t?secret=1";
    req.timeout = 5s;
    req.connectTimeout = 500ms;
    auto resp = Do(req);
    ASSERT_FALSE(resp.ok());
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(heads[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority);
    const std::string prefix = "Get \"https://" + authority + "/t\": ";
    EXPECT_EQ(resp.error().text().rfind(prefix, 0), 0u) << resp.error().text();
    EXPECT_EQ(resp.error().text(),
              prefix + (refusal != 0 ? "CONNECT tunnel failed, response 407"
                                     : "Timeout was reached: no connection within 500 ms"));
    EXPECT_EQ(resp.error().kind(), base::ErrorKind::kNotDelivered);
  }
}

TEST(HttpClient, ProxyOfAnotherSchemeFailsTheRequestWithoutSendingIt) {
  EnvVar env("all_proxy", "socks5://127.0.0.1:1080");
  Request req;
  req.url = "http://platform.invalid/x";
  auto resp = Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().text().find("only http:// proxies are supported"), std::string::npos)
      << resp.error().text();
}

TEST(HttpClient, JsonContentTypes) {
  for (std::string_view yes : {"application/json", "application/json; charset=utf-8",
                               "Application/JSON", "application/problem+json", "text/json"}) {
    EXPECT_TRUE(IsJsonContentType(yes)) << yes;
  }
  for (std::string_view no : {"", "text/plain", "application/jsonx", "application/octet-stream",
                              "text/html; charset=json"}) {
    EXPECT_FALSE(IsJsonContentType(no)) << no;
  }
}

}  // namespace
}  // namespace net::http
