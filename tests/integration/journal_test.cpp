// The push journal with the built binary and real brokers. Under a steady push load the broker
// stops, the driver is killed with SIGKILL while the points wait for it, then the broker and the
// driver start again: every alarm the driver acknowledged arrives (at least once). And the faults:
// a read-only directory, a full disk (a file size limit) and a truncated database file leave the
// driver serving pushes, with the error line, and readiness naming "journal" while it runs in
// memory. Prints the figures.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/push_journal.h"
#include "support/alarm_load.h"
#include "support/binary_rig.h"
#include "support/brokers.h"
#include "support/harness.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Call;
using testsupport::ChildProcess;
using testsupport::Eventually;

constexpr int kPushRate = 200;  // alarms per second, over all senders
constexpr int kSenders = 4;
constexpr auto kBeforeStop = 3s;  // load before the broker stops
constexpr auto kOutage = 5s;      // load while the broker is away, then the kill

// Records held by the database at `path` (-1 when it cannot be read).
int64_t JournalRecords(const fs::path& path) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "SELECT count(*) FROM pushes",
        [](void* out, int, char** cols, char**) {
          *static_cast<int64_t*>(out) = std::stoll(cols[0]);
          return 0;
        },
        &n, nullptr);
  }
  sqlite3_close(db);
  return n;
}

std::string ReadyBody(int port) {
  auto r = Call("GET", fmt::format("http://127.0.0.1:{}/readyz", port));
  return r.ok() ? r->body : "";
}

class JournalKill : public testsupport::LoadRigTest {
 protected:
  void SetUp() override {
    StartRig({.name = "journal",
              .logLevel = "INFO",
              .extraConfig = "journal:\n  path: journal.db\n"});  // in the working directory
  }

  fs::path Journal() const { return rig_->driverDir() / "journal.db"; }

  // Starts the driver and waits until it is ready (started, broker and journal up).
  void StartDriver() {
    auto started = rig_->StartDriver();
    ASSERT_TRUE(started) << started.text();
    driver_ = rig_->driver.get();
    ASSERT_TRUE(Eventually([&] { return ReadyBody(pushPort_) == "{\"ready\":true}\n"; }, 60s))
        << ReadyBody(pushPort_) << driver_->Output();
  }

  // Distinct alarm numbers that arrived, and how many messages carried them.
  std::set<int64_t> Arrived(size_t* messages) {
    auto a = rig_->Arrived();
    *messages = a.messages;
    return a.alarms;
  }

  size_t DriverLines(const std::string& what) { return rig_->DriverLines(what); }

  ChildProcess* driver_ = nullptr;
};

