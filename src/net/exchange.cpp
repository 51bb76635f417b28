#include "net/exchange.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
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
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "net/proxy.h"
#include "net/tls.h"

namespace net::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// An answer body beyond this size fails the request instead of filling memory.
constexpr size_t kMaxResponseBody = size_t{64} * 1024 * 1024;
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

base::Result<Target> parseTarget(const Request& r) {
  auto url = boost::urls::parse_uri(r.url);
  std::string encoded;
  if (!url) {
    encoded = encodeDisallowed(r.url);
    url = boost::urls::parse_uri(encoded);
  }
  if (!url) return base::Fail("malformed URL");
  std::string scheme(url->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Target t;
  t.https = scheme == "https";
  if (!t.https && scheme != "http")
    return base::Fail(fmt::format("Protocol \"{}\" not supported", scheme));
  const bool tlsRequired = r.tls && r.tls->enabled;
  if (tlsRequired && !t.https) {
    return base::Fail(fmt::format("Protocol \"{}\" not supported: TLS is required", scheme));
  }
  t.host = std::string(url->host_address());
  if (t.host.empty()) return base::Fail("No host part in the URL");
  const uint16_t defaultPort = t.https ? 443 : 80;
  t.port = url->has_port() ? url->port_number() : defaultPort;
  if (t.port == 0) return base::Fail("malformed URL: invalid port");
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
base::Result<std::shared_ptr<tls::ClientContext>> clientContext(const tls::Settings& s) {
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

// The connection counters of a pool, shared with its connections (a connection that a request
// still holds may outlive the pool).
struct Counters {
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> reused{0};
  std::atomic<size_t> open{0};
  std::atomic<size_t> idle{0};
};

// One connection to a server (or to a proxy, or through a proxy's tunnel). Used by one request at
// a time, on that request's strand; idle in the pool in between.
struct Conn {
  Conn(asio::io_context& io, std::shared_ptr<Counters> c)
      : socket(io), counters(std::move(c)), idleTimer(io) {}
  ~Conn() {
    if (counted) --counters->open;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void close() {
    ErrorCode ignored;
    socket.close(ignored);
  }

  // Whether an idle connection may carry a request: the server has not closed it, and (plain
  // HTTP) has sent nothing unasked, which would be read as the next answer. TLS may hold records
  // of its own (a session ticket); a connection closed under them is found by the request.
  bool usable() {
    if (!socket.is_open()) return false;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) return ssl.has_value();
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  tcp::socket socket;
  std::optional<asio::ssl::stream<tcp::socket&>> ssl;  // https: over `socket`
  bool counted = false;                                // counted in `open` (connected)
  std::shared_ptr<Counters> counters;
  // The pool's, under its mutex.
  asio::steady_timer idleTimer;
  uint64_t idleRound = 0;  // tells an idle time-out from one of an earlier idle spell
};

}  // namespace

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::io_context& io, PoolOptions options)
      : io_(io), options_(options), resolver_(asio::make_strand(io)) {}

  asio::io_context& io() { return io_; }
  const std::shared_ptr<Counters>& counters() const { return counters_; }

  // Looks `host` up; `handler` (bound to the caller's executor) receives the result. One resolver
  // serves every request: it runs on a strand of its own.
  template <class Handler>
  void Resolve(std::string host, std::string port, Handler handler) {
    asio::post(resolver_.get_executor(),
               [self = shared_from_this(), host = std::move(host), port = std::move(port),
                handler = std::move(handler)]() mutable {
                 self->resolver_.async_resolve(host, port, std::move(handler));
               });
  }

  // An idle connection for `key`, the most recently used first; null when there is none.
  std::shared_ptr<Conn> Take(const std::string& key) {
    for (;;) {
      std::shared_ptr<Conn> conn;
      {
        std::lock_guard lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        conn = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) idle_.erase(it);
        --counters_->idle;
        conn->idleTimer.cancel();
        ++conn->idleRound;
      }
      if (conn->usable()) return conn;
      conn->close();
    }
  }

  // Keeps `conn` for a later request to `key` (closed after the idle time-out), or closes it when
  // `key` has its fill of idle connections or the pool is closed.
  void Put(const std::string& key, std::shared_ptr<Conn> conn) {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (closed_ || list.size() >= options_.maxIdlePerHost) {
      if (list.empty()) idle_.erase(key);
      conn->close();
      return;
    }
    const uint64_t round = ++conn->idleRound;
    conn->idleTimer.expires_after(options_.idleTimeout);
    conn->idleTimer.async_wait([weakPool = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn),
                                key, round](const ErrorCode& ec) {
      if (ec) return;
      auto self = weakPool.lock();
      auto idle = weakConn.lock();
      if (self && idle) self->expire(key, *idle, round);
    });
    list.push_back(std::move(conn));
    ++counters_->idle;
  }

  // Closes every idle connection; none is kept from now on.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, list] : idle_) {
      for (auto& conn : list) {
        conn->idleTimer.cancel();
        conn->close();
        --counters_->idle;
      }
    }
    idle_.clear();
  }

 private:
  void expire(const std::string& key, Conn& conn, uint64_t round) {
    std::lock_guard lock(mu_);
    if (conn.idleRound != round) return;  // taken meanwhile
    auto it = idle_.find(key);
    if (it == idle_.end()) return;
    auto& list = it->second;
    for (auto c = list.begin(); c != list.end(); ++c) {
      if (c->get() != &conn) continue;
      conn.close();
      list.erase(c);
      --counters_->idle;
      break;
    }
    if (list.empty()) idle_.erase(it);
  }

  asio::io_context& io_;
  const PoolOptions options_;
  const std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  tcp::resolver resolver_;
  // Guards `idle_`, `closed_` and the idle connections' timers: requests on any thread take and
  // give back connections.
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle_;
  bool closed_ = false;
};

