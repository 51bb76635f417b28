// The push journal on real SQLite files in a temporary directory: what survives a reopen, what
// the bounds drop, and the faults that send it back to memory without stopping the pushes.

#include "bridge/push_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/process.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LogCapture;

// Appends and waits until the record is on disk (or the journal gave up on it).
uint64_t AppendWait(PushJournal& j, PushKind kind, std::string body) {
  std::promise<void> done;
  const uint64_t id = j.Append(kind, std::move(body), [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  return id;
}

// What another connection (an operator's sqlite3) sees: "id:kind:body" in id order.
std::vector<std::string> Rows(const fs::path& db) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return {"unreadable"};
  }
  sqlite3_exec(
      h, "SELECT id || ':' || kind || ':' || body FROM pushes ORDER BY id",
      [](void* v, int, char** cols, char**) {
        static_cast<std::vector<std::string>*>(v)->push_back(cols[0]);
        return 0;
      },
      &out, nullptr);
  sqlite3_close(h);
  return out;
}

std::vector<std::string> Replayed(PushJournal& j) {
  std::vector<std::string> out;
  uint64_t after = 0;
  for (;;) {
    auto batch = j.Replay(after, 2);  // small pages: the paging is part of it
    if (batch.empty()) return out;
    for (auto& r : batch) {
      out.push_back(std::to_string(r.id) + ":" + std::string(PushKindName(r.kind)) + ":" + r.body);
      after = r.id;
    }
  }
}

class PushJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir("journal"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  JournalSettings Settings(JournalBounds bounds = {}) {
    JournalSettings s;
    s.path = (dir_ / "journal.db").string();
    s.bounds = bounds;
    return s;
  }
  fs::path dir_;
};

TEST_F(PushJournalTest, UnfinishedPushesSurviveAReopenInOrderAndFinishedOnesGo) {
  {
    PushJournal j(Settings());
    EXPECT_TRUE(j.Durable());
    EXPECT_EQ(j.FoundAtOpen(), 0u);
    const uint64_t a = AppendWait(j, PushKind::kAlarm, R"({"alarms":[1]})");
    const uint64_t s = AppendWait(j, PushKind::kStatus, R"({"statuses":[]})");
    const uint64_t h = AppendWait(j, PushKind::kHeartbeat, R"({"infos":[]})");
    EXPECT_LT(a, s);
    EXPECT_LT(s, h);
    // On disk once `recorded` ran: another connection sees it.
    EXPECT_EQ(Rows(dir_ / "journal.db").size(), 3u);
    j.Finish(s);
    // A push that finishes before its record is written leaves nothing behind.
    std::promise<void> quick;
    const uint64_t q = j.Append(PushKind::kAlarm, "quick", [&] { quick.set_value(); });
    j.Finish(q);
    quick.get_future().wait();
    j.Freeze();
    j.Finish(a);  // ignored: the process is stopping, the record stays for the next start
  }
  PushJournal j(Settings());
  EXPECT_EQ(j.FoundAtOpen(), 2u);
  EXPECT_EQ(Replayed(j),
            (std::vector<std::string>{R"(1:alarm:{"alarms":[1]})", R"(3:heartbeat:{"infos":[]})"}));
  EXPECT_EQ(j.Totals().pushes, 2u);
  // New ids continue after the old ones; new records are not part of the replay.
  const uint64_t next = AppendWait(j, PushKind::kAlarm, "new");
  EXPECT_GT(next, 3u);
  EXPECT_EQ(Replayed(j).size(), 2u);
  j.Finish(1);
  j.Finish(3);
  j.Finish(next);
  AppendWait(j, PushKind::kAlarm, "flush");  // the finishes are committed with it at the latest
  EXPECT_EQ(Rows(dir_ / "journal.db").size(), 1u);
}