TEST_P(JournalKill, DriverKilledWhileTheBrokerIsAwayLosesNoAcknowledgedAlarm) {
  ASSERT_NO_FATAL_FAILURE(StartDriver());

  std::mutex ackMu;
  std::set<int64_t> acknowledged;
  std::atomic<uint64_t> unanswered{0};
  testsupport::SteadyPushes pushes(fmt::format("http://127.0.0.1:{}/zavo/alarm", pushPort_),
                                   kPushRate, kSenders, [&](int64_t n, bool ok) {
                                     if (!ok) {
                                       ++unanswered;
                                       return;
                                     }
                                     std::lock_guard lock(ackMu);
                                     acknowledged.insert(n);
                                   });
  const auto loadStart = pushes.start();
  std::this_thread::sleep_until(loadStart + kBeforeStop);
  rig_->StopBroker();
  std::this_thread::sleep_until(loadStart + kBeforeStop + kOutage);
  // Killed under load: no shutdown of any kind, pushes in flight go unanswered.
  driver_->Signal(SIGKILL);
  ASSERT_TRUE(driver_->Wait(10s).has_value());
  pushes.Stop();
  const int64_t heldAtKill = JournalRecords(Journal());

  auto restarted = rig_->RestartBroker();
  ASSERT_TRUE(restarted) << restarted.text();
  ASSERT_NO_FATAL_FAILURE(StartDriver());

  const std::set<int64_t> acked = [&] {
    std::lock_guard lock(ackMu);
    return acknowledged;
  }();
  size_t messages = 0;
  auto missing = [&] {
    const auto got = Arrived(&messages);
    size_t n = 0;
    for (int64_t a : acked) n += got.count(a) == 0;
    return n;
  };
  Eventually([&] { return missing() == 0; }, 90s);
  const size_t unaccounted = missing();
  const auto arrived = Arrived(&messages);
  std::printf(
      "[journal kill] transport=%s acknowledged=%zu unanswered=%llu held-at-kill=%lld "
      "replayed-line=%zu arrived=%zu duplicates=%zu unaccounted=%zu\n",
      GetParam().c_str(), acked.size(), static_cast<unsigned long long>(unanswered.load()),
      static_cast<long long>(heldAtKill), DriverLines("重新处理推送日志中的推送"), arrived.size(),
      messages - arrived.size(), unaccounted);
  std::fflush(stdout);

  EXPECT_GT(acked.size(), 1000u);
  EXPECT_GT(heldAtKill, 0);  // the outage's pushes were on disk when the process died
  EXPECT_EQ(DriverLines("重新处理推送日志中的推送"), 1u) << driver_->Output();
  EXPECT_EQ(unaccounted, 0u);
  if (unaccounted != 0) {
    const auto got = Arrived(&messages);
    for (int64_t a : acked) {
      if (got.count(a) == 0) std::printf("missing alarm %lld\n", static_cast<long long>(a));
    }
  }
  // Delivered: the journal empties.
  EXPECT_TRUE(Eventually([&] { return JournalRecords(Journal()) == 0; }, 10s))
      << JournalRecords(Journal());
  driver_->Signal(SIGTERM);
  auto status = driver_->Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << driver_->Output();
}

INSTANTIATE_TEST_SUITE_P(Transports, JournalKill, ::testing::Values("mqtt", "rabbit"),
                         [](const auto& testInfo) { return testInfo.param; });

// ---- faults ------------------------------------------------------------------------------------

class JournalFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::MosquittoInstalled()) GTEST_SKIP() << "mosquitto is not installed";
    testsupport::DriverRig::Options options;
    options.logLevel = "INFO";
    auto rig = testsupport::DriverRig::Start(options);
    ASSERT_TRUE(rig.ok()) << rig.error().text();
    rig_ = std::move(rig.value());
    dir_ = testsupport::MakeTempDir("journal-faults");
  }
  void TearDown() override {
    rig_.reset();
    SetImmutable(false);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Read-only for everyone, root included (the immutable flag). False when that cannot be had.
  bool SetImmutable(bool on) {
    if (dir_.empty()) return false;
    std::error_code ec;  // an immutable directory refuses this too: the order below matters
    if (on) fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec, ec);
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!on) fs::permissions(dir_, fs::perms::owner_all, ec);
    return ok || geteuid() != 0;
  }

  // Pushes an alarm of host-01 chn-1 with state `n` (and `padding` bytes more in the body):
  // answered 200.
  void Push(int n, size_t padding = 0) {
    std::string body =
        fmt::format(R"({{"alarms":[{{"devname":"host-01","chnname":"chn-1","alarmstate":{},)"
                    R"("serialno":"{}"}}]}})",
                    n, std::string(padding, 'p'));
    auto r = Call("POST", rig_->pushUrl + "/alarm", body);
    ASSERT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().text());
  }

  // Push, and its point (the tag multiplies by 10) arrives.
  void PushAndSee(int n, size_t padding = 0) {
    ASSERT_NO_FATAL_FAILURE(Push(n, padding));
    const std::string want = fmt::format("\"chn1_bj\":{}", n * 10);
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& m : rig_->Points()) {
            if (m.payload.find(want) != std::string::npos) return true;
          }
          return false;
        },
        10s))
        << rig_->Diagnostics();
  }

  bool WaitReady(const std::string& body) {
    return Eventually([&] { return ReadyBody(rig_->pushPort) == body; }, 30s);
  }

  std::unique_ptr<testsupport::DriverRig> rig_;
  fs::path dir_;
};

