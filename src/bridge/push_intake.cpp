// The push endpoint: alarm, status and heartbeat pushes, received on the server's I/O threads and
// queued for the push workers; and the replay of the journal's pushes.

#include "bridge/push_intake.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "net/server.h"
#include "ops/metrics.h"

namespace bridge {

namespace {

constexpr std::string_view kAlarmAck = "{\"code\":0,\"desc\":\"success\"}\n";

void print(std::FILE* out, std::string text) { base::WriteText(out, std::move(text)); }

// Acknowledges a push once both of its conditions are met: recorded and queued.
struct AckJoin {
  explicit AckJoin(std::function<void()> a) : ack(std::move(a)) {}
  // fetch_sub returns the count before the subtraction: the first arrival sees 2 and does nothing,
  // the second sees 1 and acknowledges. The journal's and the queue's callbacks may therefore come
  // in either order and from different threads.
  void Arrive() {
    if (left.fetch_sub(1) == 1) ack();
  }
  std::atomic<int> left{2};
  std::function<void()> ack;
};

}  // namespace

PushIntake::PushIntake(AlarmHandler& handler, boost::asio::io_context& loop,
                       PushQueueSettings settings, std::shared_ptr<PushJournal> journal,
                       ops::Metrics& metrics, std::FILE* out)
    : handler_(handler),
      metrics_(metrics),
      out_(out),
      journal_(std::move(journal)),
      replayHeld_(journal_ && journal_->FoundAtOpen() > 0),
      queue_(std::make_unique<PushQueue>(
          [&] {
            // A copy, so the caller's settings stay as they were. replayHeld_ is declared before
            // queue_ and so already has its value here; the two must keep that order.
            PushQueueSettings p = settings;
            // Pushes of an earlier run go first: new ones wait until they have started.
            p.held = p.held || replayHeld_.load();
            return p;
          }(),
          loop, &metrics_.pushesDropped)) {}

PushIntake::~PushIntake() { Close(); }

// Leaves queue_ null, so nothing that dereferences it may run afterwards. A second call does
// nothing, which lets the destructor follow an explicit Close.
void PushIntake::Close() { queue_.reset(); }

void PushIntake::RegisterRoute(net::http::RouteGroup& group) {
  using net::http::Reply;
  using net::http::ServerRequest;
  group.POST("/alarm",
             [this](ServerRequest& req, Reply reply) { recAalarm(req, std::move(reply)); });
  group.POST("/status",
             [this](ServerRequest& req, Reply reply) { recStatus(req, std::move(reply)); });
  group.POST("/heartbeat",
             [this](ServerRequest& req, Reply reply) { recHeartbeatPut(req, std::move(reply)); });
}

void PushIntake::submit(std::function<void()> task, size_t size,
                        std::function<void()> acknowledge) {
  // Acknowledged once queued, and also when dropped: the sender is answered the same either way.
  queue_->Submit(std::move(task), size, [ack = std::move(acknowledge)](bool) { ack(); });
}

transport::DeliveryTicket PushIntake::ticketFor(uint64_t id) const {
  // A weak reference: an outstanding ticket does not keep the journal open. If the journal has
  // gone first, the record stays in the file and is found at the next opening.
  std::weak_ptr<PushJournal> journal = journal_;
  return std::make_shared<transport::Delivery>([journal, id] {
    if (auto j = journal.lock()) j->Finish(id);
  });
}

template <class Handle>
// NOLINTNEXTLINE(performance-unnecessary-value-param): the body is moved into the journal
void PushIntake::enqueue(PushKind kind, std::string body, size_t size, Handle handle,
                         std::function<void()> acknowledge) {
  if (!journal_) {
    submit([handle = std::move(handle)]() mutable { handle(transport::DeliveryTicket{}); }, size,
           std::move(acknowledge));
    return;
  }
  auto join = std::make_shared<AckJoin>(std::move(acknowledge));
  // Append comes before Submit because the ticket needs the record's id. When the journal is not
  // durable it runs the callback at once on this thread, which leaves only the queue's arrival to
  // wait for.
  const uint64_t id = journal_->Append(kind, std::move(body), [join] { join->Arrive(); });
  // Handled, or dropped by the queue: either way the task goes, and with it the handler's hold.
  queue_->Submit(
      [handle = std::move(handle), ticket = ticketFor(id)]() mutable { handle(std::move(ticket)); },
      size, [join](bool) { join->Arrive(); });
}

// Called before Close, this keeps the records of the pushes the closing queue drops: their tickets
// still end, but Finish no longer deletes anything.
void PushIntake::FreezeJournal() {
  if (journal_) journal_->Freeze();
}

void PushIntake::releaseReplay() {
  // The exchange lets a single caller through, also when several threads race. The flag starts
  // true only with a journal, so journal_ is not null below.
  if (!replayHeld_.exchange(false)) return;
  base::StdLogger().Info(fmt::format("重新处理推送日志中的推送: {}", journal_->FoundAtOpen()));
  queue_->Release([this] { return nextReplay(); });
}

// Reads the journal in pages of up to 256 records and hands out one task a call. With records 1 to
// 300, call 1 fetches 1 to 256, call 257 fetches 257 to 300, and call 301 finds nothing and ends
// the replay for good.
std::optional<PushQueue::Task> PushIntake::nextReplay() {
  if (replayDone_) return std::nullopt;
  if (replayBuffer_.empty()) {
    for (auto& r : journal_->Replay(replayAfter_, 256)) replayBuffer_.push_back(std::move(r));
    if (replayBuffer_.empty()) {
      replayDone_ = true;
      base::StdLogger().Info(fmt::format("推送日志中的推送已重新处理: {}", replayed_));
      return std::nullopt;
    }
  }
  JournalRecord r = std::move(replayBuffer_.front());
  replayBuffer_.pop_front();
  // Moves on when the record is taken, not when it is finished: the record is still in the
  // database until its ticket ends, and the next page must not bring it again.
  replayAfter_ = r.id;
  ++replayed_;
  metrics_.journalReplayed.Increment();
  transport::DeliveryTicket held = ticketFor(r.id);
  return PushQueue::Task(
      [&handler = handler_, r = std::move(r), ticket = std::move(held)]() mutable {
        switch (r.kind) {
          case PushKind::kAlarm: {
            model::AlarmsPut put;
            // A failed decode is logged and the push goes on to the handler, so its record
            // finishes like the others instead of coming back at each start.
            if (!model::DecodeLenient(r.body, put))
              base::StdLogger().Error("接收报警推送:转结构体失败");
            handler.handleAlarmsPut(put, ticket);
            break;
          }
          case PushKind::kStatus: {
            model::StatusesPut put;
            if (!model::DecodeLenient(r.body, put)) base::StdLogger().Error("参数解析失败");
            // Takes no ticket: the one held by this task ends with the task.
            handler.handleStatusPut(put);
            break;
          }
          case PushKind::kHeartbeat: {
            model::HeartBeatPut put;
            if (!model::DecodeLenient(r.body, put)) base::StdLogger().Error("参数解析失败");
            handler.handleHeartbeatPut(put, ticket);
            break;
          }
        }
      });
}

// ---- alarms ------------------------------------------------------------------------------------

void PushIntake::recAalarm(net::http::ServerRequest& request, net::http::Reply reply) {
  metrics_.alarmPushes.Increment();
  const auto received = std::chrono::steady_clock::now();
  // The server reads the body whole before the handler runs, so there is no read failure here.
  print(out_, "报警推送:\n" + request.body + "\n");
  auto ack = [reply = std::move(reply)] {
    reply(net::http::ServerResponse::Json(200, std::string(kAlarmAck)));
  };
  // The body is decoded on the push worker, which keeps that work off the loop. A journal takes
  // a copy of its own.
  const size_t size = request.body.size();
  std::string journalled = journal_ ? request.body : std::string();
  enqueue(
      PushKind::kAlarm, std::move(journalled), size,
      [&handler = handler_, body = std::move(request.body),
       received](const transport::DeliveryTicket& t) {
        model::AlarmsPut put;
        if (!model::DecodeLenient(body, put)) base::StdLogger().Error("接收报警推送:转结构体失败");
        handler.handleAlarmsPut(put, t, received);
      },
      std::move(ack));
}

// ---- statuses ----------------------------------------------------------------------------------

void PushIntake::recStatus(net::http::ServerRequest& request, net::http::Reply reply) {
  metrics_.statusPushes.Increment();
  // Decoded on this thread, unlike an alarm, because the print below shows the decoded form. The
  // journal still gets the raw body, which nextReplay decodes again.
  model::StatusesPut put;
  if (!model::DecodeLenient(request.body, put)) base::StdLogger().Error("参数解析失败");
  print(out_, base::json::SprintRefV(put) + "\n");
  auto ack = [reply = std::move(reply)] { reply(net::http::ServerResponse::Empty(200)); };
  // Read in a statement of its own: as an argument beside std::move(request.body) it could be
  // evaluated after the move and see the body already emptied.
  const size_t size = request.body.size();
  enqueue(
      PushKind::kStatus, std::move(request.body), size,
      [&handler = handler_, put = std::move(put)](const transport::DeliveryTicket&) {
        handler.handleStatusPut(put);
      },
      std::move(ack));
}

// ---- heartbeats --------------------------------------------------------------------------------

void PushIntake::recHeartbeatPut(net::http::ServerRequest& request, net::http::Reply reply) {
  metrics_.heartbeatPushes.Increment();
  model::HeartBeatPut put;
  if (!model::DecodeLenient(request.body, put)) {
    base::StdLogger().Error("参数解析失败");
    // Heartbeats are not printed to out_, so the log is where an undecodable body can be seen.
    base::StdLogger().Error(request.body);
  }
  auto ack = [reply = std::move(reply)] { reply(net::http::ServerResponse::Empty(200)); };
  const size_t size = request.body.size();
  enqueue(
      PushKind::kHeartbeat, std::move(request.body), size,
      [&handler = handler_, put = std::move(put)](const transport::DeliveryTicket& t) {
        handler.handleHeartbeatPut(put, t);
      },
      std::move(ack));
}

}  // namespace bridge
