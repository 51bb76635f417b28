#pragma once
// The publishers' side of the hand-over to the transports: a scope that gathers what one thread
// publishes and hands it to the transports' I/O when it ends. Publishers (the push handlers) open
// it; the transports (transport/mqtt, transport/amqp) defer their wake-up to it.

#include <functional>

namespace transport {

// Within its lifetime on a thread, the transports hand what this thread publishes to their I/O
// when it ends, in one go, instead of waking the I/O for each message: a push of many alarms costs
// one hand-over. Scopes nest; the outermost one hands over.
class PublishBatch {
 public:
  PublishBatch();
  ~PublishBatch();
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;

  // For transports: when a batch is open on this thread, keeps `wake` to run when it ends (once per
  // `key`: a later call with the same key changes nothing) and returns true; otherwise returns
  // false and the caller wakes its I/O itself.
  static bool Defer(const void* key, std::function<void()> wake);
};

}  // namespace transport
