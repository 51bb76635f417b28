/*
 * Checks the JSON text and topic names made for platform log messages, and what reaches the send
 * callback. BuildPlatformLogMessage is given a fixed instant, so whole strings can be compared,
 * while PublishPlatformLog takes no time argument and its payloads are checked by prefix, suffix
 * and length. The expected times hold because the fixture sets the process-wide time zone first
 * and puts it back afterwards.
 */
#include "runtime/platform_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace runtime {
namespace {

// Fixes the local zone at UTC+8 for the duration of a test.
class PlatformLogTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    if (old != nullptr) oldTz_ = old;
    hadTz_ = old != nullptr;
    // POSIX writes the offset with its sign reversed, so CST-8 is eight hours ahead of UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    // A variable that was unset is removed again, since an empty TZ is a different state from
    // none.
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // In UTC this instant is 21:06:07 on the previous day, so formatting without the zone would
  // change the date too.
  static constexpr std::time_t kT = 1614805567;  // 2021-03-04 05:06:07 at UTC+8
  bool hadTz_ = false;
  std::string oldTz_;
};

struct Detail {
  std::string Kind;
  int64_t Count = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{base::json::Member{"Kind", "kind", &Detail::Kind},
                      base::json::Member{"Count", "count", &Detail::Count}};
  }
};

TEST_F(PlatformLogTest, KeysInOrderWithLocalTime) {
  std::string uid = "u1";
  EXPECT_EQ(*BuildPlatformLogMessage(std::string("x"), &uid, kT),
            R"({"message":"x","time":"2021-03-04 05:06:07","uid":"u1"})");
  EXPECT_EQ(
      *BuildPlatformLogMessage(Detail{"a<b&c>", 3}, nullptr, kT),
      R"({"message":{"kind":"a\u003cb\u0026c\u003e","count":3},"time":"2021-03-04 05:06:07"})");
  EXPECT_EQ(*BuildPlatformLogMessage(base::json::Any(), nullptr, kT),
            R"({"message":null,"time":"2021-03-04 05:06:07"})");
}

TEST_F(PlatformLogTest, UnserialisableMessageIsAnErrorAndPublishesNothing) {
  base::json::Any inf = std::numeric_limits<double>::infinity();
  // JSON has no infinity, so building fails, and the publish below must return without calling the
  // callback.
  EXPECT_FALSE(BuildPlatformLogMessage(inf, nullptr, kT).ok());
  int calls = 0;
  PublishPlatformLog(
      [&](const std::string&, const std::string&) {
        ++calls;
        return base::Error();
      },
      PlatformLogTopic("sys"), nullptr, inf);
  EXPECT_EQ(calls, 0);
}

TEST_F(PlatformLogTest, TopicsAndPublishing) {
  EXPECT_EQ(PlatformLogTopic("sys"), "logs/sys");
  EXPECT_EQ(PlatformLogTopic(PlatformLogLevel::kDebug, "u1"), "logs/debug/u1");
  EXPECT_EQ(PlatformLogTopic(PlatformLogLevel::kInfo, "u1"), "logs/info/u1");
  EXPECT_EQ(PlatformLogTopic(PlatformLogLevel::kWarn, "u1"), "logs/warn/u1");
  EXPECT_EQ(PlatformLogTopic(PlatformLogLevel::kError, "u1"), "logs/error/u1");

  std::vector<std::pair<std::string, std::string>> sent;
  auto send = [&](const std::string& topic, const std::string& payload) {
    sent.emplace_back(topic, payload);
    return base::Fail("broker gone");  // not looked at
  };
  std::string uid = "u1";
  PublishPlatformLog(send, PlatformLogTopic(PlatformLogLevel::kInfo, uid), &uid, std::string("x"));
  PublishPlatformLog(send, PlatformLogTopic("sys"), nullptr, int64_t{5});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "logs/info/u1");
  EXPECT_EQ(sent[0].second.rfind(R"({"message":"x","time":")", 0), 0u) << sent[0].second;
  // The prefix has 23 characters and this suffix 13, so a total of 55 leaves exactly 19 for the
  // time.
  EXPECT_TRUE(sent[0].second.ends_with(R"(","uid":"u1"})")) << sent[0].second;
  // {"message":"x","time":"YYYY-MM-DD hh:mm:ss","uid":"u1"}
  EXPECT_EQ(sent[0].second.size(), 55u) << sent[0].second;
  EXPECT_EQ(sent[1].first, "logs/sys");
  EXPECT_EQ(sent[1].second.rfind(R"({"message":5,"time":")", 0), 0u) << sent[1].second;
  EXPECT_EQ(sent[1].second.find("uid"), std::string::npos);
}

}  // namespace
}  // namespace runtime
