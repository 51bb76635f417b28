#pragma once
// The MQTT transport: one connection to the platform's MQTT broker, made at start-up, shared by
// every task and released at shutdown. Point messages and platform log messages go out here.
// While the broker is unreachable, publishes wait in the client's bounded offline buffer and go
// out in order once the client has reconnected; when the buffer is full the oldest is dropped.
// Publishes use QoS 1, so that a message is sent only once the broker has acknowledged it; one
// that a broken connection lost unacknowledged is handed over again (at least once: the broker
// may have taken it, so a subscriber can see it twice).

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace runtime {

class Mqtt {
 public:
  // Messages held while disconnected when no size is configured ("mqtt.bufferSize").
  static constexpr int64_t kDefaultBufferSize = 10000;

  // Connects to "tcp://host:port" with MQTT 3.1.1, an empty client identifier (the broker assigns
  // one) and a clean session. An empty user name sends neither user name nor password; an empty
  // password is not sent. Keep-alive 60 s, connect time-out 20 s, automatic reconnection waiting
  // at most 10 minutes between attempts. A connection lost later is logged on the process-wide
  // logger ("消息队列连接错误,<text>") and re-established by the client on its own.
  // Fails with "消息队列连接错误,<text>" when the first connection cannot be made.
  // `bufferSize` bounds the messages waiting to be written (a value below 1 means
  // kDefaultBufferSize): while disconnected they wait for the reconnection; when the buffer is
  // full the oldest is dropped, counted (Dropped) and logged ("消息缓冲已满, 丢弃最早的消息,
  // 累计丢弃: <n>", the first at once, then at most one line per 5 s).
  static base::Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, int64_t port,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     int64_t bufferSize = kDefaultBufferSize);

  ~Mqtt();  // disconnects (as Close) if still connected
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // Publishes `message` on `topic` with QoS 1, not retained. While connected it waits (at most
  // 30 s) until the broker has acknowledged the message; while the connection is down (or when it
  // goes down during that wait) the message stays in the offline buffer and Send returns at once
  // without an error. A message the broken connection lost unacknowledged goes out again after
  // the reconnection, at most 5 times in all; a message given up then, or failing while no Send
  // waits for it, is logged ("消息队列发送失败, 丢弃消息: <text>") and counted (Failed). Safe to
  // call from any thread at the same time; messages go out in the order the calls handed them over.
  // An empty topic or one holding the wildcards '+' or '#' is refused before anything is sent.
  base::Error Send(const std::string& topic, const std::string& message);

  // Disconnects, allowing 250 ms for work in progress. Later calls do nothing; Send fails after it.
  // Messages still buffered are discarded and their number logged ("关闭连接, 丢弃未发送的缓冲消息:
  // <n>").
  void Close();

  // Whether the client is connected right now.
  bool IsConnected() const;

  // Counts since NewMqtt: messages the broker acknowledged, messages dropped by the buffer bound,
  // messages whose publish failed for good, messages accepted and still waiting (buffered), and
  // hand-overs again of messages a broken connection lost. Safe from any thread.
  uint64_t Sent() const;
  uint64_t Dropped() const;
  uint64_t Failed() const;
  uint64_t Buffered() const;
  uint64_t Resent() const;

 private:
  struct Impl;
  explicit Mqtt(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
