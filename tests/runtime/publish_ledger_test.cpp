// The MQTT transport's ledger of handed-over messages, driven in the orders the client reports
// them in.

#include "runtime/publish_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using runtime::PublishLedger;

// Hands over `n` messages "m1".."mn" and returns their sequence numbers.
std::vector<uint64_t> HandOver(PublishLedger& ledger, int n,
                               std::vector<PublishLedger::Waiter*> waiters = {}) {
  std::vector<uint64_t> seqs;
  for (int i = 1; i <= n; ++i) {
    PublishLedger::Entry e{0, "data/u1", "m" + std::to_string(i), 0};
    ledger.Add(e, static_cast<size_t>(i) <= waiters.size() ? waiters[i - 1] : nullptr);
    seqs.push_back(e.seq);
  }
  return seqs;
}

std::vector<std::string> Payloads(const std::deque<PublishLedger::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.payload);
  return out;
}

TEST(PublishLedger, AnAcknowledgementCountsTheOlderUnsettledMessagesAsDroppedAndTellsTheirSends) {
  PublishLedger ledger(10, 5);
  PublishLedger::Waiter first, second;
  auto seq = HandOver(ledger, 3, {&first, &second});
  auto out = ledger.Settle(seq[2], nullptr, false);
  EXPECT_EQ(out.newlyDropped, 2u);
  EXPECT_EQ(ledger.Dropped(), 2u);
  EXPECT_EQ(ledger.Sent(), 1u);
  EXPECT_EQ(ledger.Buffered(), 0u);
  EXPECT_TRUE(first.settled);
  EXPECT_EQ(first.failure, "MQTT buffer full: message dropped");
  EXPECT_TRUE(second.settled);
}

TEST(PublishLedger, FailuresOutOfOrderGoBackForResendingAndDropNothing) {
  // A write failing for message 3 is reported before the session is cleaned, which fails 1 and
  // 2 that were waiting for their acknowledgement.
  PublishLedger ledger(10, 5);
  PublishLedger::Waiter w1;
  auto seq = HandOver(ledger, 4, {&w1});
  for (uint64_t s : {seq[2], seq[0], seq[1]}) {
    auto out = ledger.Settle(s, "interrupted", false);
    EXPECT_EQ(out.newlyDropped, 0u);
    EXPECT_TRUE(out.resend);
    EXPECT_FALSE(out.givenUp);
  }
  EXPECT_TRUE(w1.settled);
  EXPECT_FALSE(w1.failure);  // the Send returns as for a buffered message
  EXPECT_EQ(ledger.Dropped(), 0u);
  EXPECT_EQ(ledger.Resent(), 3u);
  EXPECT_EQ(ledger.Buffered(), 4u);

  auto again = ledger.TakeResend();
  EXPECT_EQ(Payloads(again), (std::vector<std::string>{"m3", "m1", "m2"}));
  for (auto& e : again) ledger.Add(e, nullptr);
  EXPECT_EQ(ledger.Settle(seq[3], nullptr, false).newlyDropped, 0u);
  for (const auto& e : again) ledger.Settle(e.seq, nullptr, false);
  EXPECT_EQ(ledger.Sent(), 4u);
  EXPECT_EQ(ledger.Dropped(), 0u);
  EXPECT_EQ(ledger.Failed(), 0u);
  EXPECT_EQ(ledger.Buffered(), 0u);
}

TEST(PublishLedger, AMessageFailingOnItsLastAttemptIsGivenUp) {
  struct Case {
    bool waiting;
    bool closed;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "waiting " << c.waiting << " closed " << c.closed);
    PublishLedger ledger(10, 2);
    PublishLedger::Waiter w;
    PublishLedger::Entry e{0, "data/u1", "m", 0};
    ledger.Add(e, nullptr);
    ASSERT_TRUE(ledger.Settle(e.seq, "interrupted", false).resend);
    auto again = ledger.TakeResend();
    ledger.Add(again.front(), c.waiting ? &w : nullptr);
    auto out = ledger.Settle(again.front().seq, "interrupted", c.closed);
    EXPECT_FALSE(out.resend);
    EXPECT_EQ(ledger.Failed(), 1u);
    EXPECT_EQ(ledger.Buffered(), 0u);
    // Reported once: to the waiting Send, else in the log unless the transport is closing.
    EXPECT_EQ(out.givenUp.has_value(), !c.waiting && !c.closed);
    EXPECT_EQ(w.failure.has_value(), c.waiting);
  }
}

TEST(PublishLedger, TrimDropsTheOldestOverTheBoundAndALateAcknowledgementTakesOneBack) {
  PublishLedger ledger(2, 5);
  auto seq = HandOver(ledger, 4);
  EXPECT_EQ(ledger.Trim(), 2u);
  EXPECT_EQ(ledger.Dropped(), 2u);
  // The first was the publish in progress after all.
  ledger.Settle(seq[0], nullptr, false);
  EXPECT_EQ(ledger.Dropped(), 1u);
  EXPECT_EQ(ledger.Sent(), 1u);
  // A failure of a message no longer listed cannot be sent again.
  auto out = ledger.Settle(seq[1], "interrupted", false);
  EXPECT_FALSE(out.resend);
  EXPECT_EQ(ledger.Dropped(), 0u);
  EXPECT_EQ(ledger.Failed(), 1u);
  EXPECT_EQ(ledger.Buffered(), 2u);
}

}  // namespace
