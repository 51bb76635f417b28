#include "base/log_writer.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/error.h"

namespace base {

namespace {

// How long a non-blocking output may refuse bytes before the rest of its batch is given up.
constexpr int kStalledOutputMs = 5000;
// How long the writer lets lines gather after a batch before it takes the next. Under load every
// wake-up then takes many lines, and callers do not wake the writer themselves; a line logged after
// a quiet spell wakes it at once.
constexpr auto kGather = std::chrono::milliseconds(2);
// Queued bytes at which a caller cuts the gathering short.
constexpr size_t kHurryBytes = size_t{256} << 10;
// Stream entries kept (with their buffers) between batches; more streams at once are rare.
constexpr size_t kKeptEntries = 4;

std::atomic<LogWriter*> instance{nullptr};  // set once by Get(), read by the exit and fork handlers

struct WriteResult {
  int error = 0;    // errno of the failure, 0 when everything was written
  size_t done = 0;  // bytes known to be written
};

// Writes `bytes` to `out` with as few system calls as the output allows: straight to its
// descriptor, or through stdio for a stream without one (memory streams).
WriteResult writeStream(std::FILE* out, std::string_view bytes) {
  const int fd = ::fileno(out);
  if (fd < 0) {
    errno = 0;
    const size_t n = std::fwrite(bytes.data(), 1, bytes.size(), out);
    const bool flushed = std::fflush(out) == 0;
    if (n == bytes.size() && flushed) return {0, n};
    const int err = errno != 0 ? errno : EIO;
    std::clearerr(out);
    return {err, flushed ? n : 0};
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kStalledOutputMs);
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      return {ready == 0 ? EAGAIN : errno, done};
    }
    return {n < 0 ? errno : EIO, done};
  }
  return {0, done};
}

}  // namespace

LogWriter& LogWriter::Get() {
  static LogWriter* const writer = [] {
    auto* w = new LogWriter();
    instance.store(w);
    std::atexit(&LogWriter::stopAtExit);
    pthread_atfork(&LogWriter::beforeFork, &LogWriter::afterForkInParent,
                   &LogWriter::afterForkInChild);
    return w;
  }();
  return *writer;
}

LogWriter::LogWriter() {
  // The writer takes no process signals (they are for the runtime's signal watcher); a broken
  // pipe still acts on the process as it did when callers wrote their own lines.
  sigset_t blocked;
  sigset_t old;
  sigfillset(&blocked);
  sigdelset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &blocked, &old);
  const int rc = pthread_create(&thread_, nullptr, &LogWriter::threadMain, this);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) direct_ = true;
}

void* LogWriter::threadMain(void* self) {
  // A thread of its own: a write to a pipe or a terminal blocks for as long as the reader lets
  // it, and that must stall neither the event loop nor the threads that log.
  pthread_setname_np(pthread_self(), "zavo-log");
  static_cast<LogWriter*>(self)->run();
  return nullptr;
}

void LogWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    gathering_ = true;
    work_.wait_for(lock, kGather, [this] { return stopping_ || hurry_; });
    gathering_ = false;
    while (taken_ == pushed_ && !stopping_) {
      writerWaiting_ = true;
      work_.wait(lock);
      writerWaiting_ = false;
    }
    if (taken_ == pushed_) {  // stopping, with every line written
      direct_ = true;
      progress_.notify_all();
      return;
    }
    // Everything queued goes at once: the batch is whatever arrived since the last write.
    queue_.swap(batch_);
    queuedBytes_ = 0;
    hurry_ = false;
    taken_ = pushed_;
    progress_.notify_all();
    lock.unlock();
    writeBatch(batch_);
    lock.lock();
    written_ = taken_;
    progress_.notify_all();
  }
}

void LogWriter::Push(const std::atomic<std::FILE*>& out, std::string line) {
  std::unique_lock lock(mu_);
  const auto room = [&] {
    return direct_ || queuedBytes_ == 0 || queuedBytes_ + line.size() <= kLogQueueBytes;
  };
  // A line longer than the bound still goes, alone.
  if (!room()) {
    hurry();
    progress_.wait(lock, room);
  }
  std::FILE* const to = out.load();
  Pending* entry = nullptr;
  for (auto& e : queue_) {
    if (e.out == to) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    for (auto& e : queue_) {
      if (e.lines == 0) {
        entry = &e;
        entry->out = to;
        break;
      }
    }
  }
  if (entry == nullptr) entry = &queue_.emplace_back(Pending{to, {}, 0});
  entry->bytes += line;
  ++entry->lines;
  queuedBytes_ += line.size();
  ++pushed_;
  if (direct_) {
    writeBatch(queue_);
    queuedBytes_ = 0;
    taken_ = written_ = pushed_;
    return;
  }
  if (writerWaiting_) {
    work_.notify_one();
  } else if (gathering_ && !hurry_ && queuedBytes_ >= kHurryBytes) {
    hurry_ = true;
    work_.notify_one();
  }
}

void LogWriter::hurry() {
  if (direct_ || written_ == pushed_) return;
  hurry_ = true;
  if (gathering_) work_.notify_one();
}

void LogWriter::Redirect(std::atomic<std::FILE*>& out, std::FILE* to) {
  std::unique_lock lock(mu_);
  if (out.load() == to) return;  // the stream stays in use: nothing to settle
  out.store(to);
  const uint64_t target = pushed_;
  hurry();
  progress_.wait(lock, [&] { return direct_ || written_ >= target; });
}

void LogWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = pushed_;
  hurry();
  progress_.wait(lock, [&] { return direct_ || written_ >= target; });
}

void LogWriter::writeBatch(std::vector<Pending>& batch) {
  std::string reports;
  for (auto& e : batch) {
    if (e.lines == 0) continue;
    const WriteResult r = writeStream(e.out, e.bytes);
    if (r.error != 0) {
      // Every line ends with its line feed, so the ones not fully written are counted by theirs.
      const auto lost =
          std::count(e.bytes.begin() + static_cast<ptrdiff_t>(r.done), e.bytes.end(), '\n');
      const std::string report = fmt::format("Failed to write to log, {}\n", ErrnoText(r.error));
      for (ptrdiff_t i = 0; i < lost; ++i) reports += report;
    }
    e.bytes.clear();
    e.lines = 0;
  }
  if (batch.size() > kKeptEntries) batch.resize(kKeptEntries);
  if (!reports.empty()) (void)writeStream(stderr, reports);
}

void LogWriter::stopAtExit() {
  LogWriter* const w = instance.load();
  {
    std::lock_guard lock(w->mu_);
    if (w->direct_) return;
    w->stopping_ = true;
    w->work_.notify_one();
  }
  // The thread writes what is queued, switches callers to direct mode and ends.
  pthread_join(w->thread_, nullptr);
}

void LogWriter::beforeFork() {
  LogWriter* const w = instance.load();
  std::unique_lock lock(w->mu_);
  w->hurry();
  // The child has no writer thread and writes its own lines: it starts with nothing queued, so it
  // neither repeats the parent's lines nor waits for a thread that is not there.
  w->progress_.wait(lock, [w] { return w->drained(); });
  lock.release();  // held across the fork; each side unlocks it
}

void LogWriter::afterForkInParent() { instance.load()->mu_.unlock(); }

void LogWriter::afterForkInChild() {
  LogWriter* const w = instance.load();
  w->direct_ = true;
  w->mu_.unlock();
}

}  // namespace base
