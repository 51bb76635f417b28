// The row writer: rows leave the handlers at once, start in order at most `concurrency` at a time,
// wait for room only when the queue is full, and are tried again only when their request surely
// never reached the platform.

#include "bridge/row_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "ops/metrics.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;
using std::chrono::milliseconds;
using testsupport::Eventually;
using testsupport::LogCapture;

TEST(RowRetryDelayTest, OnlyUndeliveredFailuresAreTriedAgainWithGrowingCappedDelays) {
  const RowWriterSettings s;  // 0.5 s doubling, at most 30 s, for 60 s
  const base::Error unseen = base::Fail("refused", ErrorKind::kNotDelivered);
  struct Case {
    const char* what;
    base::Error error;
    int tries;
    milliseconds elapsed;
    double jitter;
    std::optional<milliseconds> delay;
  };
  // The wait after a try is 500 ms doubled for each try before it, so three tries give 2000 ms and
  // twelve reach the cap. Full jitter halves it: 1000 ms after two tries becomes 500 ms. The wait
  // also has to fit into what is left of retryFor: at 50 s of 60 s only 10 s remain, and at 60 s
  // there is no further try.
  const Case cases[] = {
      {"success", base::Error(), 1, 0ms, 0, std::nullopt},
      {"an answer or a time-out after writing", base::Fail("timeout"), 1, 0ms, 0, std::nullopt},
      {"first retry", unseen, 1, 0ms, 0, 500ms},
      {"doubles", unseen, 3, 1500ms, 0, 2000ms},
      {"capped at 30 s", unseen, 12, 20'000ms, 0, 30'000ms},
      {"many tries do not overflow", unseen, 1000, 0ms, 0, 30'000ms},
      {"cut to end at retryFor", unseen, 12, 50'000ms, 0, 10'000ms},
      {"jitter takes at most half", unseen, 2, 0ms, 1, 500ms},
      {"retryFor passed", unseen, 5, 60'000ms, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RowRetryDelay(c.error, c.tries, c.elapsed, s, c.jitter), c.delay);
  }
}

// A platform whose answers the test gives: every request is recorded and waits until Answer.
class HeldPlatform {
 public:
  explicit HeldPlatform(boost::asio::io_context& loop) : loop_(loop) {}

  // A request does not end by itself: its done callback is stored, and the writer's place stays
  // taken until Answer passes it on. The function holds a pointer to this object, which must
  // therefore live as long as the writer may send.
  RowWriter::Send Sender() {
    return [this](const std::string& sheet, const std::map<std::string, std::string>& row,
                  std::function<void(base::Error)> done) {
      std::lock_guard lock(mu_);
      requests_.push_back({sheet + "/" + row.at("time"), std::move(done)});
    };
  }
  // The requests made so far: "<sheet>/<time>".
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.what);
    return out;
  }
  // Answers request `i` on the loop.
  void Answer(size_t i, base::Error err = {}) {
    // Only taking the callback out needs the lock. Each index can be answered once, because the
    // callback is moved away, and at() throws for a request not made yet, so tests wait for the
    // request to show up first.
    std::function<void(base::Error)> done;
    {
      std::lock_guard lock(mu_);
      done = std::move(requests_.at(i).done);
    }
    boost::asio::post(
        loop_, [done = std::move(done), err = std::move(err)]() mutable { done(std::move(err)); });
  }

 private:
  struct Request {
    std::string what;
    std::function<void(base::Error)> done;
  };
  boost::asio::io_context& loop_;
  std::mutex mu_;
  // Entries are never removed, so an index stays valid for Answer and the position gives the order
  // in which the rows started.
  std::vector<Request> requests_;
};

// The only column, time, also serves as the row's name in HeldPlatform's records.
Row MakeRow(const std::string& time, transport::DeliveryTicket ticket = {},
            std::function<void(bool)> ended = {}) {
  return Row{"sheet", {{"time", time}}, std::move(ticket), std::move(ended)};
}

class RowWriterTest : public ::testing::Test {
 protected:
  RowWriterTest() { loop_.Start(); }
  ~RowWriterTest() override {
    // The writer was built on the loop's context, so it goes while the loop still runs. Left to
    // member destruction, it would go only after Stop.
    writer_.reset();
    loop_.Stop();
  }
  void Make(RowWriterSettings s, RowWriter::Send send) {
    writer_ = std::make_unique<RowWriter>(loop_.context(), s, std::move(send), &metrics_);
  }

