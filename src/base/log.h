#pragma once
// Levelled, structured text loggers: one line per record,
//   time=<RFC 3339> level=<name> msg=<text> [func=<name> file=<path:line>] <fields sorted by name>
// Lines are formatted on the calling thread and written by one process-wide writer thread in
// batches (see log_writer.h); the level is read and changed atomically.

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>  // not used here; kept for the files that get it through this header
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

enum class Level {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// Parses a level name case-insensitively ("warn" and "warning" both give kWarning).
// Returns false for an unknown name.
bool ParseLevel(std::string_view text, Level* out);
// The printed name of a level ("warning" for kWarning).
std::string_view LevelName(Level level);

// Named values of a record; each value is already rendered as text.
using LogFields = std::vector<std::pair<std::string, std::string>>;

class Logger {
 public:
  // `out` is not owned and must stay open until the logger is destroyed or redirected. Fatal
  // records end the process with exit status 1 once every line logged before them (on any
  // logger) and their own line are written.
  Logger(std::FILE* out, Level level, bool reportCaller);
  // Waits until every line logged so far is written (FlushLogs), so `out` may be closed after.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(level); }
  Level GetLevel() const { return level_.load(); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= static_cast<int>(GetLevel());
  }
  void SetReportCaller(bool on) { reportCaller_.store(on); }
  // Redirects the output (tests); `out` is not owned. Lines logged before the call go to the
  // previous stream, and are written by the time the call returns, so that stream may be closed.
  void SetOutput(std::FILE* out);

  // Formats one record if `level` is enabled and queues its line for the writer thread (waiting
  // while the writer's bounded buffer is full). Safe to call from any thread.
  void Log(Level level, std::string_view msg, const LogFields& fields = {},
           std::source_location loc = std::source_location::current());

  void Trace(std::string_view msg, std::source_location loc = std::source_location::current()) {
    Log(Level::kTrace, msg, {}, loc);
  }
  void Debug(std::string_view msg, std::source_location loc = std::source_location::current()) {
    Log(Level::kDebug, msg, {}, loc);
  }
  void Info(std::string_view msg, std::source_location loc = std::source_location::current()) {
    Log(Level::kInfo, msg, {}, loc);
  }
  void Warn(std::string_view msg, std::source_location loc = std::source_location::current()) {
    Log(Level::kWarning, msg, {}, loc);
  }
  void Error(std::string_view msg, std::source_location loc = std::source_location::current()) {
    Log(Level::kError, msg, {}, loc);
  }
  [[noreturn]] void Fatal(std::string_view msg,
                          std::source_location loc = std::source_location::current());

 private:
  std::atomic<Level> level_;
  std::atomic<bool> reportCaller_;
  // Read and changed by the writer under its queue lock, so that each line is tied to the
  // stream in queue order.
  std::atomic<std::FILE*> out_;
};

// Blocks until every line logged (on any logger) before the call is written to its stream, or
// lost with its failure reported. Tests call it before reading what a logger wrote; fatal records,
// the runtime's process exit and normal exit (an atexit handler) call it as well.
void FlushLogs();

// Writes `text` as it is to `out` through the log writer, so that it keeps its place among the
// log lines written to the same stream and is never split by a batch of them (the alarm and
// status prints go to standard output beside the application logger's lines).
void WriteText(std::FILE* out, std::string text);

// Formats one line (without writing it). `time` is seconds since the Unix epoch, rendered in the
// local zone; `func`/`file` are left out when empty. Exposed for tests and benchmarks.
std::string FormatLogLine(long long time, Level level, std::string_view msg, std::string_view func,
                          std::string_view file, const LogFields& fields);

// Reduces a compiler function signature (std::source_location::function_name()) to the
// qualified name printed as "func": "int ns::T::Start(int) const" gives "ns::T::Start", a lambda
// inside it "ns::T::Start::<lambda>".
std::string FunctionDisplayName(std::string_view signature);

// Renders a value the way a field value or message part is rendered (text as is, numbers in
// decimal, floats in shortest form, bool as true/false).
template <class T>
std::string LogText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return fmt::format("{}", v);
  }
}

// The process-wide logger: standard error, info level. Caller reporting is switched on by the
// process entry.
Logger& StdLogger();

// The application logger: standard output, level parsed from `levelText` (error when unknown),
// caller reporting off.
std::unique_ptr<Logger> NewLogger(std::string_view levelText);

// Service-logging functions on the process-wide logger. The first argument is the record's
// fields (may be empty: pass {}); converting it captures the caller's source position.
struct LogAt {
  LogAt(LogFields f = {}, std::source_location l = std::source_location::current())  // NOLINT
      : fields(std::move(f)), loc(l) {}
  LogFields fields;
  std::source_location loc;
};

namespace detail {
// Joins values with single blanks, as a line-style log entry does.
template <class... Args>
std::string JoinLn(const Args&... values) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += LogText(values), first = false), ...);
  return out;
}
}  // namespace detail

template <class... Args>
void Infoln(const LogAt& at, const Args&... values) {
  StdLogger().Log(Level::kInfo, detail::JoinLn(values...), at.fields, at.loc);
}
template <class... Args>
void Errorln(const LogAt& at, const Args&... values) {
  StdLogger().Log(Level::kError, detail::JoinLn(values...), at.fields, at.loc);
}
template <class... Args>
void Infof(const LogAt& at, fmt::format_string<Args...> format, Args&&... args) {
  StdLogger().Log(Level::kInfo, fmt::format(format, std::forward<Args>(args)...), at.fields,
                  at.loc);
}

}  // namespace base
