// The transports' outbox, driven through the orders in which connections write, acknowledge,
// refuse and break.

#include "transport/outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using transport::Outbox;

Outbox::Message Msg(const std::string& payload, transport::DeliveryTicket ticket = {}) {
  Outbox::Message m;
  m.topic = "data/u1";
  m.payload = payload;
  m.ticket = std::move(ticket);
  return m;
}

// Writes every message the window allows, tagging them from `firstTag` on; returns the payloads.
std::vector<std::string> WriteAll(Outbox& box, uint64_t firstTag) {
  std::vector<std::string> out;
  for (uint64_t tag = firstTag; const Outbox::Message* m = box.Front(); ++tag) {
    out.push_back(m->payload);
    box.MarkWritten(tag);
  }
  return out;
}

std::vector<std::string> Payloads(const std::deque<Outbox::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.payload);
  return out;
}

using Strings = std::vector<std::string>;

TEST(Outbox, TheWindowLimitsWhatIsInFlightAndAcknowledgementsOpenIt) {
  Outbox box(10, 2, 5);
  for (const char* p : {"m1", "m2", "m3"}) EXPECT_FALSE(box.Push(Msg(p)));
  EXPECT_EQ(WriteAll(box, 1), (Strings{"m1", "m2"}));
  EXPECT_EQ(box.Front(), nullptr);
  EXPECT_EQ(box.Counters().inFlight, 2u);
  EXPECT_EQ(box.Counters().buffered, 1u);

  EXPECT_FALSE(box.Acknowledge(7));  // unknown tag: nothing changes
  EXPECT_TRUE(box.Acknowledge(2));   // out of order is accepted
  EXPECT_EQ(WriteAll(box, 3), (Strings{"m3"}));
  EXPECT_EQ(Payloads(box.InFlight()), (Strings{"m1", "m3"}));
  EXPECT_EQ(box.AcknowledgeThrough(3), 2u);
  const auto c = box.Counters();
  EXPECT_EQ(c.acknowledged, 3u);
  EXPECT_EQ(c.inFlight + c.buffered + c.dropped + c.failed + c.resent, 0u);
  EXPECT_TRUE(box.Empty());
}

TEST(Outbox, ABrokenConnectionHandsItsUnacknowledgedMessagesOverAgainInOrderBeforeNewerOnes) {
  Outbox box(10, 3, 5);
  for (const char* p : {"m1", "m2", "m3", "m4"}) box.Push(Msg(p));
  WriteAll(box, 1);
  box.Acknowledge(1);
  box.Push(Msg("m5"));  // accepted while m2, m3 wait for their acknowledgement

  auto lost = box.ConnectionLost("connection lost");
  EXPECT_EQ(lost.handedBack, 2u);
  EXPECT_EQ(lost.dropped, 0u);
  EXPECT_TRUE(lost.givenUp.empty());
  EXPECT_EQ(box.Counters().resent, 2u);
  EXPECT_EQ(box.Counters().inFlight, 0u);
  EXPECT_EQ(box.Counters().buffered, 4u);

  // The next connection numbers its tags from 1 again.
  EXPECT_EQ(WriteAll(box, 1), (Strings{"m2", "m3", "m4"}));
  EXPECT_EQ(box.AcknowledgeThrough(3), 3u);
  EXPECT_EQ(WriteAll(box, 4), (Strings{"m5"}));
  EXPECT_TRUE(box.Acknowledge(4));
  EXPECT_EQ(box.Counters().acknowledged, 5u);
  EXPECT_EQ(box.Counters().failed, 0u);
}

TEST(Outbox, AMessageEveryConnectionLosesFailsAfterItsLastAttempt) {
  Outbox box(10, 10, 3);
  box.Push(Msg("doomed"));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(WriteAll(box, 1), (Strings{"doomed"}));
    // A newer message written once only is handed back each time.
    if (attempt == 3) {
      box.Push(Msg("fresh"));
      WriteAll(box, 2);
    }
    auto lost = box.ConnectionLost("connection lost");
    if (attempt < 3) {
      EXPECT_TRUE(lost.givenUp.empty());
    } else {
      ASSERT_EQ(lost.givenUp.size(), 1u);
      EXPECT_EQ(lost.givenUp[0].message.payload, "doomed");
      EXPECT_EQ(lost.givenUp[0].reason, "connection lost");
      EXPECT_EQ(lost.handedBack, 1u);
    }
  }
  EXPECT_EQ(box.Counters().failed, 1u);
  EXPECT_EQ(box.Counters().resent, 3u);  // doomed twice, fresh once
  EXPECT_EQ(WriteAll(box, 1), (Strings{"fresh"}));
}