namespace {

// The connections a request may share: the same scheme, host, port, TLS settings and proxy. The
// fields are joined with NUL, which neither a name nor a file path holds, so two different
// settings never make the same key.
std::string poolKey(const Target& t, const Request& r, const std::optional<Proxy>& proxy) {
  std::string key;
  auto add = [&key](std::string_view field) {
    key.append(field);
    key.push_back('\0');
  };
  std::string host = t.host;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  add(t.https ? "https" : "http");
  add(host);
  add(std::to_string(t.port));
  if (t.https) {
    const tls::Settings s = r.tls ? *r.tls : tls::Settings{};
    add(s.caFile);
    add(s.certFile);
    add(s.keyFile);
    add(t.name);
    add(s.insecureSkipVerify ? "insecure" : "verified");
  }
  if (proxy) {
    add(proxy->host);
    add(std::to_string(proxy->port));
    add(proxy->authorization);
  }
  return key;
}

// The ways a server's end shows on a kept-alive connection that it closed while idle.
bool closedByPeer(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated;
}

class Impl final : public Exchange, public std::enable_shared_from_this<Impl> {
 public:
  Impl(std::shared_ptr<Pool> pool, Request request, Done done)
      : pool_(std::move(pool)),
        request_(std::move(request)),
        done_(std::move(done)),
        strand_(asio::make_strand(pool_->io())),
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
    done_(Failure(request_, detail, kindNow()));
  }

  bool Begun() const override { return begun_; }

 private:
  // Up to kWriting the request has surely not reached the server's handler.
  enum class Phase { kConnecting, kWriting, kReading };

  // ---- all below on the strand ----

  // Runs `f` on this request's strand whatever executor the I/O object has: connections move
  // from request to request.
  template <class F>
  auto onStrand(F&& f) {
    return asio::bind_executor(strand_, std::forward<F>(f));
  }

  void begin() {
    begun_ = true;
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
    key_ = poolKey(target_, request_, proxy_);
    connectLimit_ =
        request_.connectTimeout.count() > 0 ? request_.connectTimeout : kDefaultConnectLimit;
    if (request_.timeout.count() > 0) deadline_ = Clock::now() + request_.timeout;

    if (auto idle = pool_->Take(key_)) {
      conn_ = std::move(idle);
      reused_ = true;
      ++pool_->counters()->reused;
      return connected();
    }
    open();
  }

