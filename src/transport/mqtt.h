#pragma once
// The MQTT transport: one connection to the platform's MQTT broker, made at start-up, shared by
// every task and closed at shutdown. Point messages and platform log messages go out here.
//
// The client speaks MQTT 3.1.1 on a socket of an event loop: no thread of its own. Publishes use
// QoS 1, pipelined up to the in-flight window and gathered into few writes; what a broken
// connection left unacknowledged goes out again after the reconnection, before newer messages
// (see Transport).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/tls.h"
#include "transport/transport.h"

namespace boost::asio {
class io_context;
}

namespace transport {

// Looks up `host` and calls `done` once, from any thread, with an error text (empty on success)
// and the addresses found (numeric). Must not block its caller.
using MqttResolver = std::function<void(
    const std::string& host, int64_t port,
    std::function<void(std::string error, std::vector<std::string> addresses)> done)>;

struct MqttSettings {
  std::vector<BrokerAddress> hosts;  // tried in order at start, then in turn after a loss
  std::string username;              // empty: neither user name nor password is sent
  std::string password;              // empty: not sent
  TransportLimits limits;
  net::tls::Settings tls;
  // The oldest unacknowledged publish older than this: the connection counts as lost.
  std::chrono::milliseconds ackTimeout{30'000};
  // A message with a larger payload fails alone (logged, counted as failed).
  size_t maxMessageSize = size_t{16} * 1024 * 1024;
  // Name lookup for redials; empty: Asio's resolver, whose lookups run on a thread of its own.
  MqttResolver resolver;
};

class Mqtt final : public Transport {
 public:
  // Connects with MQTT 3.1.1 and a clean session, keep-alive 60 s (a connection whose ping is not
  // answered within 10 s counts as lost). The client identifier is empty: the broker assigns one.
  // An empty user name sends neither user name nor password; an empty password is not sent.
  //
  // The first connection is made on the calling thread, trying the brokers of `settings.hosts` in
  // order and waiting at most 20 s for each one's CONNACK; when none accepts it fails with
  // "消息队列连接错误,<the last one's text>". So NewMqtt works before or while threads run `io`.
  // Afterwards the connection lives on `io` (which must outlive the transport, or at least its
  // Close), on one strand, by the rules of transport/mqtt_session: a connection lost later is
  // logged on the process-wide logger ("消息队列连接错误,<text>") and the next broker in turn is
  // dialled after 0.5 s, the wait doubling with each failed dial up to 30 s, with jitter; a failed
  // dial is logged once per cause, then at most once a minute (a refused CONNACK with its meaning:
  // "消息队列连接错误,Connection Refused: bad user name or password."). A connection whose oldest
  // unacknowledged publish is older than `ackTimeout` counts as lost. Names are looked up off the
  // loop's threads; broker sockets use TCP keep-alive. Messages wait in the outbox meanwhile; a
  // full buffer drops the oldest, counted and logged ("消息缓冲已满, 丢弃最早的消息, 累计丢弃:
  // <n>", the first at once, then at most one line per 5 s). A message that fails for good is
  // logged
  // ("消息队列发送失败, 丢弃消息: <text>"), among them one larger than `maxMessageSize`.
  //
  // With `tls.enabled` every connection is TLS (never plain text): the broker's certificate chain
  // and its name (`tls.serverName`) are verified unless `tls.insecureSkipVerify`, and the client
  // certificate is presented when set. A failed handshake fails the first connection with the
  // cause ("消息队列连接错误,certificate verification failed: expired (certificate has expired)");
  // on a redial it is logged as any failed dial.
  static base::Result<std::unique_ptr<Mqtt>> NewMqtt(boost::asio::io_context& io,
                                                     MqttSettings settings);
  // One broker, host:port.
  static base::Result<std::unique_ptr<Mqtt>> NewMqtt(boost::asio::io_context& io,
                                                     const std::string& host, int64_t port,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     TransportLimits limits = {},
                                                     const net::tls::Settings& tls = {});

  ~Mqtt() override;  // Close()
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // `exchange` must be empty. An empty topic or one holding the wildcards '+' or '#' is refused
  // ("invalid MQTT topic for publish: ..."), as is any publish after Close.
  base::Error Publish(std::string_view exchange, std::string_view topic, std::string payload,
                      DeliveryTicket ticket = {}) override;
  // Publish with no exchange.
  base::Error Publish(std::string_view topic, std::string payload) {
    return Publish({}, topic, std::move(payload));
  }
  bool IsConnected() const override;
  // A snapshot the strand keeps; messages handed over and not yet taken count as buffered.
  OutboxCounters Counters() const override;
  // Gives the messages in flight and waiting up to 250 ms to be written and acknowledged, then
  // disconnects. From a thread that does not run `io` it waits for that; on one that does, the
  // same happens after it returns.
  void Close() override;
  std::string_view Kind() const override { return "mqtt"; }

 private:
  struct Impl;
  explicit Mqtt(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the handlers pending on the event loop
};

}  // namespace transport