constexpr const char* kReady = "{\"ready\":true}\n";
constexpr const char* kJournalDown = "{\"ready\":false,\"notReady\":[\"journal\"]}\n";

TEST_F(JournalFaults, ReadOnlyDirectoryKeepsTheDriverServingInMemory) {
  if (!SetImmutable(true)) GTEST_SKIP() << "no immutable flag on this file system";
  const std::string path = (dir_ / "journal.db").string();
  ASSERT_TRUE(rig_->StartDriver({"JOURNAL_PATH=" + path}));
  EXPECT_TRUE(rig_->driver().WaitForLine("推送日志无法打开, 推送只保存在内存中: " + path, 10s))
      << rig_->Diagnostics();
  EXPECT_TRUE(WaitReady(kJournalDown)) << ReadyBody(rig_->pushPort);
  PushAndSee(7);
  EXPECT_TRUE(rig_->driver().Running());
}

TEST_F(JournalFaults, FullDiskSendsTheJournalToMemoryWhilePushesGoOn) {
  const fs::path path = dir_ / "journal.db";
  ASSERT_TRUE(rig_->StartDriver({"JOURNAL_PATH=" + path.string()}));
  ASSERT_TRUE(WaitReady(kReady)) << ReadyBody(rig_->pushPort) << rig_->Diagnostics();
  PushAndSee(1);
  // The disk fills up: the driver's files may grow no further than 64 KiB. A push handled within
  // the batch that records it is never written, so the broker goes away first: the push then waits
  // for its point's acknowledgement and its record must be written.
  rlimit limit{64 * 1024, 64 * 1024};
  ASSERT_EQ(::prlimit(rig_->driver().Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  rig_->mosquitto().Stop();
  ASSERT_NO_FATAL_FAILURE(Push(2, 80000));
  EXPECT_TRUE(
      rig_->driver().WaitForLine("推送日志写入失败, 推送只保存在内存中: " + path.string(), 10s))
      << rig_->Diagnostics();
  ASSERT_TRUE(rig_->mosquitto().Restart());
  EXPECT_TRUE(WaitReady(kJournalDown)) << ReadyBody(rig_->pushPort);
  // Pushes go on, in memory (the test's subscriber does not outlive the broker's restart, so the
  // driver's own line tells that the point was written).
  ASSERT_NO_FATAL_FAILURE(Push(3));
  EXPECT_TRUE(rig_->driver().WaitForLine("Value:3}]", 10s)) << rig_->Diagnostics();
  EXPECT_TRUE(rig_->driver().Running());
}

TEST_F(JournalFaults, TruncatedDatabaseIsMovedAsideOnStart) {
  const fs::path path = dir_ / "journal.db";
  {
    bridge::JournalSettings s;
    s.path = path.string();
    bridge::PushJournal earlier(s);
    std::promise<void> done;
    for (int i = 0; i < 100; ++i) {
      earlier.Append(bridge::PushKind::kAlarm, std::string(3000, 'x'),
                     i == 99 ? std::function<void()>([&] { done.set_value(); }) : nullptr);
    }
    done.get_future().wait();
  }
  fs::resize_file(path, fs::file_size(path) / 2);
  fs::remove(path.string() + "-wal");
  fs::remove(path.string() + "-shm");
  const auto size = fs::file_size(path);

  ASSERT_TRUE(rig_->StartDriver({"JOURNAL_PATH=" + path.string()}));
  auto line =
      rig_->driver().WaitForLine("推送日志文件损坏, 已移至 " + path.string() + ".corrupt-", 10s);
  ASSERT_TRUE(line) << rig_->Diagnostics();
  fs::path aside;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().rfind("journal.db.corrupt-", 0) == 0) aside = e.path();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(fs::file_size(aside), size);                        // kept as it was, for the operator
  EXPECT_TRUE(WaitReady(kReady)) << ReadyBody(rig_->pushPort);  // a fresh journal in its place
  PushAndSee(3);
  EXPECT_TRUE(Eventually([&] { return JournalRecords(path) == 0; }, 5s)) << JournalRecords(path);
}

}  // namespace
