#pragma once
// Incoming HTTP/1.1: a router with route groups and per-group middleware, and an asynchronous
// server that serves it on its own I/O threads. Asio and Beast stay in the .cpp files; the
// upgrade hook that hands over a raw socket is declared in net/upgrade.h.
//
// Threads: handlers and middleware run on the server's I/O threads, one request of a connection
// at a time. A handler answers through its Reply, at once or later from any thread. Handlers must
// not block: the server has few I/O threads (ServerOptions::threads); long work goes elsewhere
// and answers later.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace net {
class AllowList;
}
namespace boost::asio {
class io_context;
}

namespace net::http {

// Header fields in arrival order; names are compared without regard to letter case.
class Headers {
 public:
  // Appends a field (a name may occur more than once).
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of that name, or none.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value of that name, or an empty text.
  std::string_view Value(std::string_view name) const { return Get(name).value_or(""); }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as the router sees it, with the body read whole. Valid for the duration of the
// handler call; a handler that answers later copies (or moves out) what it needs.
struct ServerRequest {
  std::string method;  // as received, e.g. "POST"
  std::string target;  // as received: path and optional "?query"
  std::string path;    // the target up to '?', not percent-decoded
  std::string query;   // the part after '?', empty when none
  Headers headers;
  std::string body;
  std::string remote;  // peer address "ip:port"
  bool keepAlive = true;
  // Filled by the router: the matched route pattern with its group prefix (e.g.
  // "/zavo/swagger/*any"), empty for an unmatched request, and the values of its ":name" and
  // "*name" segments ("*any" gets the rest of the path after the prefix, without a leading '/').
  std::string route;
  std::map<std::string, std::string, std::less<>> params;

  std::string_view Param(std::string_view name) const;
};

inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

struct ServerResponse {
  int status = 200;
  Headers headers;  // Content-Length, Connection and Date are set by the server
  std::string body;

  // `body` is JSON text; Content-Type kJsonContentType.
  static ServerResponse Json(int status, std::string body);
  // Content-Type kTextContentType.
  static ServerResponse Text(int status, std::string body);
  static ServerResponse Bytes(int status, std::string_view contentType, std::string body);
  // No body and no Content-Type.
  static ServerResponse Empty(int status = 200);
};

// The one answer to one request. Copyable; all copies share the answer. Invoke it once, from any
// thread, at once or later; the response is written on the connection's own strand. Later
// invocations are ignored. When the last copy is dropped without an answer the client gets 500.
// After Server::Stop an answer is dropped silently.
class Reply {
 public:
  Reply() = default;  // an empty reply (answers nothing)
  // The sink receives the response once, on the invoking thread.
  explicit Reply(std::function<void(ServerResponse)> sink);

  void operator()(ServerResponse response) const { Send(std::move(response)); }
  void Send(ServerResponse response) const;
  bool Sent() const;
  // A reply that passes the response through `transform` (on the invoking thread) and then
  // sends it through this one. Used by middleware that rewrites answers.
  Reply Wrap(std::function<void(ServerResponse&)> transform) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Handler = std::function<void(ServerRequest& request, Reply reply)>;
// Runs before the handler: call `next(request, reply)` to continue (possibly with a wrapped
// reply), or answer through `reply` and do not call it.
using Middleware = std::function<void(ServerRequest& request, Reply reply, const Handler& next)>;

class UpgradeHandler;  // net/upgrade.h
class Router;

// A set of routes under one path prefix, with middleware. A group's middleware apply, in the
// order they were added, to every route of the group (also those added before the middleware)
// and to the group's 404 and 405 answers.
class RouteGroup {
 public:
  RouteGroup(const RouteGroup&) = delete;
  RouteGroup& operator=(const RouteGroup&) = delete;

  const std::string& Prefix() const { return prefix_; }
  void Use(Middleware middleware);
  // `path` is relative to the prefix and starts with '/'. Segments ":name" match one segment;
  // a last segment "*name" matches the rest of the path (also nothing). Static segments win over
  // ":name", which wins over "*name". The same method and pattern twice: the later one wins.
  void Handle(std::string method, std::string_view path, Handler handler);
  void GET(std::string_view path, Handler handler) { Handle("GET", path, std::move(handler)); }
  void POST(std::string_view path, Handler handler) { Handle("POST", path, std::move(handler)); }
  // A "GET" route whose upgrade requests (Connection: upgrade) are handed over with their socket;
  // middleware do not apply. Other requests to it are answered 426.
  void Upgrade(std::string_view path, UpgradeHandler handler);

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

// Answers (text/plain; charset=utf-8):
//  - no route matches the path: 404 "404 page not found", through the middleware of the group
//    with the longest prefix that covers the path ("/zavo" covers "/zavo" and "/zavo/...");
//  - a route matches the path but not the method: 405 "405 method not allowed" with an Allow
//    header, through the middleware of that route's group;
//  - a handler or middleware that throws: 500 "500 internal server error".
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The group of that prefix ("" or "/" is the root group, without middleware unless added),
  // made on first use. The reference stays valid for the router's life.
  RouteGroup& Group(std::string prefix);
  RouteGroup& Root() { return Group(""); }

