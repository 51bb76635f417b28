#pragma once
// The MQTT transport's record of the messages it handed to the client: what is waiting for the
// broker's acknowledgement or for the reconnection, what the client dropped from its bounded
// buffer without a word, and what a broken connection lost and must be handed over again.
//
// The client sends in hand-over order, the broker acknowledges in that order and the client drops
// the oldest first, so when a message is acknowledged every older one still listed was dropped.
// Failures are not in order: a publish whose write fails is failed at once, the older ones waiting
// for their acknowledgement only when the client then cleans the session. Not thread-safe: the
// transport keeps it behind its own lock.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace runtime {

class PublishLedger {
 public:
  struct Entry {
    uint64_t seq = 0;  // set by Add
    std::string topic;
    std::string payload;
    int attempts = 0;  // hand-overs so far, counted by Add
  };

  // A Send waiting for its message: told once the message is settled, with the failure if it
  // failed for good.
  struct Waiter {
    std::condition_variable wake;
    bool settled = false;
    std::optional<std::string> failure;
  };

  // What settling a message asks of the transport.
  struct Outcome {
    uint64_t newlyDropped = 0;           // older messages found dropped
    bool resend = false;                 // the message waits in TakeResend
    std::optional<std::string> givenUp;  // failed for good and no Send reports it: log this
  };

  // `bound`: messages the client buffers at most; `maxAttempts`: hand-overs of one message.
  PublishLedger(int64_t bound, int maxAttempts) : bound_(bound), maxAttempts_(maxAttempts) {}

  // Records a hand-over at the end of the order: numbers the entry and counts the attempt. A
  // `waiter` (may be null) is told when the message is settled.
  void Add(Entry& entry, Waiter* waiter);
  // The client refused the newest hand-over: nothing will settle it.
  void Withdraw(uint64_t seq);
  // Messages over the bound were dropped by the client, the oldest first. Returns how many.
  uint64_t Trim();
  // The broker acknowledged message `seq` (error null), or its publish failed with `error`. A
  // failed message goes to the resend list unless it has had its attempts or `closed` is set.
  Outcome Settle(uint64_t seq, const char* error, bool closed);
  // The messages waiting to be handed over again, oldest failure first.
  std::deque<Entry> TakeResend();
  bool HasResend() const { return !resend_.empty(); }
  // A Send stops waiting for message `seq`.
  void Forget(uint64_t seq) { waiters_.erase(seq); }
  // A message handed over again was refused by the client.
  void CountFailed() { ++failed_; }

  uint64_t Sent() const { return sent_; }
  uint64_t Dropped() const { return dropped_; }
  uint64_t Failed() const { return failed_; }
  uint64_t Resent() const { return resent_; }
  // Messages handed over or waiting to be handed over again, not yet settled.
  uint64_t Buffered() const { return inFlight_.size() + resend_.size(); }

 private:
  void dropFront();
  void finish(uint64_t seq, const char* failure);

  const int64_t bound_;
  const int maxAttempts_;
  std::deque<Entry> inFlight_;  // by sequence number, oldest first
  std::deque<Entry> resend_;
  std::unordered_map<uint64_t, Waiter*> waiters_;
  uint64_t lastSeq_ = 0;
  uint64_t sent_ = 0, dropped_ = 0, failed_ = 0, resent_ = 0;
};

}  // namespace runtime
