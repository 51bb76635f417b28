#pragma once
// Outgoing HTTP on the event loop: the process's one client. Requests run on keep-alive
// connections pooled per scheme, host, port, TLS settings and proxy; names are resolved
// asynchronously on the loop. A request behaves as net::http::Do (the same code: settings, limits
// and error texts); only the connection it runs on and the waiting differ. Asio stays in the .cpp
// file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "net/client.h"

namespace boost::asio {
class io_context;
}

namespace net::http {

struct PoolOptions {
  // Idle connections kept per scheme, host, port, TLS settings and proxy; a connection that
  // becomes idle beyond this is closed. 0: no connection is kept (one per request).
  size_t maxIdlePerHost = 8;
  // An idle connection is closed after this long unused.
  std::chrono::milliseconds idleTimeout{30'000};
};

// Counters of the client's connections.
struct PoolStats {
  uint64_t opened = 0;  // connections opened (TCP connected) since the client was made
  uint64_t reused = 0;  // requests sent on a connection that an earlier request had used
  size_t open = 0;      // connections open now, idle or busy
  size_t idle = 0;      // of which idle in the pool
};

class AsyncClient {
 public:
  using Done = std::function<void(base::Result<Response>)>;

  // `loop` must outlive the client's handlers on it.
  explicit AsyncClient(boost::asio::io_context& loop, PoolOptions options = {});
  // Abort().
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // Starts `request`; `done` receives its outcome once, on a loop thread (or on the thread that
  // calls Abort). Safe from any thread. The request takes an idle connection of its kind or opens
  // one; an answer that leaves the connection usable (HTTP/1.1 keep-alive, not read to its end of
  // stream) gives it back to the pool. A request whose reused connection turns out closed by the
  // server before any byte of the answer is sent again, once, on a new connection. Failures that
  // surely did not reach the server's handler have ErrorKind::kNotDelivered (base/error.h).
  void Do(Request request, Done done);

  // Do, waiting for the outcome on the calling thread. Never call it on a loop thread (it would
  // wait for itself): there it fails at once with "<Method> "<url>": called on the event loop".
  // On a stopped loop the request runs on a connection of its own on the calling thread (as
  // net::http::Do). A loop that stops while the request is in progress, or that has not started
  // the request within its connect limit (a loop that does not run), ends it with
  // "<Method> "<url>": aborted".
  base::Result<Response> Wait(Request request);

  // Ends every request in progress with the error "<Method> "<url>": aborted", closes the idle
  // connections and refuses later requests the same way. Safe from any thread but the loop's,
  // also when the loop no longer runs; `done` of the aborted requests runs on a loop thread, or
  // on the calling thread when the loop does not run.
  void Abort();

  // A snapshot of the connection counters. Safe from any thread.
  PoolStats Stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace net::http
