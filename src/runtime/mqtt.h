#pragma once
// The MQTT transport: one connection to the platform's MQTT broker, made at start-up, shared by
// every task and released at shutdown. Point messages and platform log messages go out here.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace runtime {

class Mqtt {
 public:
  // Connects to "tcp://host:port" with MQTT 3.1.1, an empty client identifier (the broker assigns
  // one) and a clean session. An empty user name sends neither user name nor password; an empty
  // password is not sent. Keep-alive 60 s, connect time-out 20 s, automatic reconnection waiting
  // at most 10 minutes between attempts. A connection lost later is logged on the process-wide
  // logger ("消息队列连接错误,<text>") and re-established by the client on its own.
  // Fails with "消息队列连接错误,<text>" when the first connection cannot be made.
  static base::Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, int64_t port,
                                                     const std::string& username,
                                                     const std::string& password);

  ~Mqtt();  // disconnects (as Close) if still connected
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // Publishes `message` on `topic` with QoS 0, not retained, and waits (at most 30 s) until the
  // client has handed it over. Safe to call from any thread at the same time. An empty topic or
  // one holding the wildcards '+' or '#' is refused before anything is sent. While the connection
  // is down the publish fails at once: nothing is queued.
  base::Error Send(const std::string& topic, const std::string& message);

  // Disconnects, allowing 250 ms for work in progress. Later calls do nothing; Send fails after it.
  void Close();

  // Whether the client is connected right now.
  bool IsConnected() const;

 private:
  struct Impl;
  explicit Mqtt(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
