#pragma once
// The push endpoint's side: the alarm platform's alarm, status and heartbeat pushes, received on
// the server's I/O threads, decoded, recorded in the push journal (when there is one), queued for
// the push workers (which hand them to the AlarmHandler) and acknowledged. Also the journal's
// replay: the pushes of an earlier run, handled before any new one once the registry is built.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/alarm_handler.h"
#include "bridge/push_journal.h"
#include "bridge/push_queue.h"
#include "transport/delivery.h"

namespace boost::asio {
class io_context;
}
namespace net::http {
class RouteGroup;
struct ServerRequest;
class Reply;
}  // namespace net::http
namespace ops {
class Metrics;
}

namespace bridge {

class PushIntake {
 public:
  // The push queue of `settings` runs on `loop`'s timers and its workers call `handler`. `journal`
  // (may be null: pushes in memory only) is shared with its opener; when it holds pushes of an
  // earlier run, the workers wait for releaseReplay. `out` receives the alarm and status prints.
  // The references and `out` are not owned and must outlive this object.
  PushIntake(AlarmHandler& handler, boost::asio::io_context& loop, PushQueueSettings settings,
             std::shared_ptr<PushJournal> journal, ops::Metrics& metrics, std::FILE* out);
  // Close().
  ~PushIntake();
  PushIntake(const PushIntake&) = delete;
  PushIntake& operator=(const PushIntake&) = delete;

  // Adds "POST" "/alarm", "/status" and "/heartbeat" to `group`, bound to this object.
  void RegisterRoute(net::http::RouteGroup& group);

  // Route handlers: decode the body, queue its handling and acknowledge once it is queued (or
  // dropped) and, with a journal, recorded. Run on the server's I/O threads.
  void recAalarm(net::http::ServerRequest& request, net::http::Reply reply);
  void recStatus(net::http::ServerRequest& request, net::http::Reply reply);
  void recHeartbeatPut(net::http::ServerRequest& request, net::http::Reply reply);

  // Lets the push workers go once the registry is built, the journal's pushes first. Later calls
  // do nothing. Safe from any thread.
  void releaseReplay();
  // Keeps what has not finished by now recorded in the journal (see PushJournal::Freeze).
  void FreezeJournal();

  // Pushes dropped for want of room.
  uint64_t Dropped() const { return queue_->Dropped(); }
  // False while a configured journal has fallen back to memory after a fault.
  bool JournalHealthy() const { return !journal_ || journal_->Durable(); }

  // Stops the push queue: waiting pushes are dropped, queued ones handled, the workers joined.
  // Nothing but destruction may follow.
  void Close();

 private:
  void submit(std::function<void()> task, size_t size, std::function<void()> acknowledge);
  // The way in of every push: queues `handle` and acknowledges once queued; with the journal it
  // first records `body`, hands `handle` the push's ticket and acknowledges once both are done.
  // `Handle` is void(transport::DeliveryTicket); without the journal the ticket is empty.
  // `size` is the push's size in the queue's credits (`body` is empty without the journal).
  template <class Handle>
  void enqueue(PushKind kind, std::string body, size_t size, Handle handle,
               std::function<void()> acknowledge);
  // The ticket of journal record `id`: the record goes when the push's handling has finished.
  transport::DeliveryTicket ticketFor(uint64_t id) const;
  // The next pushes of the journal to handle again, as tasks; none when all are done.
  std::optional<PushQueue::Task> nextReplay();

  AlarmHandler& handler_;
  ops::Metrics& metrics_;
  std::FILE* const out_;

  // Before the queue: its tasks hold tickets that reach the journal.
  std::shared_ptr<PushJournal> journal_;
  // Replay of the journal's pushes; used by one push worker at a time (the queue's prelude).
  std::deque<JournalRecord> replayBuffer_;
  uint64_t replayAfter_ = 0;
  uint64_t replayed_ = 0;
  bool replayDone_ = false;
  std::atomic<bool> replayHeld_{false};  // the queue waits for releaseReplay

  std::unique_ptr<PushQueue> queue_;  // last: its workers use the members above
};

}  // namespace bridge
