#pragma once
// TEMPORARY, until the process entry owns the event loop and its threads: an io_context run by
// one thread of its own, named "zavo-io", so that the transports have a loop to live on. Built by
// ConnectApp when it is given no loop, and owned by the application's parts.

#include <memory>

namespace boost::asio {
class io_context;
}

namespace runtime {

class IoThread {
 public:
  // Starts the thread; the context runs until destruction, also while it has no work.
  IoThread();
  // Stops the context, joins the thread, then destroys the context (and the handlers still
  // queued on it). Everything living on the context must be closed before.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