TEST(Outbox, AFullBufferDropsTheOldestWaitingMessageAndNeverOneInFlight) {
  Outbox box(2, 1, 5);
  box.Push(Msg("m1"));
  WriteAll(box, 1);  // m1 in flight
  EXPECT_FALSE(box.Push(Msg("m2")));
  EXPECT_FALSE(box.Push(Msg("m3")));
  EXPECT_TRUE(box.Push(Msg("m4")));  // m2 goes
  EXPECT_EQ(box.Counters().dropped, 1u);
  EXPECT_EQ(Payloads(box.InFlight()), (Strings{"m1"}));

  // Handed back in front of a full line: the line is cut to the bound, the oldest first.
  auto lost = box.ConnectionLost("gone");
  EXPECT_EQ(lost.dropped, 1u);
  EXPECT_EQ(box.Counters().dropped, 2u);
  EXPECT_EQ(box.Counters().buffered, 2u);
  Outbox::Message first = *box.Front();
  EXPECT_EQ(first.payload, "m3");
}

TEST(Outbox, CrowdedOnceAWindowsWorthWaitsRoomyAgainAtHalfOfIt) {
  Outbox box(100, 4, 5);
  for (int i = 0; i < 4; ++i) box.Push(Msg("w"));
  EXPECT_TRUE(box.Crowded()) << "a window's worth waits";
  WriteAll(box, 1);  // the window is full, the line empty
  EXPECT_FALSE(box.Crowded());
  EXPECT_TRUE(box.Roomy());
  for (int i = 0; i < 3; ++i) box.Push(Msg("w"));
  EXPECT_FALSE(box.Crowded());
  EXPECT_FALSE(box.Roomy());
  box.Push(Msg("w"));
  EXPECT_TRUE(box.Crowded());
  EXPECT_FALSE(box.Full());
  box.AcknowledgeThrough(1);
  WriteAll(box, 5);
  EXPECT_FALSE(box.Crowded());
  EXPECT_FALSE(box.Roomy()) << "three wait: more than half a window";
  box.AcknowledgeThrough(2);
  WriteAll(box, 6);
  EXPECT_TRUE(box.Roomy());

  Outbox small(2, 10, 5);
  small.Push(Msg("a"));
  EXPECT_FALSE(small.Crowded());
  small.Push(Msg("b"));
  EXPECT_TRUE(small.Crowded());
  EXPECT_TRUE(small.Full());
}

TEST(Outbox, ARefusedOrUnwritableMessageFailsAloneAndTheOthersGoOn) {
  Outbox box(10, 10, 5);
  for (const char* p : {"m1", "bad", "m3", "huge"}) box.Push(Msg(p));
  for (uint64_t tag = 1; tag <= 3; ++tag) box.MarkWritten(tag);
  auto f = box.FailFront("payload too large");
  EXPECT_EQ(f.message.payload, "huge");

  auto refused = box.Refuse(2, "NOT_FOUND");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message.payload, "bad");
  EXPECT_EQ(refused->reason, "NOT_FOUND");
  EXPECT_FALSE(box.Refuse(2, "again").has_value());
  EXPECT_EQ(Payloads(box.InFlight()), (Strings{"m1", "m3"}));
  EXPECT_EQ(box.AcknowledgeThrough(3), 2u);
  EXPECT_EQ(box.Counters().failed, 2u);
  EXPECT_EQ(box.Counters().acknowledged, 2u);
}

TEST(Outbox, DiscardingCountsWaitingAndInFlightMessages) {
  Outbox box(10, 1, 5);
  for (const char* p : {"m1", "m2", "m3"}) box.Push(Msg(p));
  WriteAll(box, 1);
  EXPECT_EQ(box.DiscardAll(), 3u);
  EXPECT_TRUE(box.Empty());
  EXPECT_EQ(box.Counters().dropped, 0u);
}

}  // namespace

namespace {

// A push's ticket is settled only when every message holding it has left for good: acknowledged,
// refused, failed or dropped. Messages discarded at closing abandon it.
TEST(Outbox, ATicketSettlesWhenItsLastMessageLeavesAndIsAbandonedByTheDiscard) {
  int settled = 0;
  auto ticket = [&] { return std::make_shared<transport::Delivery>([&] { ++settled; }); };

  Outbox box(2, 10, 1);
  {
    auto t = ticket();
    box.Push(Msg("a1", t));
    box.Push(Msg("a2", t));
  }
  WriteAll(box, 1);
  box.Acknowledge(1);
  EXPECT_EQ(settled, 0);       // a2 still in flight
  box.ConnectionLost("gone");  // a2 had its one attempt: failed for good
  EXPECT_EQ(settled, 1);

  box.Push(Msg("b", ticket()));
  box.Push(Msg("c", ticket()));
  box.Push(Msg("d"));  // the buffer holds 2: "b" is dropped
  EXPECT_EQ(settled, 2);
  WriteAll(box, 10);
  box.Refuse(10, "refused");  // "c"
  EXPECT_EQ(settled, 3);

  box.Push(Msg("e", ticket()));
  box.DiscardAll();  // closing: "e" never reached the broker
  EXPECT_EQ(settled, 3);
}

}  // namespace