  base::EventLoop loop_{1};
  // Shared by all writers a test makes in turn, so the counters add up across them.
  ops::Metrics metrics_;
  std::unique_ptr<RowWriter> writer_;
};

TEST_F(RowWriterTest, RowsStartInOrderAtMostConcurrencyAtATime) {
  LogCapture log;
  HeldPlatform platform(loop_.context());
  Make({.concurrency = 2}, platform.Sender());
  std::atomic<int> written{0};
  for (const char* t : {"t1", "t2", "t3", "t4", "t5"}) {
    writer_->Submit(MakeRow(t, {}, [&](bool ok) { written += ok; }));
  }
  ASSERT_TRUE(Eventually([&] { return platform.Requests().size() == 2; }));
  // Eventually returns at the first moment there are two requests. The pause gives a third one
  // time to appear if the limit were not kept.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(platform.Requests(), (std::vector<std::string>{"sheet/t1", "sheet/t2"}));
  EXPECT_EQ(writer_->stats().queued, 3u);

  platform.Answer(1);  // the second ends first: the third takes its place
  ASSERT_TRUE(Eventually([&] { return platform.Requests().size() == 3; }));
  EXPECT_EQ(platform.Requests()[2], "sheet/t3");
  // Indices 0 and 2 are t1 and t3, the two rows in flight now. Ending both lets t4 and t5 start,
  // as indices 3 and 4.
  for (size_t i : {0, 2}) platform.Answer(i);
  ASSERT_TRUE(Eventually([&] { return platform.Requests().size() == 5; }));
  for (size_t i : {3, 4}) platform.Answer(i);
  ASSERT_TRUE(writer_->Drain(5s));
  EXPECT_EQ(written.load(), 5);
  EXPECT_EQ(log.CountExact("warning", "报警推送写入工作表成功"), 5u);
  EXPECT_EQ(metrics_.worksheetRowsWritten.Value(), 5);
}

