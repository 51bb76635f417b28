#pragma once
// Internal to the HTTP clients (http_client.cpp, http_async.cpp): one request in progress on an
// io_context, from the name lookup to the whole answer, on a connection taken from a pool (or a
// new one that the pool may keep afterwards). Asio, Beast and OpenSSL stay in the .cpp file.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/async_client.h"
#include "net/client.h"

namespace boost::asio {
class io_context;
}

namespace net::http::detail {

using Done = std::function<void(base::Result<Response>)>;

class Exchange {
 public:
  virtual ~Exchange() = default;
  // Ends the request with the error "<Method> "<url>": <detail>" unless it has ended, then calls
  // `after`; both on the request's strand, so the io_context must run. Safe from any thread.
  virtual void Cancel(std::string detail, std::function<void()> after) = 0;
  // Ends the request with that error here and now, leaving its connection to the strand: for an
  // io_context that no longer runs. Safe from any thread.
  virtual void EndHere(std::string detail) = 0;
  // True once the io_context has run the request's first step. Safe from any thread.
  virtual bool Begun() const = 0;
};

// The keep-alive connections of one io_context, with the resolver they share. Defined in
// http_exchange.cpp.
class Pool;

// A pool on `io`; its handlers keep it alive, so `io` must run or be destroyed before the pool's
// last user goes away.
std::shared_ptr<Pool> MakePool(boost::asio::io_context& io, PoolOptions options);
// The pool's counters. Safe from any thread.
PoolStats StatsOf(const Pool& pool);
// Closes the idle connections now and keeps none from now on. Safe from any thread.
void Close(Pool& pool);

// Starts `request` on the pool's io_context: nothing happens before it runs, and `done` receives
// the outcome once, on a thread that runs it (or in Cancel/EndHere).
std::shared_ptr<Exchange> Start(const std::shared_ptr<Pool>& pool, Request request, Done done);

// "<Method> "<url without query>": <detail>", of the kind given.
base::Error Failure(const Request& request, std::string_view detail,
                    base::ErrorKind kind = base::ErrorKind::kOther);

}  // namespace net::http::detail
