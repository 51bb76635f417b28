// The AMQP transport with two brokers in "rabbit.hosts": two independent rabbitmq-server nodes
// (a clustered pair takes longer to form than this test may run), each with its own consumer.
// The first node stops under load; the points go on through the second, and every point arrives
// at one of the two.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/brokers.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "transport/amqp.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads a collector on a thread of its own until stopped, so that what a node delivers before it
// goes is taken in time.
class Draining {
 public:
  explicit Draining(testsupport::AmqpCollector& c)
      : thread_([this, &c] {
          while (!stop_) {
            auto got = c.WaitFor(1'000'000, 100ms);
            std::lock_guard lock(mu_);
            for (const auto& m : got) bodies_.insert(m.body);
          }
        }) {}
  ~Draining() {
    stop_ = true;
    thread_.join();
  }
  std::set<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> bodies_;
  std::thread thread_;
};

TEST(AmqpCluster, StoppingTheFirstNodeUnderLoadLosesNoPoint) {
  if (!testsupport::RabbitInstalled()) GTEST_SKIP() << "rabbitmq-server is not installed";
  auto first = testsupport::Rabbit::Start();
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = testsupport::Rabbit::Start();
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto sinkFirst = testsupport::AmqpCollector::Connect("127.0.0.1", (*first)->port(), "data", "#");
  ASSERT_TRUE(sinkFirst.ok()) << sinkFirst.error().text();
  auto sinkSecond =
      testsupport::AmqpCollector::Connect("127.0.0.1", (*second)->port(), "data", "#");
  ASSERT_TRUE(sinkSecond.ok()) << sinkSecond.error().text();
  Draining drainFirst(**sinkFirst), drainSecond(**sinkSecond);

  testsupport::LogCapture log;
  auto amqp = transport::Amqp::NewAmqp(
      {{"127.0.0.1", (*first)->port()}, {"127.0.0.1", (*second)->port()}}, "guest", "guest", "/");
  ASSERT_TRUE(amqp.ok()) << amqp.error().text();
  auto& a = **amqp;

  constexpr int kPoints = 1000;
  std::thread stopper;
  for (int i = 0; i < kPoints; ++i) {
    ASSERT_TRUE(a.Publish("data", "data.u1", std::to_string(i)));
    if (i == kPoints / 2) stopper = std::thread([&] { (*first)->Stop(); });
    std::this_thread::sleep_for(2ms);
  }
  stopper.join();
  ASSERT_TRUE(Eventually([&] { return a.Counters().acknowledged == kPoints; }, 60s))
      << a.Counters().acknowledged << "\n"
      << log.Text();
  std::set<std::string> arrived;
  ASSERT_TRUE(Eventually(
      [&] {
        arrived = drainFirst.Bodies();
        arrived.merge(drainSecond.Bodies());
        return arrived.size() >= size_t{kPoints};
      },
      20s))
      << arrived.size();
  // pushed = acknowledged = arrived
  EXPECT_EQ(arrived.size(), size_t{kPoints});
  EXPECT_EQ(a.Counters().failed, 0u);
  EXPECT_EQ(a.Counters().dropped, 0u);
  EXPECT_GT(drainSecond.Bodies().size(), 0u);
  EXPECT_EQ(CountOf(log.Text(), "Amqp连接断开,"), 1u) << log.Text();
  std::printf("amqp failover: %d points, %zu through the first node, %zu through the second\n",
              kPoints, drainFirst.Bodies().size(), drainSecond.Bodies().size());
  a.Close();
}

}  // namespace
