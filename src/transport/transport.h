#pragma once
// What the application publishes through: a message transport to one broker (MQTT or AMQP), made
// at start-up, shared by every task and closed at shutdown. Publishing never waits for the
// broker: a message accepted into the transport's outbox goes out in order, while connected, with
// at most a window of messages unacknowledged; while the broker is away it waits (a bounded
// buffer, the oldest dropped first) and goes out after the reconnection. A message a broken
// connection left unacknowledged goes out again (at least once: a subscriber may see it twice).

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transport/delivery.h"
#include "transport/outbox.h"
#include "transport/publish_batch.h"

namespace transport {

// One broker of a cluster: a host name or address and a port.
struct BrokerAddress {
  std::string host;
  int64_t port = 0;
};

// Transport settings shared by both kinds, read from the runtime configuration.
struct TransportLimits {
  // Messages waiting to be written ("mqtt.bufferSize"); below 1: kDefaultBufferSize.
  int64_t bufferSize = 0;
  // Messages written and not yet acknowledged ("mqtt.maxInflight"); below 1: kDefaultMaxInflight.
  int64_t maxInflight = 0;

  static constexpr int64_t kDefaultBufferSize = 10000;
  static constexpr int64_t kDefaultMaxInflight = 1000;
  // Writes of one message before a broken connection counts as its failure: enough for a broker
  // restart or two, and a message that itself makes the broker drop the connection does not
  // circulate for ever.
  static constexpr int kMaxAttempts = 5;
  // Longest wait of a publisher for room while the broker is connected.
  std::chrono::milliseconds roomWait{5000};

  size_t buffer() const { return bufferSize < 1 ? kDefaultBufferSize : bufferSize; }
  size_t inflight() const { return maxInflight < 1 ? kDefaultMaxInflight : maxInflight; }
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Accepts `payload` for publishing to `topic` (MQTT topic, AMQP routing key) on `exchange` (AMQP
  // only; empty on MQTT) and returns. Fails only when the transport is closed or the destination
  // is invalid; what happens later is counted (Counters) and logged by the transport. Safe from
  // any thread; messages go out in the order of their acceptance.
  //
  // While the broker is connected but takes messages more slowly than they come, a caller inside a
  // PublishBatch opened with Room::kMayWait (a push worker) waits for room (at most
  // TransportLimits::roomWait) once as many messages wait to be written as the window holds: the
  // push handlers slow down, and with them the senders, and what was accepted reaches the broker
  // within moments instead of queueing for seconds. Every other caller (the event loop's handlers
  // among them) and a caller whose wait ran out add to the buffer; a full buffer drops the oldest
  // waiting message, as while the broker is away.
  //
  // A `ticket` (may be null) is held by the message until its fate is settled (see Delivery); a
  // message that is not accepted does not hold it.
  virtual base::Error Publish(std::string_view exchange, std::string_view topic,
                              std::string payload, DeliveryTicket ticket = {}) = 0;

  // Whether the broker connection is up right now. Safe from any thread, never waits.
  virtual bool IsConnected() const = 0;

  // The outbox's counts. Safe from any thread.
  virtual OutboxCounters Counters() const = 0;

  // Disconnects, allowing 250 ms for work in progress; discards what is still held and logs how
  // many ("关闭连接, 丢弃未发送的缓冲消息: <n>"). Later calls do nothing; Publish fails after it.
  virtual void Close() = 0;

  // "mqtt" or "amqp": the transport label of its metrics.
  virtual std::string_view Kind() const = 0;
};

}  // namespace transport
