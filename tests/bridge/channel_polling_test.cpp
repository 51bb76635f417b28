// The polling job's gate: a run in progress holds Close until its request has been ended, and the
// scheduler's job does nothing once the poller is closed or gone. The alarm platform is a loopback
// server that accepts the channel request and never answers.

#include "bridge/channel_polling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "base/event_loop.h"
#include "bridge/alarm_handler.h"
#include "bridge/registry_slot.h"
#include "bridge/row_writer.h"
#include "ops/metrics.h"
#include "support/eventually.h"
#include "support/loopback_server.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

class CountingObserver final : public Observer {
 public:
  void StartEnded(bool, std::string_view, bool) override {}
  void ChannelPolled(const model::GetChnInfoById&) override {}
  void PollEnded(std::chrono::steady_clock::duration, size_t, size_t) override { ++runs; }
  void AlarmHandled(const model::Alarms&, PointOutcome, RowOutcome) override {}
  std::atomic<int> runs{0};
};

class ChannelPollingGate : public ::testing::Test {
 protected:
  ChannelPollingGate() {
    loop_.Start();
    Registry reg;
    reg.platform.ZavoHost = "127.0.0.1";
    reg.platform.ZavoPort = silent_.port();
    reg.chnUniqueMap["chn-1"].Chnuniquecode = "chn-1";
    registry_.Publish(std::move(reg));
  }
  ~ChannelPollingGate() override { loop_.Stop(); }

  std::unique_ptr<ChannelPolling> NewPolling() {
    // A request limit far beyond the test's waits: only Close's abort ends the run.
    return std::make_unique<ChannelPolling>(
        registry_, handler_, loop_.context(), nullptr,
        logic::Limits{.connect = 60s, .request = 60s}, metrics_, [] { return int64_t{0}; },
        &observer_);
  }

  // Reads the request and never answers.
  std::atomic<bool> asked_{false};
  testsupport::LoopbackServer silent_{[this](int fd, int) {
    char byte = 0;
    while (silent_.ReadFull(fd, &byte, 1)) asked_ = true;
  }};
  base::EventLoop loop_{1};
  ops::Metrics metrics_;
  RegistrySlot registry_;
  std::atomic<runtime::App*> app_{nullptr};
  RowWriter rows_{loop_.context(), {}, [](auto&&...) {}, nullptr};
  CountingObserver observer_;
  AlarmHandler handler_{registry_, app_, rows_, metrics_, [] { return int64_t{0}; }, &observer_};
};

TEST_F(ChannelPollingGate, CloseEndsTheRunInProgressAndLaterRunsDoNothing) {
  auto polling = NewPolling();
  const base::Scheduler::Job job = polling->Job();
  std::promise<void> firstEnded;
  job([&] { firstEnded.set_value(); });
  auto first = firstEnded.get_future();
  ASSERT_TRUE(testsupport::Eventually([&] { return asked_.load(); }));

  const auto closing = std::chrono::steady_clock::now();
  polling->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
  EXPECT_EQ(first.wait_for(0s), std::future_status::ready) << "Close returned before the run ended";
  EXPECT_EQ(observer_.runs.load(), 1);

  bool secondEnded = false;
  job([&] { secondEnded = true; });
  EXPECT_TRUE(secondEnded);
  polling.reset();
  bool thirdEnded = false;
  job([&] { thirdEnded = true; });  // the scheduler may hold its job longer than the poller lives
  EXPECT_TRUE(thirdEnded);
  EXPECT_EQ(observer_.runs.load(), 1) << "a run after Close reached the poller";
}

}  // namespace
}  // namespace bridge
