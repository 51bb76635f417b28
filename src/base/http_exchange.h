#pragma once
// Internal to the HTTP clients (http_client.cpp, http_async.cpp): one request in progress on an
// io_context, from the name lookup to the whole answer, on a fresh connection that is closed
// afterwards. Asio, Beast and OpenSSL stay in the .cpp file.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace boost::asio {
class io_context;
}

namespace base::http::detail {

using Done = std::function<void(Result<Response>)>;

class Exchange {
 public:
  virtual ~Exchange() = default;
  // Ends the request with the error "<Method> "<url>": <detail>" unless it has ended, then calls
  // `after`; both on the request's strand, so the io_context must run. Safe from any thread.
  virtual void Cancel(std::string detail, std::function<void()> after) = 0;
  // Ends the request with that error here and now, leaving its connection to the strand: for an
  // io_context that no longer runs. Safe from any thread.
  virtual void EndHere(std::string detail) = 0;
};

// Starts `request` on `io`: nothing happens before `io` runs, and `done` receives the outcome
// once, on a thread that runs `io` (or in Cancel/EndHere).
std::shared_ptr<Exchange> Start(boost::asio::io_context& io, Request request, Done done);

// "<Method> "<url without query>": <detail>".
Error Failure(const Request& request, std::string_view detail);

}  // namespace base::http::detail