  // A new connection: lookup, connect, the proxy's tunnel and the TLS handshake.
  void open() {
    phase_ = Phase::kConnecting;
    reused_ = false;
    conn_ = std::make_shared<Conn>(pool_->io(), pool_->counters());
    connectDeadline_ = Clock::now() + connectLimit_;
    arm(std::min(connectDeadline_, deadline_));

    const std::string& host = proxy_ ? proxy_->host : target_.host;
    const uint16_t port = proxy_ ? proxy_->port : target_.port;
    // An address needs no lookup (and no lookup thread).
    ErrorCode notAddress;
    const auto address = asio::ip::make_address(host, notAddress);
    if (!notAddress) return connect({tcp::endpoint(address, port)});
    pool_->Resolve(host, std::to_string(port),
                   onStrand([self = shared_from_this(), host](
                                const ErrorCode& ec, const tcp::resolver::results_type& found) {
                     if (self->ended_) return;
                     if (ec) {
                       return self->fail(fmt::format("Could not resolve {}: {}",
                                                     self->proxy_ ? "proxy" : "host", host));
                     }
                     std::vector<tcp::endpoint> endpoints;
                     for (const auto& entry : found) endpoints.push_back(entry.endpoint());
                     self->connect(std::move(endpoints));
                   }));
  }

