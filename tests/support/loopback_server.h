#pragma once
// A plain TCP server on 127.0.0.1 at a free port for fakes of external servers: one thread accepts
// the clients one at a time and hands each connection to the fake's session function, which reads
// and answers on the socket as that server would.

#include <atomic>
#include <functional>
#include <thread>

namespace testsupport {

class LoopbackServer {
 public:
  // `session(fd, index)` serves the connection `fd` (closed by the server when it returns);
  // `index` counts the connections from 0. It should return soon once Stopping() holds.
  using Session = std::function<void(int fd, int index)>;

  // Listens (with `backlog`) and starts accepting at once.
  explicit LoopbackServer(Session session, int backlog = 8);
  // Stops accepting and waits for the session in progress.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  bool Stopping() const { return stop_; }

  // Reads exactly `n` bytes from `fd`, waiting at most 100 ms at a time so that the server's end
  // is seen; false on end of stream, on an error, or once the server stops.
  bool ReadFull(int fd, void* buf, size_t n) const;

 private:
  void serve();

  const Session session_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
