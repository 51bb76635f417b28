/*
 * Accepts loopback connections on its own thread and runs the session function on each in turn, so
 * later clients wait in the backlog meanwhile. The atomic stop flag ends both the accept loop and
 * ReadFull, which poll with short limits to notice it.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace testsupport {

LoopbackServer::LoopbackServer(Session session, int backlog) : session_(std::move(session)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel choose one, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, backlog);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  // Join before closing fd_, which serve still polls until it returns.
  thread_.join();
  ::close(fd_);
}

bool LoopbackServer::ReadFull(int fd, void* buf, size_t n) const {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (stop_ || ready < 0) return false;
    if (ready == 0) continue;
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    // A stream may deliver fewer bytes than asked, so advance and go on with the rest.
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void LoopbackServer::serve() {
  for (int index = 0; !stop_;) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    session_(c, index++);
    ::close(c);
  }
}

}  // namespace testsupport
