#pragma once
// The MQTT transport: one connection to the platform's MQTT broker, made at start-up, shared by
// every task and closed at shutdown. Point messages and platform log messages go out here.
//
// The client speaks MQTT 3.1.1 on a socket of an event loop: no thread of its own. Publishes use
// QoS 1, pipelined up to the in-flight window and gathered into few writes; what a broken
// connection left unacknowledged goes out again after the reconnection, before newer messages
// (see Transport).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/tls.h"
#include "runtime/transport.h"

namespace boost::asio {
class io_context;
}

namespace runtime {

class Mqtt final : public Transport {
 public:
  // Connects to host:port with MQTT 3.1.1 and a clean session, keep-alive 60 s (a connection whose
  // ping is not answered within 10 s counts as lost). The client identifier is empty: the broker
  // assigns one. An empty user name sends neither user name nor password; an empty password is
  // not sent.
  //
  // The first connection is made on the calling thread, waiting at most 20 s for the broker's
  // CONNACK; it fails with "消息队列连接错误,<text>". So NewMqtt works before or while threads run
  // `io`. Afterwards the connection lives on `io` (which must outlive the transport, or at least
  // its Close): a connection lost later is logged once on the process-wide logger ("消息队列连接错
  // 误,<text>") and redialled after 1 s, the wait doubling up to 10 minutes (each attempt bounded
  // by 20 s). Messages wait in the outbox meanwhile; a full buffer drops the oldest, counted and
  // logged
  // ("消息缓冲已满, 丢弃最早的消息, 累计丢弃: <n>", the first at once, then at most one line per
  // 5 s). A message that fails for good is logged ("消息队列发送失败, 丢弃消息: <text>").
  //
  // With `tls.enabled` every connection is TLS (never plain text): the broker's certificate chain
  // and its name (`tls.serverName`) are verified unless `tls.insecureSkipVerify`, and the client
  // certificate is presented when set. A failed handshake fails the first connection with the
  // cause ("消息队列连接错误,certificate verification failed: expired (certificate has expired)");
  // on a redial it is logged once per cause in a row ("消息队列连接错误,<cause>") and redialled as
  // any other failure.
  static base::Result<std::unique_ptr<Mqtt>> NewMqtt(boost::asio::io_context& io,
                                                     const std::string& host, int64_t port,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     TransportLimits limits = {},
                                                     const base::tls::Settings& tls = {});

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
  OutboxCounters Counters() const override;
  // Gives the messages in flight and waiting up to 250 ms to be written and acknowledged, then
  // disconnects; runs on the calling thread (any thread, also one running `io`).
  void Close() override;
  std::string_view Kind() const override { return "mqtt"; }

 private:
  struct Impl;
  explicit Mqtt(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the handlers pending on the event loop
};

}  // namespace runtime
