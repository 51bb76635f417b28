#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace base {
namespace {

// Sets the process's time zone for one test and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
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
  ~Captured() { std::fclose(file); }
  std::string Text() { return testsupport::ReadWhole(file); }
  std::FILE* file;
  Logger logger;
};

// Replaces every time="..." by time=T, after checking its shape.
std::string MaskTime(std::string text) {
  for (size_t pos = 0; (pos = text.find("time=\"", pos)) != std::string::npos;) {
    size_t end = text.find('"', pos + 6);
    if (end == std::string::npos) break;
    std::string value = text.substr(pos + 6, end - pos - 6);
    bool shaped = value.size() >= 20 && value[4] == '-' && value[10] == 'T' && value[13] == ':' &&
                  (value.size() == 20 ? value[19] == 'Z' : value.size() == 25 && value[22] == ':');
    if (!shaped) {
      pos = end;
      continue;
    }
    text.replace(pos, end + 1 - pos, "time=T");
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
      {"bad\xff", R"("bad\xff")"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"é 😀", "\"é 😀\""},
  };
  for (const auto& c : cases) {
    std::string line = FormatLogLine(0, Level::kInfo, "", "", "", {{"k", c.value}});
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
  LogFields fields = {{"b", "2"},     {"a", "1"},    {"time", "t"}, {"msg", "m"},
                      {"level", "l"}, {"func", "f"}, {"B", "3"}};
  // Without caller reporting only time, level and msg are keys of the line.
  EXPECT_EQ(MaskTime(FormatLogLine(0, Level::kInfo, "x", "", "", fields)),
            "time=T level=info msg=x B=3 a=1 b=2 fields.level=l fields.msg=m fields.time=t "
            "func=f\n");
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
  ASSERT_EQ(std_logger.GetLevel(), Level::kInfo);
  std_logger.SetOutput(c.file);
  std_logger.Debug("never");
  Infoln({{{"serviceName", "Zavo报警平台"}}}, "停止", 5);
  Errorln({}, "设备总数:", 2);
  Infof({}, "interval {}s", 30);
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
  for (int r = 0; r < 200; ++r) (void)c.Text();
  writer.join();
  const std::string text = c.Text();
  int n = 0;
  for (size_t pos = 0, next; (next = text.find('\n', pos)) != std::string::npos; pos = next + 1) {
    ASSERT_NE(text.substr(pos, next - pos).find(fmt::format("msg=\"line {}\"", n)),
              std::string::npos)
        << text.substr(pos, next - pos);
    ++n;
  }
  EXPECT_EQ(n, kLines);
}

TEST(Logger, WriteFailureIsReportedOnStandardError) {
  std::FILE* readOnly = std::fopen("/dev/null", "r");
  ASSERT_NE(readOnly, nullptr);
  Logger logger(readOnly, Level::kInfo, false);
  testing::internal::CaptureStderr();
  logger.Info("lost");
  std::string err = testing::internal::GetCapturedStderr();
  std::fclose(readOnly);
  EXPECT_EQ(err.rfind("Failed to write to log, ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST(LoggerDeathTest, FatalWritesItsLineAndExitsWithOne) {
  EXPECT_EXIT(StdLogger().Fatal("读取配置, no file"), testing::ExitedWithCode(1),
              "level=fatal msg=\"读取配置, no file\"");
  auto app = NewLogger("panic");  // fatal is not even enabled: the process still ends
  EXPECT_EXIT(app->Fatal("gone"), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace base
