// The application logger's level changed at run time: ApplyLogLevel, and ReloadLogLevel reading
// the configuration file and the environment again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/log.h"
#include "runtime/app.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace runtime {
namespace {

TEST(ApplyLogLevelTest, ChangesTheLevelAndDescribesOnlyARealChange) {
  struct Case {
    base::Level from;
    const char* text;
    base::Level to;
    std::optional<std::string> line;
  };
  for (const Case& c : {
           Case{base::Level::kInfo, "DEBUG", base::Level::kDebug, "日志级别已变更: info -> debug"},
           Case{base::Level::kInfo, "info", base::Level::kInfo, std::nullopt},
           Case{base::Level::kWarning, "Warn", base::Level::kWarning, std::nullopt},
           // an unknown name reads as error, as at start
           Case{base::Level::kDebug, "verbose", base::Level::kError,
                "日志级别已变更: debug -> error"},
       }) {
    // A fresh logger per row starts at c.from, so no row depends on the one before. "Warn" on a
    // logger already at kWarning gives nullopt, because levels are compared, not spellings.
    base::Logger logger(stdout, c.from, false);
    EXPECT_EQ(ApplyLogLevel(logger, c.text), c.line) << c.text;
    EXPECT_EQ(logger.GetLevel(), c.to) << c.text;
  }
}

class ReloadLogLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("reload-log-level");
    AppParts parts;
    // The start level shared by the reload tests; it is the left side of the "info -> ..." lines
    // they expect.
    parts.logger = base::NewLogger("info");
    app_ = std::make_unique<Application>(std::move(parts));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void writeLevel(const std::string& level) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a reload reads it. Opening truncates, so a later call would replace the level.
    std::ofstream(dir_ / "config.yaml") << "log:\n  level: " << level << "\n";
  }
  base::Config::EnvLookup env() {
    // Looks in env_ when called, so entries a test adds before the reload are seen, and an absent
    // name reads as unset. The lambda holds this and must not outlive the fixture.
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Application> app_;
};

TEST_F(ReloadLogLevelTest, FileChangeIsAppliedAndLoggedOnce) {
  testsupport::LogCapture log;
  writeLevel("debug");
  app_->ReloadLogLevel(dir_, env());
  EXPECT_EQ(app_->GetLogger().GetLevel(), base::Level::kDebug);
  app_->ReloadLogLevel(dir_, env());  // unchanged: nothing logged
  // Compares the whole list of info messages, so a second line from the repeated reload would fail
  // here.
  EXPECT_EQ(log.Messages("info"), std::vector<std::string>{"日志级别已变更: info -> debug"});
}

TEST_F(ReloadLogLevelTest, EnvironmentWinsOverTheFile) {
  testsupport::LogCapture log;
  writeLevel("debug");
  env_["LOG.LEVEL"] = "trace";
  app_->ReloadLogLevel(dir_, env());
  EXPECT_EQ(app_->GetLogger().GetLevel(), base::Level::kTrace);
  EXPECT_EQ(log.CountExact("info", "日志级别已变更: info -> trace"), 1u);
}

TEST_F(ReloadLogLevelTest, UnreadableConfigurationKeepsTheLevel) {
  testsupport::LogCapture log;
  // Nothing creates this subdirectory, so there is no configuration to read.
  app_->ReloadLogLevel(dir_ / "missing", env());
  EXPECT_EQ(app_->GetLogger().GetLevel(), base::Level::kInfo);
  EXPECT_EQ(log.Count("warning", "重新读取配置错误, "), 1u);
  EXPECT_TRUE(log.Messages("info").empty());
}

}  // namespace
}  // namespace runtime