  void connect(std::vector<tcp::endpoint> endpoints) {
    endpoints_ = std::move(endpoints);
    asio::async_connect(
        conn_->socket, endpoints_,
        onStrand([self = shared_from_this()](const ErrorCode& ec, const tcp::endpoint&) {
          if (self->ended_) return;
          if (ec) return self->fail(self->connectFailure(ec));
          self->conn_->counted = true;
          ++self->pool_->counters()->open;
          ++self->pool_->counters()->opened;
          ErrorCode ignored;
          self->conn_->socket.set_option(tcp::no_delay(true), ignored);
          if (self->proxy_ && self->target_.https) return self->openTunnel();
          if (self->target_.https) return self->handshake();
          self->connected();
        }));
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
        conn_->socket, *req,
        onStrand([self = shared_from_this(), req](const ErrorCode& ec, size_t) {
          if (self->ended_) return;
          if (ec) return self->fail("Failure when sending data to the proxy: " + ec.message());
          self->readTunnelAnswer();
        }));
  }

  void readTunnelAnswer() {
    auto parser = std::make_shared<bhttp::response_parser<bhttp::empty_body>>();
    parser->header_limit(kMaxResponseHead);
    parser->skip(true);  // an answer to CONNECT has no body: the tunnel follows
    bhttp::async_read(
        conn_->socket, buffer_, *parser,
        onStrand([self = shared_from_this(), parser](const ErrorCode& ec, size_t) {
          if (self->ended_) return;
          if (ec) return self->fail("Failure when receiving data from the proxy: " + ec.message());
          const unsigned status = parser->get().result_int();
          if (status / 100 != 2) {
            return self->fail(fmt::format("CONNECT tunnel failed, response {}", status));
          }
          if (self->buffer_.size() != 0) return self->fail("the proxy sent data before the TLS");
          self->handshake();
        }));
  }

  void handshake() {
    SSL* handle = SSL_new(tlsContext_->native());
    if (handle == nullptr) return fail("TLS handshake failed: " + tls::TakeSslError());
    conn_->ssl.emplace(conn_->socket, handle);  // takes the handle over
    if (!isAddress(target_.name)) tls::SetServerName(handle, target_.name);
    conn_->ssl->async_handshake(asio::ssl::stream_base::client,
                                onStrand([self = shared_from_this()](const ErrorCode& ec) {
                                  if (self->ended_) return;
                                  if (ec) return self->fail(self->handshakeFailure(ec));
                                  self->connected();
                                }));
  }

  // The cause of a failed handshake. The verification result is this connection's own (the
  // context is shared by concurrent requests).
  std::string handshakeFailure(const ErrorCode& ec) {
    const long verify = SSL_get_verify_result(conn_->ssl->native_handle());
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
    phase_ = Phase::kWriting;
    arm(deadline_);
    writeRequest();
  }

  void buildRequest() {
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
    built_ = true;
  }

  void writeRequest() {
    if (!built_) buildRequest();
    withStream([this](auto& stream) {
      bhttp::async_write(
          stream, req_, onStrand([self = shared_from_this()](const ErrorCode& ec, size_t) {
            if (self->ended_) return;
            if (ec) {
              if (self->mayResend(ec)) return self->resend();
              return self->fail("Failure when sending data to the peer: " + ec.message());
            }
            self->phase_ = Phase::kReading;
            self->readAnswer();
          }));
    });
  }

  void readAnswer() {
    parser_.emplace();
    parser_->header_limit(kMaxResponseHead);
    parser_->body_limit(kMaxResponseBody);
    if (request_.method == "HEAD") parser_->skip(true);
    withStream([this](auto& stream) {
      bhttp::async_read(stream, buffer_, *parser_,
                        onStrand([self = shared_from_this()](ErrorCode ec, size_t) {
                          if (self->ended_) return;
                          self->onAnswer(ec);
                        }));
    });
  }

  // A reused connection that the server closed before answering anything: the request did not
  // reach it (a server closes idle connections only), so it goes again on a new connection, once.
  bool mayResend(const ErrorCode& ec) const {
    const bool nothingBack = !interim_ && buffer_.size() == 0 && (!parser_ || !parser_->got_some());
    return reused_ && !resent_ && nothingBack && closedByPeer(ec);
  }

  void resend() {
    resent_ = true;
    conn_->close();
    buffer_.clear();
    parser_.reset();
    open();
  }

  void onAnswer(ErrorCode ec) {
    if (ec && mayResend(ec)) return resend();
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
    if (status >= 100 && status < 200 && status != 101) {
      interim_ = true;
      return readAnswer();
    }
    // HTTP/1.1 keeps the connection unless either side said "close"; an answer that ran to the
    // end of the stream, or left bytes behind, leaves nothing to reuse.
    const bool reusable = answer.version() == 11 && answer.keep_alive() && !parser_->need_eof() &&
                          buffer_.size() == 0;
    Response response;
    response.status = status;
    response.contentType = std::string(answer[bhttp::field::content_type]);
    response.body = std::move(answer.body());
    end(std::move(response), reusable);
  }

  template <class F>
  void withStream(F&& f) {
    if (conn_->ssl) {
      f(*conn_->ssl);
    } else {
      f(conn_->socket);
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

  base::ErrorKind kindNow() const {
    return phase_ == Phase::kReading ? base::ErrorKind::kOther : base::ErrorKind::kNotDelivered;
  }

  void fail(std::string_view detail) { end(Failure(request_, detail, kindNow()), false); }

  // The connection goes back to the pool when `reusable`, else it is closed. It stays this
  // request's object until the request is destroyed: an operation may still be under way on it.
  void end(base::Result<Response> outcome, bool reusable) {
    if (ended_.exchange(true)) return;
    timer_.cancel();
    if (conn_) {
      if (reusable) {
        pool_->Put(key_, std::move(conn_));
      } else {
        conn_->close();
      }
    }
    done_(std::move(outcome));
  }

  std::shared_ptr<Pool> pool_;
  Request request_;
  Done done_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<tls::ClientContext> tlsContext_;
  Target target_;
  std::optional<Proxy> proxy_;
  std::string key_;
  std::vector<tcp::endpoint> endpoints_;
  std::atomic<Phase> phase_{Phase::kConnecting};  // also read by EndHere, off the strand
  bool reused_ = false;                           // `conn_` came from the pool
  bool resent_ = false;                           // sent again once already
  bool interim_ = false;                          // an interim answer was read
  bool built_ = false;
  std::chrono::milliseconds connectLimit_{0};
  Clock::time_point connectDeadline_ = Clock::time_point::max();
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> req_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> begun_{false};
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

std::shared_ptr<Pool> MakePool(asio::io_context& io, PoolOptions options) {
  return std::make_shared<Pool>(io, options);
}

PoolStats StatsOf(const Pool& pool) {
  const auto& c = *pool.counters();
  return PoolStats{c.opened.load(), c.reused.load(), c.open.load(), c.idle.load()};
}

void Close(Pool& pool) { pool.Close(); }

std::shared_ptr<Exchange> Start(const std::shared_ptr<Pool>& pool, Request request, Done done) {
  auto exchange = std::make_shared<Impl>(pool, std::move(request), std::move(done));
  exchange->Begin();
  return exchange;
}

base::Error Failure(const Request& request, std::string_view detail, base::ErrorKind kind) {
  std::string text = methodWord(request.method);
  text.append(" \"").append(withoutQuery(request.url)).append("\": ").append(detail);
  return base::Error::Fail(std::move(text), kind);
}

}  // namespace net::http::detail
