#pragma once
// The control channel's WebSocket endpoint as the platform serves it: accepts the connections
// the HTTP server hands over, sends requests to the newest one, and reports what comes back.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "control.h"
#include "net/upgrade.h"

namespace platformsim {

struct HubOptions {
  bool autoStart = false;  // send "start" by itself to every driver that connects
  // Idle time after which a ping is sent; a driver silent for twice as long is disconnected.
  // Zero: no pings, no limit.
  std::chrono::seconds pingInterval{30};
  std::chrono::seconds handshakeTimeout{10};  // upgrade request to completed handshake
  size_t outboxLimit = 256;                   // messages waiting to be written per connection
  size_t connectionLimit = 64;                // connections open at once; more are closed
};

class WsHub {
 public:
  // `print` writes one line to the simulator's output; called from the I/O threads.
  WsHub(HubOptions options, ControlLog& log, std::function<void(const std::string&)> print);
  ~WsHub();
  WsHub(const WsHub&) = delete;
  WsHub& operator=(const WsHub&) = delete;

  // Takes over an upgraded connection (called on an I/O thread of the HTTP server). The newest
  // connection becomes the current one.
  void Accept(net::http::Upgraded&& upgraded);

  // Queue a text message / a ping frame / a close on the current connection. Fail when no driver
  // is connected or its outbox is full. Callable from any thread.
  base::Error Send(std::string text);
  base::Error Ping(std::string payload);
  // `frame`: a close frame (normal closure); otherwise the TCP connection is dropped at once.
  base::Error Close(bool frame);
  bool Connected() const;

  // Drops every connection and waits (at most `limit`) until they are gone. Call before the HTTP
  // server stops.
  void Shutdown(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platformsim
