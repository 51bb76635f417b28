/*
 * Takes worksheet rows from the handler threads to the event loop and sees each to its end. Submit
 * queues a job and posts pump; pump starts jobs while slots are free, attempt sends them, and
 * ended either arms a retry timer or finishes the job and pumps again. Queue, counters and the set
 * of waiting retries share one mutex, which is not held while a row is sent or its end callback
 * runs. Handlers left on the loop hold weak pointers to the shared state, so they do not keep it
 * alive.
 */
#include "bridge/row_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "ops/metrics.h"

namespace bridge {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kRowWritten = "报警推送写入工作表成功";
constexpr std::string_view kRowAborted = "工作表写入中止";

// What a queued row costs in bytes: its texts and a little for the entry.
size_t rowBytes(const Row& r) {
  // An estimate for the queue's byte limit: a 10-byte sheet name and one member of 5 + 20 bytes
  // count as 64 + 10 + 41 = 115.
  size_t n = 64 + r.sheet.size();
  for (const auto& [k, v] : r.row) n += k.size() + v.size() + 16;
  return n;
}

}  // namespace

std::optional<milliseconds> RowRetryDelay(const base::Error& error, int tries, milliseconds elapsed,
                                          const RowWriterSettings& settings, double jitter) {
  if (!error.failed() || error.kind() != base::ErrorKind::kNotDelivered) return std::nullopt;
  if (elapsed >= settings.retryFor) return std::nullopt;
  milliseconds delay = settings.firstRetry;
  // With the default settings try 1 gives 500 ms, try 2 gives 1000 ms, and try 7 reaches 32000 ms,
  // which is cut to 30000 below. Stopping at `maxRetry` also keeps a large `tries` from
  // overflowing the delay.
  for (int i = 1; i < tries && delay < settings.maxRetry; ++i) delay *= 2;
  // The time left is positive because of the check above. With 59800 ms of 60000 gone, the delay
  // is at most 200 ms.
  delay = std::min({delay, settings.maxRetry, settings.retryFor - elapsed});
  jitter = std::clamp(jitter, 0.0, 1.0);
  const auto cut = static_cast<milliseconds::rep>(static_cast<double>(delay.count()) * jitter / 2);
  // Full jitter turns 500 ms into 250 ms. The floor of 1 ms holds even when `firstRetry` is zero.
  return std::max(milliseconds(1), delay - milliseconds(cut));
}

