#pragma once
// The AMQP transport: one AMQP 0-9-1 connection to the platform's broker, used for point messages
// when the runtime is configured for it. Made at start-up, shared by every task, released at
// shutdown. While the connection is down, sends wait in a bounded in-memory queue that the
// reconnection drains in order; when the queue is full the oldest message is dropped.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace runtime {

class Amqp {
 public:
  // Messages held while disconnected when no size is configured ("mqtt.bufferSize", shared with
  // the MQTT transport).
  static constexpr int64_t kDefaultBufferSize = 10000;

  // Opens the connection (heartbeat 10 s, locale "en_US") and logs in with user name and password
  // on virtual host `vhost`. Fails with "创建Amqp连接错误,<text>"; the password never appears in
  // any error text or log line. Starts a keep-alive thread that services heartbeats every second,
  // redials a lost connection and drains the queue of buffered messages. `bufferSize` bounds that
  // queue (a value below 1 means kDefaultBufferSize).
  static base::Result<std::unique_ptr<Amqp>> NewAmqp(const std::string& host, int64_t port,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     const std::string& vhost,
                                                     int64_t bufferSize = kDefaultBufferSize);

  ~Amqp();  // Close(), then joins the keep-alive thread
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  // Publishes `data` to `exchange` with routing key `routerKey`: mandatory and immediate off,
  // content type "text/plain", delivery mode 1 (transient). Opens a channel for the publish and
  // closes it again whether or not the publish succeeded; the channel close confirms that the
  // broker accepted the publish (a missing exchange fails this send only). Fails with
  // "打开Channel错误,<text>" when no channel can be opened. Safe to call from any thread; sends
  // are serialised on the one connection.
  //
  // While the connection is down, or while earlier messages still wait in the queue, the message
  // is queued behind them and Send returns at once without an error; a message whose send was
  // cut off by the loss of the connection is queued too (it may then arrive twice). When the
  // queue is full the oldest message is dropped, counted (Dropped) and logged ("消息缓冲已满,
  // 丢弃最早的消息, 累计丢弃: <n>", the first at once, then at most one line per 5 s).
  //
  // A lost connection is logged once and re-established by the keep-alive thread, no more often
  // than a growing back-off allows (1 s doubling up to 30 s); the queue is then sent in order. A
  // queued message the broker refuses (for example a missing exchange) is counted as failed and
  // logged ("Amqp发送缓冲消息错误,<text>").
  base::Error Send(const std::string& exchange, const std::string& routerKey,
                   const std::string& data);

  // Closes the connection; a failure is logged ("关闭Amqp连接错误 <text>"). Does nothing when
  // already closed, so a second call is silent. Send fails after it. Queued messages are
  // discarded and their number logged ("关闭连接, 丢弃未发送的缓冲消息: <n>").
  void Close();

  // Whether the connection is open right now (not lost, not closed).
  bool IsConnected() const;

  // Counts since NewAmqp: messages the broker accepted, messages dropped by the queue bound,
  // queued messages the broker refused, and messages waiting in the queue. Safe from any thread.
  uint64_t Sent() const;
  uint64_t Dropped() const;
  uint64_t Failed() const;
  uint64_t Buffered() const;

 private:
  struct Impl;
  explicit Amqp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