TEST_F(PushJournalTest, BoundsDropTheOldestCountAndLogThem) {
  struct Case {
    const char* name;
    JournalBounds bounds;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"pushes",
       {.maxPushes = 3, .maxBytes = 1 << 20},
       {"3:alarm:ccc", "4:alarm:dddd", "5:alarm:e"}},
      {"bytes", {.maxPushes = 100, .maxBytes = 5}, {"4:alarm:dddd", "5:alarm:e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    {
      PushJournal j(Settings(c.bounds));
      for (const char* body : {"a", "bb", "ccc", "dddd", "e"})
        AppendWait(j, PushKind::kAlarm, body);
      EXPECT_EQ(j.Dropped(), 5 - c.kept.size());
      EXPECT_EQ(j.Totals().pushes, c.kept.size());
    }
    EXPECT_EQ(Rows(dir_ / "journal.db"), c.kept);
    EXPECT_GE(log.Count("warning", "推送日志已满"), 1u);
  }
}

TEST_F(PushJournalTest, DamagedFileIsMovedAsideAndAFreshOneIsUsed) {
  // A database cut short, and a file that never was one.
  for (const bool truncate : {true, false}) {
    SCOPED_TRACE(truncate ? "truncated" : "not a database");
    LogCapture log;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path db = dir_ / "journal.db";
    if (truncate) {
      {
        PushJournal j(Settings());
        for (int i = 0; i < 200; ++i) AppendWait(j, PushKind::kAlarm, std::string(2000, 'x'));
      }
      fs::resize_file(db, fs::file_size(db) / 2);
    } else {
      std::ofstream(db) << std::string(8192, 'g');
    }
    const auto size = fs::file_size(db);
    PushJournal j(Settings());
    EXPECT_TRUE(j.Durable());
    EXPECT_EQ(j.FoundAtOpen(), 0u);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("journal.db.corrupt-", 0) == 0 &&
          e.path().extension() != ".db-wal") {
        aside.push_back(e.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), size);  // moved, not changed
    EXPECT_EQ(log.Count("error", "推送日志文件损坏, 已移至 " + aside[0].string()), 1u);
    AppendWait(j, PushKind::kAlarm, "after");
    EXPECT_EQ(Rows(db), std::vector<std::string>{"1:alarm:after"});
  }
}

TEST_F(PushJournalTest, ReadOnlyDirectoryFallsBackToMemoryAndStillRecordsAtOnce) {
  LogCapture log;
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores permissions: the immutable flag stops it too.
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  const bool immutable = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (geteuid() == 0 && !immutable) {
    if (fd >= 0) ::close(fd);
    fs::permissions(dir_, fs::perms::owner_all);
    GTEST_SKIP() << "running as root on a file system without the immutable flag";
  }
  {
    PushJournal j(Settings());
    EXPECT_FALSE(j.Durable());
    bool recorded = false;
    j.Append(PushKind::kAlarm, "x", [&] { recorded = true; });
    EXPECT_TRUE(recorded);  // at once, on this thread
    EXPECT_TRUE(j.Replay(0, 10).empty());
  }
  if (immutable) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(
      log.Count("error", "推送日志无法打开, 推送只保存在内存中: " + (dir_ / "journal.db").string()),
      1u);
}

TEST_F(PushJournalTest, FullDiskFallsBackToMemoryWithoutLosingThePendingAcknowledgements) {
  LogCapture log;
  PushJournal j(Settings());
  ASSERT_TRUE(j.Durable());
  // A file size limit stands for the full disk (writes fail with EFBIG, SIGXFSZ is ignored).
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::atomic<int> recorded{0};
  int appended = 0;
  for (; appended < 400 && j.Durable(); ++appended) {
    std::promise<void> done;
    j.Append(PushKind::kAlarm, std::string(4000, 'f'), [&] {
      ++recorded;
      done.set_value();
    });
    done.get_future().wait();
  }
  setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_FALSE(j.Durable());
  EXPECT_EQ(recorded.load(), appended);  // every push was let through, the failed batch too
  EXPECT_EQ(log.Count("error", "推送日志写入失败, 推送只保存在内存中"), 1u);
  bool later = false;
  j.Append(PushKind::kAlarm, "later", [&] { later = true; });
  EXPECT_TRUE(later);
}

}  // namespace
}  // namespace bridge
