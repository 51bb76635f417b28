#include "bridge/push_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/log.h"
#include "support/log_capture.h"
#include "transport/publish_batch.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// The event loop that runs the queues' wait limits.
boost::asio::io_context& Loop() {
  static base::EventLoop* loop = [] {
    auto* l = new base::EventLoop(1);  // lives for the whole test process
    l->Start();
    return l;
  }();
  return loop->context();
}

// Holds a worker inside its task until opened.
class Gate {
 public:
  void wait() { opened_.wait(); }
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

struct Outcome {
  std::promise<bool> promise;
  std::future<bool> future = promise.get_future();
  PushQueue::Done done() {
    return [this](bool queued) { promise.set_value(queued); };
  }
  bool ready() { return future.wait_for(0s) == std::future_status::ready; }
};

// Records which pushes ran, in order; its first push holds the one worker until the gate opens.
struct Recorder {
  Gate gate;
  std::mutex mu;
  std::vector<char> ran;

  PushQueue::Task Record(char c) {
    return [this, c] {
      std::lock_guard lock(mu);
      ran.push_back(c);
    };
  }
  // Submits push 'a' of `size` bytes and returns once the worker is held in it.
  void HoldWorker(PushQueue& q, size_t size, Outcome& a) {
    auto started = std::make_shared<std::promise<void>>();
    q.Submit(
        [this, started] {
          started->set_value();
          gate.wait();
          Record('a')();
        },
        size, a.done());
    ASSERT_EQ(started->get_future().wait_for(5s), std::future_status::ready);
  }
};

TEST(PushQueue, FullQueueHoldsThePushUntilRoomComesThenRunsAllInOrder) {
  Recorder r;
  {
    PushQueue q({.queueSize = 1, .waitLimit = 10s, .workers = 1}, Loop());
    Outcome a, b, c;
    r.HoldWorker(q, 1, a);
    q.Submit(r.Record('b'), 1, b.done());
    q.Submit(r.Record('c'), 1, c.done());
    EXPECT_TRUE(a.ready() && a.future.get());
    EXPECT_TRUE(b.ready() && b.future.get());
    EXPECT_FALSE(c.ready()) << "a push that finds the queue full must wait for room";

    r.gate.open();
    ASSERT_EQ(c.future.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(c.future.get());
    EXPECT_EQ(q.Dropped(), 0u);
    // The destructor lets the queued pushes run.
  }
  EXPECT_EQ(r.ran, (std::vector<char>{'a', 'b', 'c'}));
}

// Pushes that were waiting behind each other hand their publishes over together, at most eight at
// a time; a push with nothing behind it hands over as it ends.
TEST(PushQueue, PushesTakenBackToBackShareOneHandOver) {
  std::mutex mu;
  std::vector<std::string> events;  // "publish" and "hand-over", in order
  auto note = [&](const char* e) {
    std::lock_guard lock(mu);
    events.emplace_back(e);
  };
  const int key = 0;
  // What a transport does: within a batch it defers its wake-up to the batch's hand-over.
  auto publish = [&] {
    note("publish");
    if (!transport::PublishBatch::Defer(&key, [&] { note("hand-over"); })) note("hand-over");
  };
  std::vector<std::string> want;
  {
    PushQueue q({.queueSize = 64, .workers = 1, .held = true}, Loop());
    for (int i = 0; i < 10; ++i) q.Submit(publish, 1, {});
    q.Release({});
    for (int i = 0; i < 8; ++i) want.emplace_back("publish");
    want.emplace_back("hand-over");
    for (int i = 0; i < 2; ++i) want.emplace_back("publish");
    want.emplace_back("hand-over");
    for (int i = 0; i < 500 &&
                    [&] {
                      std::lock_guard lock(mu);
                      return events.size();
                    }() < 12;
         ++i)
      std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(events, want);
}

TEST(PushQueue, QueuedBytesBoundTheQueueButAPushFindingItEmptyAlwaysEnters) {
  Recorder r;
  {
    PushQueue q({.queueSize = 10, .queueBytes = 100, .waitLimit = 10s, .workers = 1}, Loop());
    Outcome a, b, c, d, e;
    r.HoldWorker(q, 500, a);  // larger than the bound, into an empty queue
    q.Submit(r.Record('b'), 60, b.done());
    q.Submit(r.Record('c'), 30, c.done());
    q.Submit(r.Record('d'), 20, d.done());  // 110 bytes: waits
    q.Submit(r.Record('e'), 1, e.done());   // behind d, though it would fit
    EXPECT_TRUE(a.ready() && b.ready() && c.ready());
    EXPECT_FALSE(d.ready()) << "the queue holds 90 of 100 bytes";
    EXPECT_FALSE(e.ready()) << "pushes keep their order";

    r.gate.open();
    ASSERT_EQ(e.future.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(d.future.get());
    EXPECT_TRUE(e.future.get());
    EXPECT_EQ(q.Dropped(), 0u);
  }
  EXPECT_EQ(r.ran, (std::vector<char>{'a', 'b', 'c', 'd', 'e'}));
}

TEST(PushQueue, PushThatWaitsPastTheLimitIsDroppedWithSizeAndRunningCount) {
  testsupport::LogCapture log;
  Gate gate;
  {
    PushQueue q({.queueSize = 1, .waitLimit = 50ms, .workers = 1}, Loop());
    std::promise<void> started;
    Outcome a, b, c, d;
    bool cRan = false;
    q.Submit(
        [&] {
          started.set_value();
          gate.wait();
        },
        1, a.done());
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    q.Submit([] {}, 1, b.done());
    q.Submit([&] { cRan = true; }, 321, c.done());
    ASSERT_EQ(c.future.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(c.future.get());
    q.Submit([] {}, 9, d.done());
    ASSERT_EQ(d.future.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(d.future.get());
    EXPECT_EQ(q.Dropped(), 2u);
    gate.open();
    EXPECT_FALSE(cRan);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("level=error"), std::string::npos) << text;
  EXPECT_NE(text.find("推送队列已满, 丢弃推送, 大小: 321 字节, 累计丢弃: 1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("大小: 9 字节, 累计丢弃: 2"), std::string::npos) << text;
}

TEST(PushQueue, TaskThatThrowsIsLoggedAndTheWorkerGoesOn) {
  testsupport::LogCapture log;
  std::promise<void> second;
  {
    PushQueue q({.queueSize = 4, .waitLimit = 1s, .workers = 1}, Loop());
    q.Submit([] { throw std::runtime_error("boom"); }, 1, nullptr);
    q.Submit([&] { second.set_value(); }, 1, nullptr);
    EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_NE(log.Text().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace bridge