// One row from its hand-over to its end.
struct Job {
  // `bytes` is computed from the member `row`, not from the emptied `r`, so `row` must stay
  // declared before `bytes`.
  explicit Job(Row r) : row(std::move(r)), bytes(rowBytes(row)), handedAt(Clock::now()) {}
  // A row dropped without an end (the loop let its request go at shutdown) was not written: its
  // push stays in the journal.
  ~Job() {
    if (!finished && row.ticket) row.ticket->Abandon();
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  Row row;
  size_t bytes;
  // Start of the duration metric, queueing included; the retry limit counts from `firstTry`
  // instead.
  Clock::time_point handedAt;
  Clock::time_point firstTry{};
  int tries = 0;
  // Set by finish and abort before they touch the ticket, so the destructor does not abandon a row
  // that has had its end.
  bool finished = false;
  std::unique_ptr<asio::steady_timer> retry;  // while it waits for its next try
};

struct RowWriter::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& l, RowWriterSettings s, Send sn, ops::Metrics* m)
      : loop(l), settings(s), send(std::move(sn)), metrics(m) {
    // Zero slots would start no row, and a zero queue size would keep Submit waiting until Close.
    if (settings.concurrency == 0) settings.concurrency = 1;
    if (settings.queueSize == 0) settings.queueSize = 1;
  }

  asio::io_context& loop;
  RowWriterSettings settings;
  const Send send;
  ops::Metrics* const metrics;

  // The queue between the push handlers and the loop: every member below.
  mutable std::mutex mu;
  std::condition_variable room;  // a queued row started, or closed
  std::condition_variable idle;  // nothing queued or in flight
  std::deque<std::shared_ptr<Job>> queued;
  size_t queuedBytes = 0;
  size_t inFlight = 0;
  std::set<std::shared_ptr<Job>> waiting;  // in flight, waiting for a retry
  bool closed = false;
  std::minstd_rand random{std::random_device{}()};

  // Call with `mu` held. It is true once closed, so that a waiting Submit wakes up and ends its
  // row instead of blocking on.
  bool hasRoom(size_t bytes) const {
    return closed || (queued.size() < settings.queueSize &&
                      (queued.empty() || queuedBytes + bytes <= settings.queueBytes));
  }

  // Call with `mu` held, after the queue or `inFlight` has changed.
  void gauges() {
    if (!metrics) return;
    metrics->worksheetRowsQueued.Set(static_cast<double>(queued.size()));
    metrics->worksheetRowsInFlight.Set(static_cast<double>(inFlight));
  }

  // Starts queued rows while fewer than `concurrency` are in flight (loop thread).
  void pump() {
    // Jobs are collected under the lock and sent after it is released, because an outcome
    // delivered straight from `send` would lock `mu` again in ended. Counting them in `inFlight`
    // first keeps the limit exact.
    std::vector<std::shared_ptr<Job>> start;
    {
      std::lock_guard lock(mu);
      while (!closed && inFlight < settings.concurrency && !queued.empty()) {
        start.push_back(std::move(queued.front()));
        queued.pop_front();
        queuedBytes -= start.back()->bytes;
        ++inFlight;
      }
      if (!start.empty()) gauges();
    }
    if (!start.empty()) room.notify_all();
    for (auto& job : start) attempt(std::move(job));
  }

  void attempt(std::shared_ptr<Job> job) {
    if (job->tries++ == 0) job->firstTry = Clock::now();
    // References into the heap-allocated job, taken before the pointer moves into the callback;
    // they stay valid as long as the callback holds the job.
    const std::string& sheet = job->row.sheet;
    const auto& row = job->row.row;
    send(sheet, row,
         [weak = weak_from_this(), job = std::move(job)](const base::Error& err) mutable {
           if (auto self = weak.lock()) self->ended(std::move(job), err);
         });
  }

  void ended(std::shared_ptr<Job> job, const base::Error& err) {
    if (job->finished) return;
    if (err.failed()) {
      double jitter = 0;
      {
        // The random generator is shared, so the draw needs the lock as much as `closed` does.
        std::lock_guard lock(mu);
        if (closed) {
          abort(*job);
          --inFlight;
          return gauges();
        }
        jitter = std::uniform_real_distribution<double>(0, 1)(random);
      }
      const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - job->firstTry);
      if (auto delay = RowRetryDelay(err, job->tries, elapsed, settings, jitter)) {
        // `inFlight` is left as it is: a row waiting for its retry keeps its slot, so a failing
        // platform also holds back the start of new rows.
        return retryLater(std::move(job), *delay, err);
      }
    }
    // Ends the row before its slot is given back, so that Drain cannot count it as done while its
    // `ended` callback has yet to run.
    finish(*job, err);
    {
      std::lock_guard lock(mu);
      --inFlight;
      gauges();
      if (inFlight == 0 && queued.empty()) idle.notify_all();
    }
    // Called without the lock, which pump takes itself, to give the freed slot to the next queued
    // row.
    pump();
  }

  void retryLater(std::shared_ptr<Job> job, milliseconds delay, const base::Error& err) {
    base::StdLogger().Log(base::Level::kDebug,
                          fmt::format("报警推送写入工作表重试, 第{}次, {}ms后: {}", job->tries,
                                      delay.count(), err.text()),
                          {}, job->row.at);
    if (metrics) metrics->worksheetRowsRetried.Increment();
    job->retry = std::make_unique<asio::steady_timer>(loop, delay);
    {
      std::lock_guard lock(mu);
      // Must come before the wait starts: the timer handler takes a missing entry to mean closed
      // and drops the row.
      waiting.insert(job);
    }
    // Taken before `job` moves into the handler. From then on the job owns the timer and the
    // handler owns the job.
    asio::steady_timer& timer = *job->retry;
    timer.async_wait([weak = weak_from_this(), job = std::move(job)](const auto& ec) mutable {
      auto self = weak.lock();
      if (!self || ec) return;
      {
        std::lock_guard lock(self->mu);
        // Close empties `waiting` under the same lock, so a row found here is resumed by this
        // handler alone.
        if (self->waiting.erase(job) == 0) return;  // closed meanwhile: ended there
      }
      job->retry.reset();
      self->attempt(std::move(job));
    });
  }

  // A row's end, written or failed for good: its line, its counts and its callback.
  void finish(Job& job, const base::Error& err) {
    job.finished = true;
    const bool written = !err.failed();
    if (written) {
      base::StdLogger().Log(base::Level::kWarning, std::string(kRowWritten), {}, job.row.at);
    } else {
      base::StdLogger().Log(base::Level::kError, err.text(), {}, job.row.at);
    }
    if (metrics) {
      (written ? metrics->worksheetRowsWritten : metrics->worksheetRowsFailed).Increment();
      // Measured from the hand-over, so time in the queue and between retries counts.
      metrics->worksheetRowSeconds.Observe(
          std::chrono::duration<double>(Clock::now() - job.handedAt).count());
    }
    if (job.row.ended) job.row.ended(written);
    // Released without Abandon, for a failed row as for a written one, and only after `ended` has
    // returned.
    job.row.ticket.reset();
  }

  // A row that the closed writer gives up: not written, its push kept by the journal.
  static void abort(Job& job) {
    if (job.finished) return;
    job.finished = true;
    base::StdLogger().Log(base::Level::kError, fmt::format("{}: {}", job.row.sheet, kRowAborted),
                          {}, job.row.at);
    if (job.row.ticket) job.row.ticket->Abandon();
    job.row.ticket.reset();
  }
};

