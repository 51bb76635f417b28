#pragma once
// Outgoing HTTP on the event loop: many requests in progress without a thread each. A request
// behaves as base::http::Do (the same code: settings, limits and error texts; a fresh connection
// per request); only the waiting differs. Asio stays in the .cpp file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/http_client.h"

namespace boost::asio {
class io_context;
}

namespace base::http {

struct PoolOptions {
  size_t maxIdlePerHost = 8;
  std::chrono::milliseconds idleTimeout{30'000};
};

struct PoolStats {
  uint64_t opened = 0;
  uint64_t reused = 0;
  size_t open = 0;
  size_t idle = 0;
};

class AsyncClient {
 public:
  using Done = std::function<void(Result<Response>)>;

  // `loop` must outlive the client's handlers on it.
  explicit AsyncClient(boost::asio::io_context& loop, PoolOptions options = {});
  // Abort().
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // Starts `request`; `done` receives its outcome once, on a loop thread (or on the thread that
  // calls Abort). Safe from any thread.
  void Do(Request request, Done done);

  // Ends every request in progress with the error "<Method> "<url>": aborted" and refuses later
  // ones the same way. Safe from any thread but the loop's, also when the loop no longer runs;
  // `done` of the aborted requests runs on a loop thread, or on the calling thread when the loop
  // does not run.
  void Abort();

  // Do, waiting for the outcome. Not on a loop thread.
  Result<Response> Wait(Request request);

  PoolStats Stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::http
