#include "base/http_exchange.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/http_proxy.h"
#include "base/tls.h"

namespace base::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// An answer body beyond this size fails the request instead of filling memory.
constexpr size_t kMaxResponseBody = 64 * 1024 * 1024;
// The answer's status line and header fields together.
constexpr uint32_t kMaxResponseHead = 100 * 1024;
// The connect limit when a request sets none.
constexpr std::chrono::milliseconds kDefaultConnectLimit{300'000};

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool isAddress(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// "[::1]" for an IPv6 address, the host as it is otherwise.
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Where a request goes and how it is written, from its URL and TLS settings.
struct Target {
  bool https = false;
  std::string host;  // connected to; no brackets
  uint16_t port = 0;
  std::string origin;    // "/path?query" as sent to a server
  std::string absolute;  // "http://host:port/path?query" as sent to a proxy
  std::string name;      // the name in the Host field, verified and sent as SNI (https)
  std::string hostField;
};

// Callers may leave characters that URLs do not allow ('{', '"', '|', '[', non-ASCII bytes) in
// a path or query; they are sent percent-encoded, which a server decodes to the same text. Blanks
// and control characters stay and make the URL malformed.
std::string encodeDisallowed(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t path = url.find_first_of("/?#", scheme == std::string_view::npos ? 0 : scheme + 3);
  if (path == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, path));
  for (char c : url.substr(path)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || std::string_view("\"<>\\^`{|}[]").find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<Target> parseTarget(const Request& r) {
  auto url = boost::urls::parse_uri(r.url);
  std::string encoded;
  if (!url) {
    encoded = encodeDisallowed(r.url);
    url = boost::urls::parse_uri(encoded);
  }
  if (!url) return Fail("malformed URL");
  std::string scheme(url->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Target t;
  t.https = scheme == "https";
  if (!t.https && scheme != "http")
    return Fail(fmt::format("Protocol \"{}\" not supported", scheme));
  const bool tlsRequired = r.tls && r.tls->enabled;
  if (tlsRequired && !t.https) {
    return Fail(fmt::format("Protocol \"{}\" not supported: TLS is required", scheme));
  }
  t.host = std::string(url->host_address());
  if (t.host.empty()) return Fail("No host part in the URL");
  const uint16_t defaultPort = t.https ? 443 : 80;
  t.port = url->has_port() ? url->port_number() : defaultPort;
  if (t.port == 0) return Fail("malformed URL: invalid port");
  t.origin = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) t.origin += "?" + std::string(url->encoded_query());
  t.absolute = scheme + "://" + std::string(url->encoded_host_and_port()) + t.origin;
  // A configured server name stands for the server in the Host field too, as if the URL held it.
  const bool named = tlsRequired && !r.tls->insecureSkipVerify && !r.tls->serverName.empty();
  t.name = named ? r.tls->serverName : t.host;
  t.hostField = bracketed(t.name);
  if (t.port != defaultPort) t.hostField += ":" + std::to_string(t.port);
  return t;
}

// One client context per distinct set of TLS settings, made on the first https request that needs
// it: loading a trust store takes milliseconds and memory, a handshake needs neither again.
Result<std::shared_ptr<tls::ClientContext>> clientContext(const tls::Settings& s) {
  using Key = std::tuple<std::string, std::string, std::string, std::string, bool>;
  static std::mutex mu;  // guards `contexts`: requests start on any thread
  static std::map<Key, std::shared_ptr<tls::ClientContext>> contexts;
  constexpr size_t kMaxContexts = 32;  // direct-mode services each have their own name
  Key key{s.caFile, s.certFile, s.keyFile, s.serverName, s.insecureSkipVerify};
  std::lock_guard lock(mu);
  if (auto it = contexts.find(key); it != contexts.end()) return it->second;
  // The only settings that reach this client are the platform's ("platform.tls.*").
  auto made = tls::ClientContext::Make(s, "platform");
  if (!made) return made.error();
  if (contexts.size() >= kMaxContexts) contexts.clear();
  contexts.emplace(std::move(key), *made);
  return *made;
}

class Impl final : public Exchange, public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& io, Request request, Done done)
      : request_(std::move(request)),
        done_(std::move(done)),
        strand_(asio::make_strand(io)),
        resolver_(strand_),
        socket_(strand_),
        timer_(strand_) {}

  void Begin() {
    asio::post(strand_, [self = shared_from_this()] { self->begin(); });
  }

  void Cancel(std::string detail, std::function<void()> after) override {
    asio::post(strand_,
               [self = shared_from_this(), detail = std::move(detail), after = std::move(after)] {
                 self->fail(detail);
                 if (after) after();
               });
  }

  void EndHere(std::string detail) override {
    if (ended_.exchange(true)) return;
    done_(Failure(request_, detail));
  }

 private:
  enum class Phase { kConnecting, kExchanging };

  // ---- all below on the strand ----

  void begin() {
    if (ended_) return;
    auto target = parseTarget(request_);
    if (!target) return fail(target.error().text());
    target_ = std::move(*target);
    for (const auto& [name, value] : request_.headers) {
      // A line break in a header would let the text start a header (or a request) of its own.
      if (hasLineBreak(name) || hasLineBreak(value) || name.empty()) {
        return fail("invalid header " + (hasLineBreak(name) ? std::string("name") : name));
      }
    }
    if (request_.method.empty() || request_.method.find_first_of(" \t\r\n") != std::string::npos) {
      return fail("invalid method");
    }
    auto proxy = ProxyFor(target_.https ? "https" : "http", target_.host);
    if (!proxy) return fail(proxy.error().text());
    proxy_ = std::move(*proxy);
    if (target_.https) {
      tls::Settings s = request_.tls ? *request_.tls : tls::Settings{};
      s.enabled = true;
      s.serverName = target_.name;
      auto context = clientContext(s);
      if (!context) return fail(context.error().text());
      tlsContext_ = std::move(*context);
    }

    const auto now = Clock::now();
    connectLimit_ =
        request_.connectTimeout.count() > 0 ? request_.connectTimeout : kDefaultConnectLimit;
    connectDeadline_ = now + connectLimit_;
    if (request_.timeout.count() > 0) deadline_ = now + request_.timeout;
    arm(std::min(connectDeadline_, deadline_));

    const std::string& host = proxy_ ? proxy_->host : target_.host;
    const uint16_t port = proxy_ ? proxy_->port : target_.port;
    // An address needs no lookup (and no lookup thread).
    ErrorCode notAddress;
    const auto address = asio::ip::make_address(host, notAddress);
    if (!notAddress) return connect({tcp::endpoint(address, port)});
    resolver_.async_resolve(
        host, std::to_string(port),
        [self = shared_from_this(), host](const ErrorCode& ec, tcp::resolver::results_type found) {
          if (self->ended_) return;
          if (ec) {
            return self->fail(
                fmt::format("Could not resolve {}: {}", self->proxy_ ? "proxy" : "host", host));
          }
          std::vector<tcp::endpoint> endpoints;
          for (const auto& entry : found) endpoints.push_back(entry.endpoint());
          self->connect(std::move(endpoints));
        });
  }

  void connect(std::vector<tcp::endpoint> endpoints) {
    endpoints_ = std::move(endpoints);
    asio::async_connect(socket_, endpoints_,
                        [self = shared_from_this()](const ErrorCode& ec, const tcp::endpoint&) {
                          if (self->ended_) return;
                          if (ec) return self->fail(self->connectFailure(ec));
                          ErrorCode ignored;
                          self->socket_.set_option(tcp::no_delay(true), ignored);
                          if (self->proxy_ && self->target_.https) return self->openTunnel();
                          if (self->target_.https) return self->handshake();
                          self->connected();
                        });
  }

  std::string connectFailure(const ErrorCode& ec) const {
    const std::string where =
        proxy_ ? fmt::format("proxy {}:{}", bracketed(proxy_->host), proxy_->port)
               : fmt::format("{}:{}", bracketed(target_.host), target_.port);
    return fmt::format("Couldn't connect to server ({}: {})", where, ec.message());
  }

  // CONNECT through the proxy; its answer is the tunnel's start or the refusal.
  void openTunnel() {
    const std::string authority = bracketed(target_.host) + ":" + std::to_string(target_.port);
    auto req =
        std::make_shared<bhttp::request<bhttp::empty_body>>(bhttp::verb::connect, authority, 11);
    req->set(bhttp::field::host, authority);
    if (!proxy_->authorization.empty()) {
      req->set(bhttp::field::proxy_authorization, proxy_->authorization);
    }
    bhttp::async_write(
        socket_, *req, [self = shared_from_this(), req](const ErrorCode& ec, size_t) {
          if (self->ended_) return;
          if (ec) return self->fail("Failure when sending data to the proxy: " + ec.message());
          self->readTunnelAnswer();
        });
  }

  void readTunnelAnswer() {
    auto parser = std::make_shared<bhttp::response_parser<bhttp::empty_body>>();
    parser->header_limit(kMaxResponseHead);
    parser->skip(true);  // an answer to CONNECT has no body: the tunnel follows
    bhttp::async_read(
        socket_, buffer_, *parser,
        [self = shared_from_this(), parser](const ErrorCode& ec, size_t) {
          if (self->ended_) return;
          if (ec) return self->fail("Failure when receiving data from the proxy: " + ec.message());
          const unsigned status = parser->get().result_int();
          if (status / 100 != 2) {
            return self->fail(fmt::format("CONNECT tunnel failed, response {}", status));
          }
          if (self->buffer_.size() != 0) return self->fail("the proxy sent data before the TLS");
          self->handshake();
        });
  }

  void handshake() {
    SSL* handle = SSL_new(tlsContext_->native());
    if (handle == nullptr) return fail("TLS handshake failed: " + tls::TakeSslError());
    ssl_.emplace(socket_, handle);  // takes the handle over
    if (!isAddress(target_.name)) SSL_set_tlsext_host_name(handle, target_.name.c_str());
    ssl_->async_handshake(asio::ssl::stream_base::client,
                          [self = shared_from_this()](const ErrorCode& ec) {
                            if (self->ended_) return;
                            if (ec) return self->fail(self->handshakeFailure(ec));
                            self->connected();
                          });
  }

  // The cause of a failed handshake. The verification result is this connection's own (the
  // context is shared by concurrent requests).
  std::string handshakeFailure(const ErrorCode& ec) {
    const long verify = SSL_get_verify_result(ssl_->native_handle());
    const std::string queued = tls::TakeSslError();
    const bool verifying = !(request_.tls && request_.tls->insecureSkipVerify);
    if (verifying && verify != X509_V_OK) return tls::VerifyFailure(verify);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
      return "TLS handshake failed: the server ended the connection";
    }
    return "TLS handshake failed: " + (queued.empty() ? ec.message() : queued);
  }

  void connected() {
    phase_ = Phase::kExchanging;
    arm(deadline_);
    writeRequest();
  }

  void writeRequest() {
    auto& req = req_;
    req.version(11);
    req.method_string(request_.method);
    const bool viaProxy = proxy_ && !target_.https;
    req.target(viaProxy ? target_.absolute : target_.origin);
    for (const auto& [name, value] : request_.headers) req.insert(name, value);
    if (req.find(bhttp::field::host) == req.end()) req.set(bhttp::field::host, target_.hostField);
    if (req.find(bhttp::field::accept) == req.end()) req.set(bhttp::field::accept, "*/*");
    if (viaProxy && !proxy_->authorization.empty()) {
      req.set(bhttp::field::proxy_authorization, proxy_->authorization);
    }
    if (request_.body) {
      req.body() = *request_.body;
      req.content_length(req.body().size());
    }
    withStream([this](auto& stream) {
      bhttp::async_write(stream, req_, [self = shared_from_this()](const ErrorCode& ec, size_t) {
        if (self->ended_) return;
        if (ec) return self->fail("Failure when sending data to the peer: " + ec.message());
        self->readAnswer();
      });
    });
  }

  void readAnswer() {
    parser_.emplace();
    parser_->header_limit(kMaxResponseHead);
    parser_->body_limit(kMaxResponseBody);
    if (request_.method == "HEAD") parser_->skip(true);
    withStream([this](auto& stream) {
      bhttp::async_read(stream, buffer_, *parser_,
                        [self = shared_from_this()](ErrorCode ec, size_t) {
                          if (self->ended_) return;
                          self->onAnswer(ec);
                        });
    });
  }

  void onAnswer(ErrorCode ec) {
    // A TLS server that ends a close-delimited answer without close_notify: the answer is whole.
    if (ec == asio::ssl::error::stream_truncated && parser_->is_header_done()) {
      ec = {};
      parser_->put_eof(ec);
    }
    if (ec == bhttp::error::body_limit) return fail("response body too large");
    if (ec == bhttp::error::end_of_stream) return fail("Empty reply from server");
    if (ec) return fail("Failure when receiving data from the peer: " + ec.message());
    auto& answer = parser_->get();
    const unsigned status = answer.result_int();
    // An interim answer ("100 Continue", "103 Early Hints") precedes the real one.
    if (status >= 100 && status < 200 && status != 101) return readAnswer();
    Response response;
    response.status = status;
    response.contentType = std::string(answer[bhttp::field::content_type]);
    response.body = std::move(answer.body());
    finish(std::move(response));
  }

  template <class F>
  void withStream(F&& f) {
    if (ssl_) {
      f(*ssl_);
    } else {
      f(socket_);
    }
  }

  // The timer ends the request at `when` (none at the time point's maximum).
  void arm(Clock::time_point when) {
    if (when == Clock::time_point::max()) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (ec || self->ended_) return;
      if (self->timer_.expiry() > Clock::now()) return;  // moved on meanwhile
      const bool connecting =
          self->phase_ == Phase::kConnecting && self->connectDeadline_ <= self->deadline_;
      self->fail(connecting ? fmt::format("Timeout was reached: no connection within {} ms",
                                          self->connectLimit_.count())
                            : fmt::format("Timeout was reached: the request took over {} ms",
                                          self->request_.timeout.count()));
    });
  }

  void fail(std::string_view detail) { end(Failure(request_, detail)); }
  void finish(Response response) { end(std::move(response)); }

  void end(Result<Response> outcome) {
    if (ended_.exchange(true)) return;
    ErrorCode ignored;
    timer_.cancel();
    resolver_.cancel();
    socket_.close(ignored);
    done_(std::move(outcome));
  }

  Request request_;
  Done done_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::optional<asio::ssl::stream<tcp::socket&>> ssl_;  // https: over `socket_`
  std::shared_ptr<tls::ClientContext> tlsContext_;
  Target target_;
  std::optional<Proxy> proxy_;
  std::vector<tcp::endpoint> endpoints_;
  Phase phase_ = Phase::kConnecting;
  std::chrono::milliseconds connectLimit_{0};
  Clock::time_point connectDeadline_ = Clock::time_point::max();
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> req_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
  std::atomic<bool> ended_{false};
};

// "GET" -> "Get", the way a failed request names its method.
std::string methodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

// The URL without its query string and fragment: queries may carry secrets.
std::string_view withoutQuery(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

std::shared_ptr<Exchange> Start(asio::io_context& io, Request request, Done done) {
  auto exchange = std::make_shared<Impl>(io, std::move(request), std::move(done));
  exchange->Begin();
  return exchange;
}

Error Failure(const Request& request, std::string_view detail) {
  std::string text = methodWord(request.method);
  text.append(" \"").append(withoutQuery(request.url)).append("\": ").append(detail);
  return Fail(std::move(text));
}

}  // namespace base::http::detail
