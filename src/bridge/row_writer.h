#pragma once
// Worksheet rows off the point path. A push handler hands each row over and goes on, so the
// points of its push and of every later push never wait for the platform. The rows are written
// on the event loop, at most `concurrency` at a time, started in the order they were handed over,
// from a queue bounded in rows and in bytes; a handler that finds the queue full waits for room
// (its points have gone already), so a platform that cannot keep up slows the intake only once
// the queue is full, and nothing is dropped silently.
//
// A row whose request surely never reached the platform's handler (see RowRetryDelay) is tried
// again with a growing delay until `retryFor` has passed since its first try; every other outcome
// is final, so a retry never writes a row twice. Each row's end is logged as the push handling
// logs it: "报警推送写入工作表成功" at warning level, or the error's text at error level, with
// the handler's caller location.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "base/error.h"
#include "transport/delivery.h"

namespace boost::asio {
class io_context;
}
namespace ops {
class Metrics;
}

namespace bridge {

struct RowWriterSettings {
  size_t concurrency = 8;               // "worksheet.concurrency": rows in flight at once
  size_t queueSize = 10'000;            // "worksheet.queueSize": rows waiting to start
  size_t queueBytes = size_t{8} << 20;  // "worksheet.queueBytes": their bytes; a row finding the
                                        // queue empty enters whatever its size
  std::chrono::milliseconds retryFor{60'000};  // "worksheet.retryFor": retries end after this
  std::chrono::milliseconds firstRetry{500};   // the first retry's delay, doubled each time
  std::chrono::milliseconds maxRetry{30'000};  // the longest delay between two tries
};

// The delay before the next try of a row whose try number `tries` (1 for the first) failed with
// `error`, `elapsed` after its first try; none when the failure is final. Only failures of kind
// kNotDelivered are tried again (refused, unresolved, reset before the request was written, TLS
// handshake failures, answers 502, 503 and 504), until `retryFor` has passed: the delay doubles
// from `firstRetry` up to `maxRetry`, is cut to end at `retryFor`, and `jitter` (0 to 1) takes up
// to half of it away, so that many rows failing together do not come back together.
std::optional<std::chrono::milliseconds> RowRetryDelay(const base::Error& error, int tries,
                                                       std::chrono::milliseconds elapsed,
                                                       const RowWriterSettings& settings,
                                                       double jitter);

// One row as the handlers hand it over.
struct Row {
  std::string sheet;                       // the worksheet's name
  std::map<std::string, std::string> row;  // its members
  // Held until the row has ended (the push's journal record stays meanwhile); abandoned when the
  // row could not be written because the writer closed.
  transport::DeliveryTicket ticket;
  // Called once when the row has ended, written or failed for good (on a loop thread); not when
  // the writer closes with the row pending. May be empty.
  std::function<void(bool written)> ended;
  std::source_location at = std::source_location::current();  // where its lines are reported
};

class RowWriter {
 public:
  // Starts one request that saves `row` into `sheet`; `done` receives its outcome once, on a loop
  // thread. Called on a loop thread.
  using Send =
      std::function<void(const std::string& sheet, const std::map<std::string, std::string>& row,
                         std::function<void(base::Error)> done)>;

  // `loop` runs the requests and the retry timers and must outlive the writer's handlers on it;
  // `metrics` (not owned, may be null) receives the row counts.
  RowWriter(boost::asio::io_context& loop, RowWriterSettings settings, Send send,
            ops::Metrics* metrics);
  // Close().
  ~RowWriter();
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Hands `row` over; waits while the queue is full, after calling `beforeWait` (may be empty).
  // Must not be called on a loop thread (the loop makes the room). After Close the row ends at
  // once as not written, its ticket abandoned.
  void Submit(Row row, const std::function<void()>& beforeWait = {});

  // Waits until no row is queued, in flight or waiting for a retry, at most `limit`; true when
  // that is so. Not on a loop thread.
  bool Drain(std::chrono::milliseconds limit);

  // Refuses later rows and ends the pending ones (queued or waiting for a retry) at once with the
  // error line "<sheet>: 工作表写入中止" and their tickets abandoned, so that a journal keeps their
  // pushes; a request in flight ends the same way if it has not ended when the loop lets it go.
  // Releases the handlers waiting for room. Safe from any thread; later calls do nothing.
  void Close();

  struct Stats {
    size_t queued = 0;    // waiting to start
    size_t inFlight = 0;  // started, including those waiting for a retry
  };
  Stats stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace bridge
