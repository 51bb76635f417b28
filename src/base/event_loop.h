#pragma once
// The process's one event loop: an Asio I/O context run by a small fixed pool of named threads.
// `main` owns it; the HTTP server, signals, timers and the transports' sockets all run on it.
// Asio stays out of this header: users that need the context include <boost/asio/io_context.hpp>.

#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace base {

class EventLoop {
 public:
  // `threads` (at least 1) run the context once Start is called.
  explicit EventLoop(int threads);
  // Stops and joins the threads, then destroys the context with every handler still queued.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context();

  // Starts the threads, named "<name>-1", "<name>-2", ... (at most 15 characters). A handler that
  // throws is reported on the process-wide logger and the thread goes on running. Call once.
  void Start(const std::string& name = "zavo-io");
  // Makes the threads return as soon as their current handler ends, and joins them. Queued
  // handlers are not run. Idempotent; not to be called from a loop thread.
  void Stop();

 private:
  struct Impl;
  const int threads_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
