#pragma once
// Internal to the HTTP server: what the listener and its connections share. Not for other users.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/server.h"

namespace net::http::detail {

// Lets answers that arrive from other threads reach a connection only while the server runs:
// Stop closes it before the I/O context stops, so nothing is posted to a stopped context.
struct Gate {
  std::mutex mu;
  bool open = true;
};

struct Shared {
  ServerOptions options;
  const Router* router = nullptr;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::atomic<std::size_t> connections{0};
  std::atomic<std::uint64_t> accepted{0};  // TCP connections accepted since Listen
};

// Serves one accepted connection until it closes. The socket's executor is the connection's strand.
void StartSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<Shared> shared);

}  // namespace net::http::detail
