#pragma once
// The publishers' side of the hand-over to the transports: a scope that gathers what one thread
// publishes and hands it to the transports' I/O when it ends. Publishers (the push handlers) open
// it; the transports (transport/mqtt, transport/amqp) defer their wake-up to it, and wait for room
// only inside a batch whose publisher said it may wait.

#include <functional>

namespace transport {

// Within its lifetime on a thread, the transports hand what this thread publishes to their I/O
// when it ends, in one go, instead of waking the I/O for each message: a push of many alarms costs
// one hand-over. Scopes nest; the outermost one hands over.
class PublishBatch {
 public:
  // Whether a publisher inside the batch may wait for room in a transport that is connected but
  // takes messages more slowly than they come (Transport::Publish). Only a worker thread says so:
  // the event loop's handlers never wait.
  enum class Room { kNoWait, kMayWait };

  explicit PublishBatch(Room room = Room::kNoWait);
  ~PublishBatch();
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;

  // For transports: when a batch is open on this thread, keeps `wake` to run when it ends (once per
  // `key`: a later call with the same key changes nothing) and returns true; otherwise returns
  // false and the caller wakes its I/O itself.
  static bool Defer(const void* key, std::function<void()> wake);
  // For transports: true when the outermost batch open on this thread was opened with kMayWait.
  static bool MayWait();
  // For publishers: hands over what this thread's open batches hold so far, as their end would,
  // and keeps them open (before this thread waits for something else).
  static void HandOver();
};

}  // namespace transport
