#pragma once
// An asynchronous WebSocket client connection on the event loop, for the control channel: dial,
// one read and one write at a time, close. Every completion handler runs on the session's strand,
// never inside the call that started the operation. Pings from the peer are answered with pongs
// while a read is pending; a close frame from the peer is answered and fails the read. Beast stays
// in the .cpp file.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/tls.h"

namespace boost::asio {
class io_context;
}

namespace runtime {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  static constexpr std::chrono::seconds kHandshakeLimit{45};  // resolve, connect and handshake
  static constexpr std::chrono::seconds kWriteLimit{30};      // one message written
  static constexpr size_t kReadMessageLimit = size_t{16} * 1024 * 1024;

  using Done = std::function<void(base::Error)>;
  using ReadDone = std::function<void(base::Result<std::string>)>;

  // A session that will dial `url` ("ws://host:port/path?query", or "wss://..." for TLS) on
  // `loop`. With `tls` enabled only "wss" is dialled (a "ws" address fails), its server name (or
  // else the address's host) verified in the server's certificate unless insecureSkipVerify; a
  // failed TLS handshake names its cause ("certificate verification failed: unknown issuer
  // (...)"). Without `tls`, "wss" uses the system's trust store and the address's host.
  static std::shared_ptr<WsSession> Create(boost::asio::io_context& loop, std::string url,
                                           std::shared_ptr<const net::tls::Settings> tls = {});
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Resolves, connects and handshakes within kHandshakeLimit. Fails with the library's error text
  // ("dial <host:port>: ...", "websocket handshake: ..."), or "连接已主动关闭！" when Close() came
  // first. Call once.
  void AsyncDial(Done done);
  // Reads the next message whole; waits without limit (the platform may be silent for long) until
  // a message arrives, the peer closes or Close() is called.
  void AsyncRead(ReadDone done);
  // Writes one text message within kWriteLimit.
  void AsyncWrite(std::string text, Done done);
  // Closes the network connection at once, without a close message, and cancels a dial in
  // progress; pending operations fail. Safe from any thread; later operations fail with
  // "连接已主动关闭！". A failure to close is logged ("关闭websocket错误 <error>").
  void Close();
  bool closed() const;

  const std::string& url() const;

 private:
  struct Impl;
  explicit WsSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