TEST_F(RowWriterTest, AFullQueueHoldsTheHandlerUntilARowStarts) {
  HeldPlatform platform(loop_.context());
  // One row in flight and one waiting: t1 takes the first place, t2 the second, and t3 finds no
  // room.
  Make({.concurrency = 1, .queueSize = 1}, platform.Sender());
  writer_->Submit(MakeRow("t1"));
  // t1 has to leave the queue before t2 is submitted. Otherwise t2 could find the single place
  // taken and block the test's own thread.
  ASSERT_TRUE(Eventually([&] { return platform.Requests().size() == 1; }));
  writer_->Submit(MakeRow("t2"));  // queued behind t1

  std::atomic<bool> waited{false};
  // Submit blocks here, so it runs on another thread. The callback passed with the row reports
  // that it had to wait for room.
  auto third = std::async(std::launch::async,
                          [&] { writer_->Submit(MakeRow("t3"), [&] { waited = true; }); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(waited.load());

  platform.Answer(0);  // t2 starts, which makes room for t3
  EXPECT_EQ(third.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(Eventually([&] { return platform.Requests().size() == 2; }));
  platform.Answer(1);
  ASSERT_TRUE(Eventually([&] { return platform.Requests().size() == 3; }));
  platform.Answer(2);
  ASSERT_TRUE(writer_->Drain(5s));
}

// Requests that fail as the test says, in turn; later ones succeed.
RowWriter::Send Scripted(std::vector<base::Error> failures, std::atomic<int>& calls) {
  // A std::function may be copied, so the list and its mutex are shared: all copies use up the
  // same failures.
  auto left = std::make_shared<std::vector<base::Error>>(std::move(failures));
  auto mu = std::make_shared<std::mutex>();
  return [left, mu, &calls](const std::string&, const std::map<std::string, std::string>&,
                            std::function<void(base::Error)> done) {
    ++calls;
    base::Error err;
    {
      std::lock_guard lock(*mu);
      if (!left->empty()) {
        err = left->front();
        left->erase(left->begin());
      }
    }
    // Called after the lock is released, because done runs directly on this stack and may lead to
    // another send, which takes the same mutex.
    done(std::move(err));
  };
}

TEST_F(RowWriterTest, UndeliveredRowsAreTriedAgainUntilWrittenOnce) {
  LogCapture log;
  // The retry lines are logged at debug level, so the level is lowered for this run and put back
  // to info after Drain.
  base::StdLogger().SetLevel(base::Level::kDebug);
  std::atomic<int> calls{0};
  const base::Error unseen =
      base::Fail("Post \"http://core:9000/core/ext/sheet\": refused", ErrorKind::kNotDelivered);
  // Two failures and then success make three calls and two retries. The callback given with the
  // row runs once, for the final result and not for each try.
  Make({.firstRetry = 10ms}, Scripted({unseen, unseen}, calls));
  std::atomic<int> ended{0};
  std::atomic<bool> writtenOk{false};
  writer_->Submit(MakeRow("t1", {}, [&](bool ok) {
    ++ended;
    writtenOk = ok;
  }));
  ASSERT_TRUE(writer_->Drain(5s));
  base::StdLogger().SetLevel(base::Level::kInfo);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(writtenOk.load());
  EXPECT_EQ(metrics_.worksheetRowsRetried.Value(), 2);
  EXPECT_EQ(metrics_.worksheetRowsFailed.Value(), 0);
  EXPECT_EQ(log.Count("debug", "报警推送写入工作表重试, 第1次"), 1u);
  EXPECT_EQ(log.Count("debug", "报警推送写入工作表重试, 第2次"), 1u);
  EXPECT_EQ(log.CountExact("warning", "报警推送写入工作表成功"), 1u);
  EXPECT_EQ(log.Count("error", ""), 0u);
}

TEST_F(RowWriterTest, FailuresAreFinalWhenTheRequestMayHaveArrivedOrRetryForHasPassed) {
  LogCapture log;
  std::atomic<int> calls{0};
  // Written, then a time-out: the platform may hold the row, so it is not sent again.
  Make({.retryFor = 150ms, .firstRetry = 10ms},
       Scripted({base::Fail("timed out"), base::Fail("unseen 1", ErrorKind::kNotDelivered),
                 base::Fail("unseen 2", ErrorKind::kNotDelivered)},
                calls));
  // The first scripted error lacks the kNotDelivered kind, so the row ends after one call and the
  // two errors behind it stay unused.
  writer_->Submit(MakeRow("t1"));
  ASSERT_TRUE(writer_->Drain(5s));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(log.CountExact("error", "timed out"), 1u);

  // Never delivered for longer than retryFor: logged as failed once, with the last error.
  writer_.reset();
  // Far more failures than 150 ms can use up, so the script cannot run out and let the row
  // succeed.
  std::vector<base::Error> down(1000, base::Fail("refused", ErrorKind::kNotDelivered));
  calls = 0;
  Make({.retryFor = 150ms, .firstRetry = 10ms}, Scripted(down, calls));
  bool written = true;
  writer_->Submit(MakeRow("t2", {}, [&](bool ok) { written = ok; }));
  ASSERT_TRUE(writer_->Drain(5s));
  EXPECT_FALSE(written);
  // Waits of at most 10 ms and 20 ms put the third try about 30 ms in, well inside retryFor.
  EXPECT_GE(calls.load(), 3);
  EXPECT_EQ(log.CountExact("error", "refused"), 1u);
  // One failed row from each of the two writers.
  EXPECT_EQ(metrics_.worksheetRowsFailed.Value(), 2);
}

TEST_F(RowWriterTest, CloseKeepsThePendingRowsPushesForTheJournal) {
  LogCapture log;
  HeldPlatform platform(loop_.context());
  Make({.concurrency = 1}, platform.Sender());
  std::atomic<int> settled{0};
  // settled counts runs of the callback each ticket carries. It must stay 0 even after the writer
  // is gone, since a settled push would no longer be kept for the journal.
  auto ticket = [&] { return std::make_shared<transport::Delivery>([&] { ++settled; }); };
  std::atomic<int> ended{0};
  writer_->Submit(MakeRow("t1", ticket(), [&](bool) { ++ended; }));  // in flight
  writer_->Submit(MakeRow("t2", ticket(), [&](bool) { ++ended; }));  // queued
  ASSERT_TRUE(Eventually([&] { return platform.Requests().size() == 1; }));

  writer_->Close();
  writer_->Submit(MakeRow("t3", ticket(), [&](bool) { ++ended; }));  // refused at once
  // The result of t1 arrives after Close and must not reach its callback. The pause that follows
  // gives the posted answer time to run.
  platform.Answer(0, base::Fail("aborted"));
  std::this_thread::sleep_for(50ms);
  writer_.reset();
  EXPECT_EQ(settled.load(), 0);
  EXPECT_EQ(ended.load(), 0);
  // One line for each row that was given up: t1 in flight, t2 queued and t3 refused.
  EXPECT_EQ(log.CountExact("error", "sheet: 工作表写入中止"), 3u);
}

}  // namespace
}  // namespace bridge
