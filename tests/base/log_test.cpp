/*
 * Checks logging from the text of a single line up to the writer thread behind all loggers. The
 * first tests call FormatLogLine and the level parser directly; later ones log through Logger
 * objects into temporary files, a pipe, a memory stream or the stderr of a child process. Lines
 * are queued and written by another thread, so a test may only read them after something has
 * waited for that thread: FlushLogs, SetOutput, a logger's destructor or the end of the process.
 * MaskTime takes the changing time out before texts are compared. Tests that change the time zone
 * or the standard logger's output put them back, as both belong to the whole process.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/log_writer.h"
#include "support/log_capture.h"

namespace base {
namespace {

// Sets the process's time zone for one test and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv below, which may invalidate the pointer getenv returned. had_ keeps an
    // unset TZ apart from an empty one, since the two mean different things on restoring.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ now; localtime_r is not required to look at it again
    // by itself.
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A logger writing into a temporary file, with the lines read back.
struct Captured {
  Captured(Level level, bool caller) : file(std::tmpfile()), logger(file, level, caller) {}
  ~Captured() {
    // The writer thread may still hold lines for this file, so they must be out before it is
    // closed. The logger member is destroyed only after this body, too late to do it.
    FlushLogs();
    std::fclose(file);
  }
  std::string Text() { return testsupport::ReadWhole(file); }
  // Declared before logger because the logger is constructed with it.
  std::FILE* file;
  Logger logger;
};

// Replaces every time="..." by time=T, after checking its shape.
std::string MaskTime(std::string text) {
  for (size_t pos = 0; (pos = text.find("time=\"", pos)) != std::string::npos;) {
    size_t end = text.find('"', pos + 6);
    if (end == std::string::npos) break;
    std::string value = text.substr(pos + 6, end - pos - 6);
    // Two shapes pass: 20 characters ending in Z, as in 1970-01-01T00:00:00Z, or 25 with an offset
    // such as +08:00, whose colon sits at index 22.
    bool shaped = value.size() >= 20 && value[4] == '-' && value[10] == 'T' && value[13] == ':' &&
                  (value.size() == 20 ? value[19] == 'Z' : value.size() == 25 && value[22] == ':');
    if (!shaped) {
      // A malformed time stays in the text, so the caller's comparison fails and shows it.
      pos = end;
      continue;
    }
    text.replace(pos, end + 1 - pos, "time=T");
    // The length of the replacement time=T, so the search goes on right behind it.
    pos += 6;
  }
  return text;
}

TEST(LogLine, SpecExampleIsByteExact) {
  ScopedTz tz("UTC0");
  EXPECT_EQ(FormatLogLine(0, Level::kInfo, "a b", "", "", {{"serviceName", "x"}}),
            "time=\"1970-01-01T00:00:00Z\" level=info msg=\"a b\" serviceName=x\n");
}

TEST(LogLine, TimeIsLocalWithZoneOffset) {
  const long long t = 1614805567;  // 2021-03-03T21:06:07Z
  {
    ScopedTz tz("CST-8");
    EXPECT_EQ(FormatLogLine(t, Level::kWarning, "", "", "", {}),
              "time=\"2021-03-04T05:06:07+08:00\" level=warning\n");
  }
  {
    // The sign in a POSIX TZ value counts westwards: CST-8 above is eight hours ahead of UTC, and
    // this zone is three and a half hours behind. 21:06:07Z therefore becomes 17:36:07-03:30.
    ScopedTz tz("NST+3:30");
    EXPECT_EQ(FormatLogLine(t, Level::kDebug, "", "", "", {}),
              "time=\"2021-03-03T17:36:07-03:30\" level=debug\n");
  }
}

TEST(LogLine, ValueQuoting) {
  struct Case {
    std::string value;
    std::string rendered;
  };
  // Letters, digits and -._/@^+ stay bare, and so does an empty value; one other character puts
  // the whole value in quotes. Printable non-ASCII text is kept inside them, while invisible
  // characters such as U+200B and invalid bytes are escaped.
  const Case cases[] = {
      {"abc", "abc"},
      {"3", "3"},
      {"-._/@^+AZaz09", "-._/@^+AZaz09"},
      {"", ""},
      {"a b", "\"a b\""},
      {"a:b", "\"a:b\""},
      {"a=b", "\"a=b\""},
      {"停止", "\"停止\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"c:\\dir", R"("c:\\dir")"},
      {"l1\nl2\tx\r", R"("l1\nl2\tx\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"<&>", "\"<&>\""},
      {"bad\xff", R"("bad\xff")"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"é 😀", "\"é 😀\""},
  };
  for (const auto& c : cases) {
    std::string line = FormatLogLine(0, Level::kInfo, "", "", "", {{"k", c.value}});
    // Skips the three characters of " k=". The message is empty, so that text cannot occur
    // earlier, and the tail still has the line's newline.
    std::string tail = line.substr(line.find(" k=") + 3);
    EXPECT_EQ(tail, c.rendered + "\n") << "value: " << c.value;
  }
}

TEST(LogLine, MessageLeftOutWhenEmptyAndQuotedLikeAValue) {
  EXPECT_EQ(MaskTime(FormatLogLine(0, Level::kError, "", "", "", {{"a", "1"}})),
            "time=T level=error a=1\n");
  EXPECT_EQ(MaskTime(FormatLogLine(0, Level::kError, "abc", "", "", {})),
            "time=T level=error msg=abc\n");
}

TEST(LogLine, FieldsSortedByNameAndClashesPrefixed) {
  // Sorting is by byte, so B comes before a, and it uses the name after prefixing: fields.level
  // lands between b and func.
  LogFields fields = {{"b", "2"},     {"a", "1"},    {"time", "t"}, {"msg", "m"},
                      {"level", "l"}, {"func", "f"}, {"B", "3"}};
  // Without caller reporting only time, level and msg are keys of the line.
  EXPECT_EQ(MaskTime(FormatLogLine(0, Level::kInfo, "x", "", "", fields)),
            "time=T level=info msg=x B=3 a=1 b=2 fields.level=l fields.msg=m fields.time=t "
            "func=f\n");
  // With a caller given, func and file are keys of the line as well, so fields of those names now
  // get the prefix too.
  EXPECT_EQ(MaskTime(FormatLogLine(0, Level::kInfo, "x", "ns::F", "/src/a.cpp:7",
                                   {{"file", "z"}, {"func", "f"}, {"a", "1"}})),
            "time=T level=info msg=x func=\"ns::F\" file=\"/src/a.cpp:7\" a=1 fields.file=z "
            "fields.func=f\n");
}

TEST(LogLine, LaterFieldOfSameNameWins) {
  EXPECT_EQ(MaskTime(FormatLogLine(0, Level::kInfo, "", "", "", {{"a", "1"}, {"a", "2"}})),
            "time=T level=info a=2\n");
}

TEST(LogLevel, Parser) {
  struct Case {
    const char* text;
    bool ok;
    Level level;
  };
  // Names match in any case, and warn is a second spelling of warning. Nothing is trimmed, so "
  // info" is refused.
  const Case cases[] = {
      {"panic", true, Level::kPanic},     {"FATAL", true, Level::kFatal},
      {"error", true, Level::kError},     {"Warn", true, Level::kWarning},
      {"warning", true, Level::kWarning}, {"INFO", true, Level::kInfo},
      {"DEBUG", true, Level::kDebug},     {"trace", true, Level::kTrace},
      {"verbose", false, Level::kInfo},   {"", false, Level::kInfo},
      {" info", false, Level::kInfo},
  };
  for (const auto& c : cases) {
    Level got = Level::kInfo;
    EXPECT_EQ(ParseLevel(c.text, &got), c.ok) << c.text;
    EXPECT_EQ(got, c.level) << c.text;
  }
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
}

TEST(LogLevel, NewLoggerTakesParsedLevelAndFallsBackToError) {
  EXPECT_EQ(NewLogger("DEBUG")->GetLevel(), Level::kDebug);
  EXPECT_EQ(NewLogger("Warn")->GetLevel(), Level::kWarning);
  // An unknown name does not fail but gives a logger that drops everything less severe than an
  // error.
  EXPECT_EQ(NewLogger("verbose")->GetLevel(), Level::kError);
  EXPECT_FALSE(NewLogger("verbose")->Enabled(Level::kWarning));
  EXPECT_TRUE(NewLogger("verbose")->Enabled(Level::kError));
}

TEST(Logger, WritesEnabledRecordsOnly) {
  Captured c(Level::kWarning, false);
  c.logger.Info("dropped");
  c.logger.Warn("kept");
  c.logger.Log(Level::kError, "with fields", {{"n", LogText(3)}, {"ok", LogText(true)}});
  EXPECT_EQ(MaskTime(c.Text()),
            "time=T level=warning msg=kept\n"
            "time=T level=error msg=\"with fields\" n=3 ok=true\n");
}

TEST(Logger, CallerReportingNamesFunctionAndFile) {
  Captured c(Level::kInfo, true);
  // The expected line number is that of the next line, so nothing may be inserted between this
  // line and the call.
  const int line = __LINE__ + 1;
  c.logger.Info("here");
  [&] { c.logger.Info("inner"); }();
  std::string text = MaskTime(c.Text());
  std::string file = fmt::format("{}:{}", __FILE__, line);
  EXPECT_NE(
      text.find("msg=here func=\"base::{anonymous}::Logger_CallerReportingNamesFunctionAndFile_"
                "Test::TestBody\" file=\"" +
                file + "\"\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("TestBody::<lambda>\""), std::string::npos) << text;
}

TEST(Logger, FunctionDisplayName) {
  struct Case {
    const char* signature;
    const char* name;
  };
  // The display name drops the return type, the parameters, a trailing const and the template's
  // "with" part. Return types can contain spaces and commas themselves, as std::map<std::string,
  // int> does, so cutting at the first space would give a wrong name. A lambda keeps its enclosing
  // function in front.
  const Case cases[] = {
      {"int main()", "main"},
      {"base::Error bridge::driverZavo::Start(runtime::App&, const std::string&)",
       "bridge::driverZavo::Start"},
      {"static void bridge::driverZavo::T1(T) [with T = std::pair<int, int>]",
       "bridge::driverZavo::T1"},
      {"int bridge::driverZavo::Start(const std::string&, std::function<void(int)>) const",
       "bridge::driverZavo::Start"},
      {"bridge::driverZavo::Start(const std::string&) const::<lambda(int)>",
       "bridge::driverZavo::Start::<lambda>"},
      {"void {anonymous}::anon()", "{anonymous}::anon"},
      {"std::map<std::string, int> ns::f(int)", "ns::f"},
      {"const char* ns::g()", "ns::g"},
  };
  for (const auto& c : cases) EXPECT_EQ(FunctionDisplayName(c.signature), c.name) << c.signature;
}

TEST(Logger, StdLoggerDropsDebugAndJoinsLineValues) {
  Captured c(Level::kInfo, false);
  Logger& std_logger = StdLogger();
  // Checked before the output is redirected, so leaving early here cannot strand the shared logger
  // on a file about to be closed.
  ASSERT_EQ(std_logger.GetLevel(), Level::kInfo);
  std_logger.SetOutput(c.file);
  std_logger.Debug("never");
  // The values after the fields are joined with a space, giving the message "停止 5".
  Infoln({{{"serviceName", "Zavo报警平台"}}}, "停止", 5);
  Errorln({}, "设备总数:", 2);
  Infof({}, "interval {}s", 30);
  // Must happen before c is destroyed and closes its file, because the standard logger outlives
  // this test.
  std_logger.SetOutput(stderr);
  EXPECT_EQ(MaskTime(c.Text()),
            "time=T level=info msg=\"停止 5\" serviceName=\"Zavo报警平台\"\n"
            "time=T level=error msg=\"设备总数: 2\"\n"
            "time=T level=info msg=\"interval 30s\"\n");
}

TEST(Logger, ConcurrentLinesDoNotInterleave) {
  Captured c(Level::kInfo, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 200; ++i) c.logger.Info(fmt::format("thread {} line {}", t, i));
    });
  }
  for (auto& th : threads) th.join();
  std::string text = MaskTime(c.Text());
  size_t lines = 0;
  for (size_t pos = 0, next; (next = text.find('\n', pos)) != std::string::npos; pos = next + 1) {
    ++lines;
    std::string line = text.substr(pos, next - pos);
    EXPECT_EQ(line.rfind("time=T level=info msg=\"thread ", 0), 0u) << line;
    // The prefix checked above is 30 characters long, so the next quote must be the one closing
    // the message at the end of the line. Two lines run together would have one sooner.
    EXPECT_EQ(line.find('"', 30), line.size() - 1) << line;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(Logger, ReadingTheCaptureWhileAnotherThreadLogsKeepsEveryLine) {
  Captured c(Level::kInfo, false);
  constexpr int kLines = 2000;
  std::thread writer([&c] {
    for (int i = 0; i < kLines; ++i) c.logger.Info(fmt::format("line {}", i));
  });
  // These reads only disturb the writer and their results are dropped. What counts is that the
  // last read finds every line.
  for (int r = 0; r < 200; ++r) (void)c.Text();
  writer.join();
  const std::string text = c.Text();
  int n = 0;
  for (size_t pos = 0, next; (next = text.find('\n', pos)) != std::string::npos; pos = next + 1) {
    // Comparing with a running number catches a lost, repeated or swapped line at the place where
    // it happens.
    ASSERT_NE(text.substr(pos, next - pos).find(fmt::format("msg=\"line {}\"", n)),
              std::string::npos)
        << text.substr(pos, next - pos);
    ++n;
  }
  EXPECT_EQ(n, kLines);
}

TEST(Logger, EachLineThatCannotBeWrittenIsReportedOnStandardError) {
  // Open for reading only, so each write to it fails with "Bad file descriptor".
  std::FILE* readOnly = std::fopen("/dev/null", "r");
  ASSERT_NE(readOnly, nullptr);
  Logger logger(readOnly, Level::kInfo, false);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) logger.Info("lost");
  // The failures must have been reported before the capture of stderr ends on the next line.
  FlushLogs();
  std::string err = testing::internal::GetCapturedStderr();
  std::fclose(readOnly);
  EXPECT_EQ(err,
            "Failed to write to log, Bad file descriptor\n"
            "Failed to write to log, Bad file descriptor\n"
            "Failed to write to log, Bad file descriptor\n");
}

// The numbers n of the lines "msg=\"line n\"" in `text`, in order.
std::vector<int> lineNumbers(const std::string& text) {
  std::vector<int> out;
  // 10 is the length of the searched text; the number starts right after it and atoi stops at the
  // closing quote.
  for (size_t pos = 0; (pos = text.find("msg=\"line ", pos)) != std::string::npos; pos += 10) {
    out.push_back(std::atoi(text.c_str() + pos + 10));
  }
  return out;
}

// The upper end is left out: range(0, 3) gives 0, 1, 2.
std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(LogWriter, EachStreamGetsItsLinesInOrderAndRedirectSettlesTheOldStream) {
  // A file with a descriptor and a memory stream, which the writer can only reach through stdio.
  std::FILE* first = std::tmpfile();
  std::FILE* second = std::tmpfile();
  char* memBuf = nullptr;
  size_t memLen = 0;
  std::FILE* mem = open_memstream(&memBuf, &memLen);
  ASSERT_TRUE(first && second && mem);
  {
    Logger a(first, Level::kInfo, false);
    Logger b(mem, Level::kInfo, false);
    // Logs to the memory stream while the main thread logs to the files, so the writer has lines
    // for different streams at the same time.
    std::thread other([&b] {
      for (int i = 0; i < 3000; ++i) b.Info(fmt::format("line {}", i));
    });
    for (int i = 0; i < 1500; ++i) a.Info(fmt::format("line {}", i));
    a.SetOutput(second);
    // Everything logged before the switch is in the old file, without a flush.
    std::string before;
    char buf[65536];
    // pread goes past stdio and leaves the file position alone, so it sees just what has reached
    // the descriptor. The bytes read so far serve as the next offset.
    for (ssize_t n; (n = ::pread(fileno(first), buf, sizeof buf, before.size())) > 0;) {
      before.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(lineNumbers(before), range(0, 1500));
    std::fclose(first);
    for (int i = 1500; i < 3000; ++i) a.Info(fmt::format("line {}", i));
    other.join();
  }  // the loggers' destructors wait for their lines
  EXPECT_EQ(lineNumbers(testsupport::ReadWhole(second)), range(1500, 3000));
  // The buffer pointer and length of a memory stream are only up to date after a flush or a close.
  std::fflush(mem);
  EXPECT_EQ(lineNumbers(std::string(memBuf, memLen)), range(0, 3000));
  std::fclose(second);
  std::fclose(mem);
  // The buffer belongs to the caller and outlives fclose, which may still have updated the
  // pointer.
  std::free(memBuf);
}

TEST(LogWriter, StalledOutputHoldsCallersOnlyOnceTheBufferIsFull) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // From here the stream owns the write end, so closing it is what lets the reader below come to
  // an end.
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  Logger logger(out, Level::kInfo, false);
  // Numbers starting at 1000000 all have seven digits, so each line has this same size and line
  // counts convert to bytes.
  const size_t lineSize =
      FormatLogLine(std::time(nullptr), Level::kInfo, "line 1000000", "", "", {}).size();
  // More than the queue, the batch being written and the pipe's own buffer (at most 1 MiB on
  // Linux) can hold together.
  const size_t bound = 2 * kLogQueueBytes + (size_t{1} << 20) + lineSize;
  // One queue's worth more than everything that can be held, so the caller cannot finish while
  // nobody reads.
  const int total = static_cast<int>((bound + kLogQueueBytes) / lineSize);
  std::atomic<int> logged{0};
  std::thread caller([&] {
    for (int i = 0; i < total; ++i) {
      logger.Info(fmt::format("line {}", 1000000 + i));
      // Stored after Info returns, so a line the caller is still blocked on is not counted.
      logged.store(i + 1);
    }
  });
  // Nobody reads the pipe yet. The caller goes on far past what the pipe takes, then stops (a
  // stall of 300 ms is taken for stopped: a slower caller only stops earlier than the bound).
  int seen = -1;
  // The second condition ends the loop if the caller never stalls, and the check below then fails
  // instead of the test hanging.
  while (logged.load() != seen && logged.load() < total) {
    seen = logged.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const size_t ahead = static_cast<size_t>(logged.load()) * lineSize;
  EXPECT_LT(logged.load(), total) << "a stalled output let the caller log everything";
  EXPECT_LE(ahead, bound);
  // Needs its own thread: the caller is blocked until the pipe is drained, so joining it here
  // before reading would wait forever.
  std::thread closer([&] {
    caller.join();
    FlushLogs();
    std::fclose(out);  // the reader below sees the end of the pipe
  });
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  closer.join();
  ::close(fds[0]);
  // No line lost or reordered on the way.
  EXPECT_EQ(lineNumbers(text), range(1000000, 1000000 + total));
}

TEST(LogWriter, ForkedChildWritesItsOwnLinesAndNotTheParents) {
  Captured c(Level::kInfo, false);
  for (int i = 0; i < 500; ++i) c.logger.Info(fmt::format("line {}", i));
  // Some of the 500 lines may still be queued at this point, and the child gets a copy of that
  // memory. If it wrote them as well, they would be in the file twice.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child has no writer thread: its line goes out before Info returns.
    c.logger.Info("line 500");
    FlushLogs();
    ::_exit(0);
  }
  // A child waiting for a writer thread it does not have would never end: give it 30 s.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 3000 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the forked child did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  c.logger.Info("line 501");
  EXPECT_EQ(lineNumbers(c.Text()), range(0, 502));
}

// The death tests start the test program again (threadsafe style), so the writer thread runs in
// the process that ends as it does in the service.
TEST(LoggerDeathTest, FatalWritesItsLineAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StdLogger().Fatal("读取配置, no file"), testing::ExitedWithCode(1),
              "level=fatal msg=\"读取配置, no file\"");
  auto app = NewLogger("panic");  // fatal is not even enabled: the process still ends
  // The empty pattern matches whatever is on stderr, so only the exit code is checked.
  EXPECT_EXIT(app->Fatal("gone"), testing::ExitedWithCode(1), "");
}

TEST(LoggerDeathTest, FatalWritesEveryLineLoggedBeforeItOnEveryStream) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reruns this body: it takes the parent's file name from the environment.
  const char* inherited = std::getenv("ZAVO_LOG_TEST_FILE");
  // The name contains the process id, so a child that built its own would write to a file the
  // parent never reads.
  const std::string path = inherited != nullptr ? inherited
                                                : fmt::format("{}log_fatal_flush_{}.log",
                                                              testing::TempDir(), ::getpid());
  setenv("ZAVO_LOG_TEST_FILE", path.c_str(), 1);
  auto logToFileThenFail = [&path] {
    std::FILE* file = std::fopen(path.c_str(), "w");
    Logger logger(file, Level::kInfo, false);
    for (int i = 0; i < 5000; ++i) logger.Info(fmt::format("line {}", i));
    StdLogger().Info("on stderr");
    // Fatal is called on a different logger from the one with the 5000 lines. It ends the process
    // without running that logger's destructor, so Fatal itself has to see the lines of all
    // streams out.
    StdLogger().Fatal("stop");
  };
  EXPECT_EXIT(logToFileThenFail(), testing::ExitedWithCode(1),
              "msg=\"on stderr\"\n.*level=fatal msg=stop\n$");
  // Only the parent gets this far, as the child ended inside EXPECT_EXIT. It finds the file as the
  // child left it.
  std::FILE* file = std::fopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(lineNumbers(testsupport::ReadWhole(file)), range(0, 5000));
  std::fclose(file);
  std::remove(path.c_str());
  // Otherwise a repeated run in this process would take itself for the child and reuse the old
  // name.
  unsetenv("ZAVO_LOG_TEST_FILE");
}

TEST(LoggerDeathTest, NormalExitWritesEveryLineIncludingThoseLoggedDuringExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto logThenExit = [] {
    // Like the application logger: never destroyed, so only the writer's own drain at exit writes
    // what it still has queued.
    static Logger* const kept = new Logger(stderr, Level::kInfo, false);
    // Registered before anything is logged, so it runs after the writer thread has stopped.
    std::atexit([] { kept->Info("from atexit"); });
    for (int i = 0; i < 5000; ++i) kept->Info(fmt::format("line {}", i));
    // Unlike the _exit in the fork test, this runs the exit handlers, where both the writer's
    // drain and the late line happen. The expected text ends with that late line, so it must come
    // after all 5000.
    std::exit(0);
  };
  EXPECT_EXIT(logThenExit(), testing::ExitedWithCode(0),
              "msg=\"line 0\"\n.*msg=\"line 4999\"\n.*msg=\"from atexit\"\n$");
}

}  // namespace
}  // namespace base