RowWriter::RowWriter(asio::io_context& loop, RowWriterSettings settings, Send send,
                     ops::Metrics* metrics)
    : impl_(std::make_shared<Impl>(loop, settings, std::move(send), metrics)) {}

RowWriter::~RowWriter() { Close(); }

void RowWriter::Submit(Row row, const std::function<void()>& beforeWait) {
  auto job = std::make_shared<Job>(std::move(row));
  bool start = false;
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->hasRoom(job->bytes)) {
      if (beforeWait) {
        // The callback runs unlocked so that it holds up neither the loop nor other handlers. Room
        // that appears meanwhile is not missed, as the wait below tests its condition first.
        lock.unlock();
        beforeWait();
        lock.lock();
      }
      impl_->room.wait(lock, [&] { return impl_->hasRoom(job->bytes); });
    }
    if (impl_->closed) {
      lock.unlock();
      Impl::abort(*job);
      return;
    }
    // Must read `bytes` before the next line moves `job` away.
    impl_->queuedBytes += job->bytes;
    impl_->queued.push_back(std::move(job));
    impl_->gauges();
    // A row queued behind others that wait for a free slot is started by the row that frees it.
    start = impl_->inFlight < impl_->settings.concurrency;
  }
  // Posted, not called, because `send` has to run on a loop thread.
  if (start)
    asio::post(impl_->loop, [weak = impl_->weak_from_this()] {
      if (auto self = weak.lock()) self->pump();
    });
}

bool RowWriter::Drain(milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->idle.wait_for(lock, limit,
                              [&] { return impl_->queued.empty() && impl_->inFlight == 0; });
}

void RowWriter::Close() {
  // Pending rows are swapped out under the lock and aborted after it, since abort logs and calls
  // into tickets.
  std::deque<std::shared_ptr<Job>> queued;
  std::set<std::shared_ptr<Job>> waiting;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    queued.swap(impl_->queued);
    waiting.swap(impl_->waiting);
    impl_->queuedBytes = 0;
    // Only waiting rows leave the count: with 8 in flight and 3 of them waiting, 5 remain until
    // their requests end.
    impl_->inFlight -= waiting.size();
    impl_->gauges();
  }
  // Each Submit waiting for room now finds the writer closed and aborts its own row.
  impl_->room.notify_all();
  impl_->idle.notify_all();
  for (auto& job : queued) Impl::abort(*job);
  // Their timers go with the loop; their handlers find them gone from `waiting`.
  for (const auto& job : waiting) Impl::abort(*job);
}

RowWriter::Stats RowWriter::stats() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->queued.size(), impl_->inFlight};
}

}  // namespace bridge
