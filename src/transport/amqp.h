#pragma once
// The AMQP transport: one AMQP 0-9-1 connection to the platform's broker, used for point messages
// when the runtime is configured for it. Made at start-up, shared by every task, closed at
// shutdown.
//
// Publishes go through the outbox (see Transport) on one long-lived channel with publisher
// confirms: up to the in-flight window is published back to back, and a message counts as
// acknowledged when the broker confirms it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/tls.h"
#include "transport/transport.h"

namespace transport {

class Amqp final : public Transport {
 public:
  // Opens the connection (heartbeat 10 s, locale "en_US"), logs in with user name and password on
  // virtual host `vhost`, opens channel 1 and turns on publisher confirms. Fails with
  // "创建Amqp连接错误,<text>" (or "打开Channel错误,<text>" for the channel); the password never
  // appears in any error text or log line. Then starts the transport's own thread, which
  // publishes, reads the broker's confirms and heartbeats, and redials a lost connection
  // (logged once, "Amqp连接断开,<text>"; redialled after 0.5 s, the wait doubling with each failed
  // dial up to 30 s, with jitter; a failed dial is logged once per cause, then at most once a
  // minute, "Amqp连接错误,<cause>"; a success is logged, "Amqp连接已恢复"). The broker socket
  // uses TCP keep-alive beside the heartbeat.
  //
  // A message the broker refuses (nack, or a channel closed for it, for example a missing
  // exchange) fails alone: it is counted and logged ("Amqp发送缓冲消息错误,<text>") and the
  // channel is opened again for the next ones. A full buffer drops the oldest message, counted and
  // logged ("消息缓冲已满, 丢弃最早的消息, 累计丢弃: <n>", the first at once, then at most one line
  // per 5 s).
  //
  // With `tls.enabled` every connection is TLS (rabbitmq-c's TLS socket; never plain text), with
  // the broker's certificate chain and name (`tls.serverName`) verified unless
  // `tls.insecureSkipVerify`, and the client certificate presented when set. A failed handshake
  // fails the connection with its cause ("创建Amqp连接错误,certificate verification failed:
  // unknown issuer (...)"); while redialling it is logged as any failed dial.
  static base::Result<std::unique_ptr<Amqp>> NewAmqp(const std::string& host, int64_t port,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     const std::string& vhost,
                                                     TransportLimits limits = {},
                                                     const net::tls::Settings& tls = {});
  // The brokers of a cluster: tried in order at start (failing with the last one's error when
  // none takes us), then in turn after a lost connection. Otherwise as above.
  static base::Result<std::unique_ptr<Amqp>> NewAmqp(const std::vector<BrokerAddress>& hosts,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     const std::string& vhost,
                                                     TransportLimits limits = {},
                                                     const net::tls::Settings& tls = {});

  ~Amqp() override;  // Close()
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  // Accepts `payload` for `exchange` with routing key `topic`: mandatory and immediate off,
  // content type "text/plain", delivery mode 1 (transient). Fails only after Close
  // ("打开Channel错误,connection is closed").
  base::Error Publish(std::string_view exchange, std::string_view topic, std::string payload,
                      DeliveryTicket ticket = {}) override;
  bool IsConnected() const override;
  OutboxCounters Counters() const override;
  // Gives the messages in flight and waiting up to 250 ms, then closes the connection; a failure
  // is logged ("关闭Amqp连接错误 <text>"). A second call does nothing and logs nothing. Waits for
  // the transport's thread (bounded by the connection's time-outs).
  void Close() override;
  std::string_view Kind() const override { return "amqp"; }

 private:
  struct Impl;
  explicit Amqp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport
