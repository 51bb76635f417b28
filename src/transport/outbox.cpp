/*
 * Keeps messages in two lines, one waiting and one in flight. Push appends to the waiting line;
 * the caller takes the message from Front, writes it and then calls MarkWritten, which moves it in
 * flight under its tag. Acknowledge, AcknowledgeThrough and Refuse take it out from there, while
 * ConnectionLost puts it back at the front of the waiting line or gives it up.
 */
#include "transport/outbox.h"

#include <algorithm>
#include <utility>

namespace transport {

// Limits below 1 are raised to 1: a bound of 0 would drop each message as it is pushed, and a
// window of 0 would keep Front null for good.
Outbox::Outbox(size_t bound, size_t maxInflight, int maxAttempts)
    : bound_(std::max<size_t>(bound, 1)),
      maxInflight_(std::max<size_t>(maxInflight, 1)),
      maxAttempts_(std::max(maxAttempts, 1)) {}

bool Outbox::Push(Message message) {
  message.attempts = 0;
  message.tag = 0;
  waiting_.push_back(std::move(message));
  return trim() > 0;
}

const Outbox::Message* Outbox::Front() const {
  if (waiting_.empty() || inFlight_.size() >= maxInflight_) return nullptr;
  return &waiting_.front();
}

void Outbox::MarkWritten(uint64_t tag) {
  if (waiting_.empty()) return;
  Message m = std::move(waiting_.front());
  waiting_.pop_front();
  ++m.attempts;
  m.tag = tag;
  inFlight_.push_back(std::move(m));
}

Outbox::Failure Outbox::FailFront(std::string reason) {
  Failure f{{}, std::move(reason)};
  if (waiting_.empty()) return f;
  f.message = std::move(waiting_.front());
  waiting_.pop_front();
  ++failed_;
  return f;
}

bool Outbox::Acknowledge(uint64_t tag) {
  // Brokers acknowledge in writing order: the front is the usual match.
  auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                         [tag](const Message& m) { return m.tag == tag; });
  if (it == inFlight_.end()) return false;
  inFlight_.erase(it);
  ++acknowledged_;
  return true;
}

size_t Outbox::AcknowledgeThrough(uint64_t tag) {
  size_t n = 0;
  // Stops at the first larger tag, so it relies on tags rising along the line: with 3, 4 and 7 in
  // flight, tag 5 removes 3 and 4.
  while (!inFlight_.empty() && inFlight_.front().tag <= tag) {
    inFlight_.pop_front();
    ++n;
  }
  acknowledged_ += n;
  return n;
}

std::optional<Outbox::Failure> Outbox::Refuse(uint64_t tag, const std::string& reason) {
  auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                         [tag](const Message& m) { return m.tag == tag; });
  if (it == inFlight_.end()) return std::nullopt;
  Failure f{std::move(*it), reason};
  inFlight_.erase(it);
  ++failed_;
  return f;
}

Outbox::LostOutcome Outbox::ConnectionLost(const std::string& reason) {
  LostOutcome out;
  // Back to the front in writing order: walk the in-flight list from its newest.
  while (!inFlight_.empty()) {
    Message m = std::move(inFlight_.back());
    inFlight_.pop_back();
    m.tag = 0;
    if (m.attempts >= maxAttempts_) {
      ++failed_;
      out.givenUp.push_back(Failure{std::move(m), reason});
      continue;
    }
    ++resent_;
    ++out.handedBack;
    waiting_.push_front(std::move(m));
  }
  std::reverse(out.givenUp.begin(), out.givenUp.end());
  // The messages handed back are now the oldest, so they are cut first: with a bound of 3, 3
  // waiting and 2 handed back make 5, and those 2 go.
  out.dropped = trim();
  return out;
}

// Discarded messages show only in the return value: the dropped and failed counters stay as they
// were.
size_t Outbox::DiscardAll() {
  const size_t n = waiting_.size() + inFlight_.size();
  for (auto* line : {&waiting_, &inFlight_}) {
    for (auto& m : *line) {
      if (m.ticket) m.ticket->Abandon();
    }
  }
  waiting_.clear();
  inFlight_.clear();
  return n;
}

OutboxCounters Outbox::Counters() const {
  OutboxCounters c;
  c.acknowledged = acknowledged_;
  c.inFlight = inFlight_.size();
  c.buffered = waiting_.size();
  c.dropped = dropped_;
  c.failed = failed_;
  c.resent = resent_;
  return c;
}

size_t Outbox::trim() {
  size_t n = 0;
  while (waiting_.size() > bound_) {
    waiting_.pop_front();
    ++n;
  }
  dropped_ += n;
  return n;
}

}  // namespace transport
