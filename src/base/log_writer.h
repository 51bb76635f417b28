#pragma once
// The process-wide log writer: loggers queue their formatted lines, and one thread of its own takes
// everything queued at once and writes it with one write per stream, in queue order per stream.
// A line logged after a quiet spell is written at once; under load lines gather for up to 2 ms
// between batches. Used by Logger (log.h); tests include it for the bound.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace base {

// Bytes of lines the queue holds before a caller waits for the writer. 4 MiB is about 20,000
// lines of the usual 200 bytes: far more than arrives between two batches at the rates this
// service logs, so callers only wait when the output itself stalls (a full pipe, a suspended
// terminal), and then the memory held for it stays small. The writer's batch in flight can hold
// as much again.
inline constexpr size_t kLogQueueBytes = size_t{4} << 20;

class LogWriter {
 public:
  // The one writer, started on first use. It is never destroyed, so that loggers keep working
  // during exit, in any order of static destruction: an atexit handler drains it and stops its
  // thread, after which callers write their own lines (as they do in a forked child).
  static LogWriter& Get();

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues `line` (one formatted line with its line feed) for the stream that `out` holds when
  // the line enters the queue, and returns; waits while kLogQueueBytes are queued. Any thread.
  void Push(const std::atomic<std::FILE*>& out, std::string line);
  // Points `out` at `to` in queue order, then returns once every line queued before is written,
  // so the previous stream may be closed. Returns at once when `out` already holds `to`.
  void Redirect(std::atomic<std::FILE*>& out, std::FILE* to);
  // Returns once every line queued before the call is written, or lost with its failure reported.
  // No limit of its own: it waits as long as the output takes to accept the lines.
  void Flush();

 private:
  // The lines of one stream in a queue or batch.
  struct Pending {
    std::FILE* out = nullptr;
    std::string bytes;
    uint64_t lines = 0;
  };

  LogWriter();
  void run();
  // Asks a gathering writer to take what is queued now (under mu_).
  void hurry();
  bool drained() const { return direct_ || written_ == pushed_; }
  // Writes every entry's lines, one write per entry, and empties the entries.
  static void writeBatch(std::vector<Pending>& batch);
  static void* threadMain(void* self);
  static void stopAtExit();
  static void beforeFork();
  static void afterForkInParent();
  static void afterForkInChild();

  // The queue lock: guards everything below except batch_, which only the writer thread touches.
  std::mutex mu_;
  std::condition_variable work_;      // the writer waits here for lines or for stop
  std::condition_variable progress_;  // callers wait here for room or for written lines
  std::vector<Pending> queue_;        // one entry per stream; an entry with no lines is free
  size_t queuedBytes_ = 0;
  uint64_t pushed_ = 0;         // lines queued since start
  uint64_t taken_ = 0;          // lines handed to the writer since start
  uint64_t written_ = 0;        // lines written (or lost and reported) since start
  bool writerWaiting_ = false;  // waiting for a first line: a caller wakes it
  bool gathering_ = false;      // letting lines gather after a batch: it wakes by itself
  bool hurry_ = false;          // take the queue without waiting out the gathering
  bool stopping_ = false;
  // No writer thread (after exit began, in a forked child, or when it could not start): a caller
  // writes its line itself before Push returns.
  bool direct_ = false;
  pthread_t thread_{};
  std::vector<Pending> batch_;
};

}  // namespace base
