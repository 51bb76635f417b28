#pragma once
// A blocking WebSocket client connection: the library's connection wrapper, over WsSession
// (ws_session.h). Each Conn runs its I/O on a thread of its own, since its callers block; the
// control channel itself uses WsSession on the process's loop. The calls below block the caller
// until the operation completes, its limit passes or Close() cuts it short. Pings from the peer are
// answered with pongs while a read is pending; a close frame from the peer is answered with a close
// frame and fails the read.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace testsupport {

namespace json = base::json;

class Conn {
 public:
  static constexpr std::chrono::seconds kHandshakeLimit{45};  // resolve, connect and handshake
  static constexpr std::chrono::seconds kWriteLimit{30};      // one message written
  static constexpr size_t kReadMessageLimit = 16 * 1024 * 1024;

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a client connection to `url` ("ws://host:port/path?query"). Fails with the library's
  // error text and no connection.
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& url);

  // The address the connection was dialled with.
  const std::string& url() const;

  // Closes the network connection at once, without a close message; a pending read or write fails.
  // Logs "关闭websocket错误 <error>" on the process-wide logger when closing fails. Safe from any
  // thread; later operations fail with "连接已主动关闭！".
  void Close();
  bool closed() const;

  // Direct operations on the current connection, without retry. One reader and one writer at a
  // time. A read waits without limit until a message arrives, the peer closes or Close() is called.
  base::Result<std::string> ReadMessage();
  base::Error WriteMessage(std::string_view text);

  // The wrapper's operations: fail with "连接已主动关闭！" once closed; otherwise perform the
  // operation and, when it fails, dial the same address once and, if that succeeds, repeat the
  // operation once on the new connection and return its outcome (the dial's failure returns the
  // first error). ReadJson parses the first JSON value of a message; WriteJson writes the compact
  // JSON text followed by a line feed.
  base::Result<std::string> Read();
  base::Result<json::Value> ReadJson();
  base::Error Write(std::string_view text);
  base::Error WriteJson(const json::Any& value);

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  base::Error reConnect();
  std::unique_ptr<Impl> impl_;
};

// Dials `url`: Conn::Dial.
base::Result<std::unique_ptr<Conn>> DialWS(const std::string& url);

}  // namespace testsupport
