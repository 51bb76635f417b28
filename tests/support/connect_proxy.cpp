/*
 * An HTTP CONNECT proxy on loopback that runs all its connections on one background thread. Each
 * client goes from accept() to readHead(), which records the request head and then either answers
 * with an error status or connects to the target and starts one pump() per direction. Pending
 * handlers hold the shared_ptr that keeps a connection alive, so its sockets close when the last
 * handler is gone. Recorded heads pass to the test's thread under a lock.
 */
#include "support/connect_proxy.h"

#include <array>
#include <boost/asio.hpp>
#include <mutex>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

struct ConnectProxy::Impl {
  explicit Impl(int refuse) : refuseWith(refuse) {}

  // One client connection and, once tunnelled, its upstream.
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(asio::io_context& io) : client(io), upstream(io) {}
    tcp::socket client, upstream;
    std::string head;
    // One buffer per direction, since both copies are in progress at the same time.
    std::array<char, 16384> up{}, down{};
  };

  void accept() {
    auto c = std::make_shared<Conn>(io);
    acceptor.async_accept(c->client, [self = this, c](const ErrorCode& ec) {
      if (ec) return;
      self->readHead(c);
      // Queues the next accept; without it the proxy would serve a single client.
      self->accept();
    });
  }

  void readHead(const std::shared_ptr<Conn>& c) {
    asio::async_read_until(
        c->client, asio::dynamic_buffer(c->head), "\r\n\r\n",
        [self = this, c](const ErrorCode& ec, size_t end) {
          if (ec) return;
          // `end` counts the blank line too, so the last four characters are cut off.
          const std::string head = c->head.substr(0, end - 4);
          {
            // Recorded before any decision, so refused requests show up in heads() as well.
            std::lock_guard lock(self->mu);
            self->received.push_back(head);
          }
          const std::string line = head.substr(0, head.find("\r\n"));
          if (!line.starts_with("CONNECT ")) return self->answer(c, 502);
          if (self->refuseWith != 0) return self->answer(c, self->refuseWith);
          const std::string authority = line.substr(8, line.find(' ', 8) - 8);
          const auto colon = authority.rfind(':');
          std::string host = authority.substr(0, colon);
          if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
          ErrorCode failed;
          // Accepts only literal addresses; a name such as "localhost" is not resolved and gets a
          // 502.
          const tcp::endpoint to(asio::ip::make_address(host, failed),
                                 static_cast<uint16_t>(std::stoi(authority.substr(colon + 1))));
          if (failed) return self->answer(c, 502);
          c->upstream.async_connect(to, [self, c](const ErrorCode& connectEc) {
            if (connectEc) return self->answer(c, 502);
            static const std::string kOk = "HTTP/1.1 200 Connection established\r\n\r\n";
            // Copying starts once the 200 is written, so no byte from the target can get ahead of
            // it.
            asio::async_write(c->client, asio::buffer(kOk), [c](const ErrorCode& writeEc, size_t) {
              if (writeEc) return;
              pump(c, c->client, c->upstream, c->up);
              pump(c, c->upstream, c->client, c->down);
            });
          });
        });
  }

  void answer(const std::shared_ptr<Conn>& c, int status) {
    // The write does not copy its buffer, so the handler holds the text until it is done.
    auto text = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status) +
                                              " Refused\r\nContent-Length: 0\r\n\r\n");
    asio::async_write(c->client, asio::buffer(*text), [c, text](const ErrorCode&, size_t) {
      ErrorCode ignored;
      c->client.shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  // Copies from `from` to `to` until either side ends, then ends both.
  static void pump(const std::shared_ptr<Conn>& c, tcp::socket& from, tcp::socket& to,
                   std::array<char, 16384>& buf) {
    from.async_read_some(asio::buffer(buf), [c, &from, &to, &buf](const ErrorCode& ec, size_t n) {
      if (ec) {
        ErrorCode ignored;
        // Shutting down both sockets also ends the read pending in the other direction, which lets
        // that pump finish and release the connection.
        c->client.shutdown(tcp::socket::shutdown_both, ignored);
        c->upstream.shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      // The next read waits for this write because both use `buf`; a slow receiver thereby holds
      // back the sender.
      asio::async_write(to, asio::buffer(buf.data(), n),
                        [c, &from, &to, &buf](const ErrorCode& writeEc, size_t) {
                          if (!writeEc) pump(c, from, to, buf);
                        });
    });
  }

  int refuseWith;
  asio::io_context io;
  // Port 0 takes any free port. It is bound during construction, so port() is valid at once.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mu;  // guards `received`: written on the proxy's thread, read by the test
  std::vector<std::string> received;
  std::thread thread;
};

ConnectProxy::ConnectProxy(int refuseWith) : impl_(std::make_unique<Impl>(refuseWith)) {
  // Must come before the thread starts: run() returns immediately when no work is queued.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  impl_->io.stop();
  // Handlers use a raw pointer to Impl, so the thread has to end before Impl is destroyed. Open
  // tunnels are dropped, not drained.
  impl_->thread.join();
}

int ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> ConnectProxy::heads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

}  // namespace testsupport
