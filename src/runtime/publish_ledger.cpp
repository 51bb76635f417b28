#include "runtime/publish_ledger.h"

#include <algorithm>
#include <utility>

namespace runtime {

void PublishLedger::Add(Entry& entry, Waiter* waiter) {
  entry.seq = ++lastSeq_;
  ++entry.attempts;
  inFlight_.push_back(entry);
  if (waiter != nullptr) waiters_.emplace(entry.seq, waiter);
}

void PublishLedger::Withdraw(uint64_t seq) {
  // Hand-overs are serialised and settling only removes older entries, so it is the newest.
  if (!inFlight_.empty() && inFlight_.back().seq == seq) inFlight_.pop_back();
  waiters_.erase(seq);
}

uint64_t PublishLedger::Trim() {
  uint64_t n = 0;
  while (static_cast<int64_t>(inFlight_.size()) > bound_) {
    dropFront();
    ++n;
  }
  return n;
}

PublishLedger::Outcome PublishLedger::Settle(uint64_t seq, const char* error, bool closed) {
  Outcome out;
  std::optional<Entry> entry;
  if (error == nullptr) {
    while (!inFlight_.empty() && inFlight_.front().seq < seq) {
      dropFront();
      ++out.newlyDropped;
    }
    if (!inFlight_.empty() && inFlight_.front().seq == seq) {
      entry = std::move(inFlight_.front());
      inFlight_.pop_front();
    }
  } else {
    auto it = std::lower_bound(inFlight_.begin(), inFlight_.end(), seq,
                               [](const Entry& e, uint64_t s) { return e.seq < s; });
    if (it != inFlight_.end() && it->seq == seq) {
      entry = std::move(*it);
      inFlight_.erase(it);
    }
  }
  if (!entry && dropped_ > 0) {
    // Counted as dropped while over the bound, but it was a publish in progress and has ended
    // after all.
    --dropped_;
  }
  if (error == nullptr) {
    ++sent_;
    finish(seq, nullptr);
  } else if (entry && entry->attempts < maxAttempts_ && !closed) {
    // A publish fails only when the connection it went out on broke before the broker
    // acknowledged it: it goes out again after the reconnection, and a Send waiting for it
    // returns as for any message buffered while disconnected.
    ++resent_;
    resend_.push_back(std::move(*entry));
    out.resend = true;
    finish(seq, nullptr);
  } else {
    ++failed_;
    if (waiters_.count(seq) != 0) {
      finish(seq, error);
    } else if (!closed) {
      out.givenUp = error;
    }
  }
  return out;
}

std::deque<PublishLedger::Entry> PublishLedger::TakeResend() {
  std::deque<Entry> out;
  out.swap(resend_);
  return out;
}

void PublishLedger::dropFront() {
  const uint64_t seq = inFlight_.front().seq;
  inFlight_.pop_front();
  ++dropped_;
  // A Send still waiting for this message learns that it was dropped.
  finish(seq, "MQTT buffer full: message dropped");
}

void PublishLedger::finish(uint64_t seq, const char* failure) {
  auto it = waiters_.find(seq);
  if (it == waiters_.end()) return;
  Waiter& w = *it->second;
  w.settled = true;
  if (failure != nullptr) w.failure = failure;
  w.wake.notify_one();
}

}  // namespace runtime
