#pragma once
// The MQTT transport as it was built on libmosquitto, kept for the client benchmark only: the
// measurement that compares it with Paho and with the transport of our own.
//
// The client is libmosquitto driven from an event loop through its socket: no thread of its own.
// Publishes use QoS 1, pipelined up to the in-flight window; what a broken connection left
// unacknowledged goes out again after the reconnection, before newer messages (see Transport).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transport/transport.h"

namespace bench {
using transport::OutboxCounters;
using transport::Transport;
using transport::TransportLimits;
}  // namespace bench

namespace boost::asio {
class io_context;
}

namespace bench {

class MosquittoMqtt final : public Transport {
 public:
  // Connects to host:port with MQTT 3.1.1 and a clean session, keep-alive 60 s. The client
  // identifier is left to the library (libmosquitto makes one up for MQTT 3.1.1). An empty user
  // name sends neither user name nor password; an empty password is not sent.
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
  static base::Result<std::unique_ptr<MosquittoMqtt>> NewMqtt(boost::asio::io_context& io,
                                                              const std::string& host, int64_t port,
                                                              const std::string& username,
                                                              const std::string& password,
                                                              TransportLimits limits = {});

  ~MosquittoMqtt() override;  // Close()
  MosquittoMqtt(const MosquittoMqtt&) = delete;
  MosquittoMqtt& operator=(const MosquittoMqtt&) = delete;

  // `exchange` must be empty. An empty topic or one holding the wildcards '+' or '#' is refused
  // ("invalid MQTT topic for publish: ..."), as is any publish after Close.
  base::Error Publish(std::string_view exchange, std::string_view topic, std::string payload,
                      transport::DeliveryTicket ticket = {}) override;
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
  explicit MosquittoMqtt(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the handlers pending on the event loop
};

}  // namespace bench
