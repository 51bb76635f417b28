#pragma once
// The upgrade hook of the HTTP server (net/server.h): a route that hands the raw TCP
// connection and the parsed upgrade request to its owner, e.g. for a WebSocket endpoint. Kept
// apart so that only users of the hook see Asio and Beast.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <type_traits>
#include <utility>

#include "net/server.h"

namespace net::http {

// What an upgrade route hands over. The socket is open, has no pending operation and uses the
// server's I/O context (run by the server's threads); the server keeps no reference to it. The
// new owner must close it before the server's I/O context goes away (Server::Stop).
struct Upgraded {
  boost::asio::ip::tcp::socket socket;
  boost::beast::http::request<boost::beast::http::string_body> request;
  // Bytes received after the request's head (normally none: clients wait for the 101).
  boost::beast::flat_buffer buffer;
};

// Called on an I/O thread with the connection; it may start asynchronous work on the socket.
class UpgradeHandler {
 public:
  UpgradeHandler() = default;
  template <class F>
    requires std::is_invocable_v<F&, Upgraded&&>
  UpgradeHandler(F fn) : fn_(std::move(fn)) {}  // NOLINT: implicit from any callable
  explicit operator bool() const { return static_cast<bool>(fn_); }
  void operator()(Upgraded&& upgraded) const { fn_(std::move(upgraded)); }

 private:
  std::function<void(Upgraded&&)> fn_;
};

}  // namespace net::http
