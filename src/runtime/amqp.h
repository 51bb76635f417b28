#pragma once
// The AMQP transport: one AMQP 0-9-1 connection to the platform's broker, used for point messages
// when the runtime is configured for it. Made at start-up, shared by every task, released at
// shutdown.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace runtime {

class Amqp {
 public:
  // Opens the connection (heartbeat 10 s, locale "en_US") and logs in with user name and password
  // on virtual host `vhost`. Fails with "创建Amqp连接错误,<text>"; the password never appears in
  // any error text or log line. Starts a keep-alive thread that services heartbeats every second.
  static base::Result<std::unique_ptr<Amqp>> NewAmqp(const std::string& host, int64_t port,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     const std::string& vhost);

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
  // A lost connection is logged once and re-established on a later Send, no more often than a
  // growing back-off allows (1 s doubling up to 30 s); sends in between fail at the channel step.
  base::Error Send(const std::string& exchange, const std::string& routerKey,
                   const std::string& data);

  // Closes the connection; a failure is logged ("关闭Amqp连接错误 <text>"). Does nothing when
  // already closed, so a second call is silent. Send fails after it.
  void Close();

  // Whether the connection is open right now (not lost, not closed).
  bool IsConnected() const;

 private:
  struct Impl;
  explicit Amqp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
