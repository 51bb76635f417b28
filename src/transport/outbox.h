#pragma once
// The outbox of a message transport: every message accepted for publishing, in order, from its
// acceptance until the broker has acknowledged it, it has failed for good, or it was dropped.
//
// Messages wait in order to be written; written ones stay in flight, each under the tag the
// connection gave it (an MQTT packet id, an AMQP delivery tag), until the broker acknowledges or
// refuses it. At most `maxInflight` are in flight at once. A broken connection hands what it
// left unacknowledged back to the front of the waiting line, in order, to go out again on the
// next connection (at least once: the broker may have taken it), up to `maxAttempts` writes of one
// message. At most `bound` messages wait to be written; when a new one arrives beyond that, the
// oldest waiting one is dropped.
//
// A message may carry a delivery ticket (transport/delivery.h): the outbox holds it until the
// message leaves for good, and abandons it when the outbox is discarded at closing.
//
// No I/O and no lock: the transport keeps it behind its own lock and carries out what it asks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "transport/delivery.h"

namespace transport {

// What a transport has done with the messages accepted since it was made. Acknowledged,
// dropped, failed and handed over again only grow; in flight and buffered are current values.
struct OutboxCounters {
  uint64_t acknowledged = 0;  // acknowledged by the broker
  uint64_t inFlight = 0;      // written, waiting for the broker's acknowledgement
  uint64_t buffered = 0;      // waiting to be written
  uint64_t dropped = 0;       // dropped from a full buffer, the oldest first
  uint64_t failed = 0;        // failed for good: refused, or lost on every attempt
  uint64_t resent = 0;  // hand-overs again of messages a broken connection left unacknowledged
};

class Outbox {
 public:
  struct Message {
    std::string exchange;  // AMQP exchange; empty on MQTT
    std::string topic;     // MQTT topic or AMQP routing key
    std::string payload;
    int attempts = 0;       // writes so far
    uint64_t tag = 0;       // while in flight: the connection's tag for it
    DeliveryTicket ticket;  // released when the message leaves the outbox; may be null
  };

  // A message that failed for good, for the transport's log line.
  struct Failure {
    Message message;
    std::string reason;
  };

  // `bound`: messages waiting to be written, at least 1; `maxInflight`: messages written and not
  // yet acknowledged, at least 1; `maxAttempts`: writes of one message, at least 1.
  Outbox(size_t bound, size_t maxInflight, int maxAttempts);

  // Appends a message behind every other. Returns true when the buffer was full and the oldest
  // waiting message was dropped for it.
  bool Push(Message message);

  // The next message to write, or null when none waits or the window is full. Valid until the
  // next call that changes the outbox.
  const Message* Front() const;
  // The front message was written under `tag`: it is now in flight.
  void MarkWritten(uint64_t tag);
  // The front message cannot be written at all (for example too large): it fails for good.
  Failure FailFront(std::string reason);

  // The broker acknowledged the message in flight under `tag`. False for an unknown tag.
  bool Acknowledge(uint64_t tag);
  // The broker acknowledged every message in flight under a tag up to `tag` (tags grow in
  // writing order on one connection). Returns how many.
  size_t AcknowledgeThrough(uint64_t tag);
  // The broker refused the message in flight under `tag`: it fails for good. Nothing for an
  // unknown tag.
  std::optional<Failure> Refuse(uint64_t tag, const std::string& reason);

  // The connection broke (or the channel the messages went out on closed): everything in flight
  // goes back to the front of the waiting line in writing order, each counted as handed over
  // again, except messages that have had their attempts, which fail for good with `reason`. Then
  // the waiting line is cut to the bound, the oldest first.
  struct LostOutcome {
    size_t handedBack = 0;
    size_t dropped = 0;
    std::vector<Failure> givenUp;
  };
  LostOutcome ConnectionLost(const std::string& reason);

  // Discards every message held (closing), abandoning their tickets: returns how many there
  // were.
  size_t DiscardAll();

  // The messages in flight, oldest first.
  const std::deque<Message>& InFlight() const { return inFlight_; }
  // The waiting line holds `bound` messages: the next Push drops the oldest.
  bool Full() const { return waiting_.size() >= bound_; }
  // The waiting line holds as many messages as the window (or the bound, if smaller): enough to
  // refill the window at once. While the broker is connected, publishers wait here rather than
  // let a queue build up that would take seconds to drain (see Transport::Publish), until the
  // line is down to half that (Roomy): each wake-up then lets a publisher add many messages.
  bool Crowded() const { return waiting_.size() >= highWater(); }
  bool Roomy() const { return waiting_.size() <= highWater() / 2; }
  bool Empty() const { return waiting_.empty() && inFlight_.empty(); }
  OutboxCounters Counters() const;

 private:
  size_t trim();
  size_t highWater() const { return std::min(bound_, maxInflight_); }

  const size_t bound_;
  const size_t maxInflight_;
  const int maxAttempts_;
  std::deque<Message> waiting_;   // oldest first
  std::deque<Message> inFlight_;  // in writing order
  uint64_t acknowledged_ = 0, dropped_ = 0, failed_ = 0, resent_ = 0;
};

}  // namespace transport