  // Routes one request and runs its group's middleware and handler. Used by the server; exposed
  // for tests.
  void Dispatch(ServerRequest& request, const Reply& reply) const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  friend class RouteGroup;
  std::unique_ptr<Impl> impl_;
};

// Response compression: gzip at `level` for requests whose Accept-Encoding accepts gzip, unless
// skipped. Sets Content-Encoding: gzip and adds Vary: Accept-Encoding. Empty bodies and answers
// that already carry a Content-Encoding are sent as they are.
struct GzipOptions {
  int level = 5;  // zlib level, 1 (fast) to 9 (small); -1 is zlib's default
  // Requests whose matched route pattern equals one of these (with the group prefix, e.g.
  // "/zavo/swagger/*any") are not compressed.
  std::vector<std::string> skipRoutes;
  // Requests whose path starts with one of these are not compressed.
  std::vector<std::string> skipPathPrefixes;
  // Further rule; true skips.
  std::function<bool(const ServerRequest&)> skip;
};
Middleware Gzip(GzipOptions options);

// True when an Accept-Encoding value accepts gzip ("gzip" or "*" with a non-zero q).
bool AcceptsGzip(std::string_view acceptEncoding);

struct ServerOptions {
  // The process's event loop to serve on (not owned; it must outlive the server and be stopped
  // before the server is destroyed). Null: the server runs a context of its own on `threads`
  // threads (tools and tests).
  boost::asio::io_context* context = nullptr;
  // How many threads run `context`; 0: not known. With one, a connection's handlers cannot overlap
  // and run on the context's executor; otherwise each connection gets a strand.
  int contextThreads = 0;
  int threads = 2;  // I/O threads owned by the server without `context`
  std::size_t bodyLimit = std::size_t{16} * 1024 * 1024;  // larger bodies are answered 413
  std::size_t headerLimit = std::size_t{16} * 1024;       // larger heads are answered 431
  std::chrono::milliseconds headerTimeout{
      10'000};                                     // from a request's first byte to its end of head
  std::chrono::milliseconds bodyTimeout{30'000};   // reading the body
  std::chrono::milliseconds idleTimeout{60'000};   // keep-alive wait for the next request
  std::chrono::milliseconds writeTimeout{30'000};  // writing one response
  std::chrono::milliseconds handlerTimeout{60'000};  // a handler that has not answered: 503
  std::size_t maxConnections = 1024;                 // further connections are closed at once
  // Sources that may send requests (net/allow_list.h); null or empty: everyone. A request from
  // any other address is answered 403 {"code":403,"desc":"forbidden"} as soon as its head is
  // read, without reading its body (upgrade requests included), and the connection is closed.
  std::shared_ptr<const net::AllowList> allowFrom{};
  // Called for each refused request, on the connection's strand, with the source address (without
  // port or brackets) and the prefix of the route group covering the path ("/" for the root).
  std::function<void(const std::string& source, const std::string& group)> onForbidden{};
};

// Serves a router. The router must outlive the server and is not changed after Listen.
class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router() { return router_; }
  RouteGroup& Group(std::string prefix) { return router_.Group(std::move(prefix)); }
  RouteGroup& Root() { return router_.Root(); }

  // Binds host:port and starts serving on the I/O threads. An empty host (or "::") is every
  // interface, IPv6 and IPv4; "0.0.0.0" every IPv4 interface. Port 0 (or an empty port) lets the
  // system pick one (see Port). Fails, without serving, on an invalid host or port text or when
  // the address cannot be bound ("listen tcp :8080: bind: Address already in use"). Call once.
  base::Error Listen(std::string_view host, std::string_view port);
  base::Error Listen(std::string_view host, std::uint16_t port) {
    return Listen(host, std::string_view(std::to_string(port)));
  }
  // The bound port, 0 before Listen.
  std::uint16_t Port() const;
  // TCP connections accepted so far (also those closed at once for maxConnections). Any thread.
  std::uint64_t Accepted() const;
  // Called once, on an I/O thread, if accepting fails for good while serving.
  void OnFailure(std::function<void(const base::Error&)> callback);

  // Closes the listener, drops answers still to come and, with a context of its own, closes every
  // connection and joins the I/O threads. On the process's loop the connections end when the loop
  // is stopped and destroyed. Idempotent. Not to be called from a handler.
  void Stop();

  struct Impl;

 private:
  ServerOptions options_;
  Router router_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net::http
