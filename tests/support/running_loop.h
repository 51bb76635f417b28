#pragma once
// The process's kind of event loop, run by a pool of two threads (as the process runs it) for the
// life of the value.

#include "base/event_loop.h"

namespace testsupport {

class RunningLoop {
 public:
  RunningLoop() { loop_.Start(); }
  boost::asio::io_context& context() { return loop_.context(); }

 private:
  base::EventLoop loop_{2};
};

}  // namespace testsupport
