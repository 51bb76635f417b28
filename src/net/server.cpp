// The listener and the I/O threads of the HTTP server; connections are in http_session.cpp.
#include "net/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <optional>
#include <thread>

#include "net/server_internal.h"

namespace net::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The accepting side of a listening server. Its handlers keep it alive, so on the process's loop
// it may outlive the server until its last handler has run.
struct Listener : std::enable_shared_from_this<Listener> {
  Listener(asio::io_context& context, bool oneThread, std::shared_ptr<detail::Shared> s,
           std::function<void(const base::Error&)> failure)
      : io(context),
        serialized(oneThread),
        shared(std::move(s)),
        acceptor(executorFor()),
        retry(acceptor.get_executor()),
        onFailure(std::move(failure)) {}

  // A context run by one thread serializes every handler by itself: a strand would only add a
  // queue and a lock per handler. With more threads each connection gets a strand of its own, and
  // the acceptor and its timer share one.
  asio::any_io_executor executorFor() {
    if (serialized) return io.get_executor();
    return asio::make_strand(io);
  }

  void DoAccept() {
    acceptor.async_accept(executorFor(), [self = shared_from_this()](boost::system::error_code ec,
                                                                     tcp::socket socket) {
      self->OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
          ec == asio::error::not_socket) {
        if (onFailure) onFailure(base::Fail("accept tcp: " + ec.message()));
        return;
      }
      // Out of descriptors or an aborted handshake: try again shortly rather than spin.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([self = shared_from_this()](boost::system::error_code e) {
        if (!e && self->acceptor.is_open()) self->DoAccept();
      });
      return;
    }
    ++shared->accepted;
    if (shared->connections.load() >= shared->options.maxConnections) {
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      detail::StartSession(std::move(socket), shared);
    }
    DoAccept();
  }

  void Close() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
  }

  asio::io_context& io;
  const bool serialized;  // one thread runs `io`
  std::shared_ptr<detail::Shared> shared;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::function<void(const base::Error&)> onFailure;
};

}  // namespace

struct Server::Impl {
  explicit Impl(std::shared_ptr<detail::Shared> s) : shared(std::move(s)) {}

  std::shared_ptr<detail::Shared> shared;
  // A context of its own (tools and tests): optional so that Stop can end every connection by
  // destroying it (sessions live only in its queue); the listener goes first.
  std::optional<asio::io_context> own;
  asio::io_context* io = nullptr;  // `own` or the process's loop; null once stopped
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> threads;
  std::function<void(const base::Error&)> onFailure;
  std::atomic<std::uint16_t> port{0};
  bool listening = false;
};

Server::Server(ServerOptions options) : options_(std::move(options)) {
  auto shared = std::make_shared<detail::Shared>();
  shared->options = options_;
  shared->router = &router_;
  impl_ = std::make_unique<Impl>(std::move(shared));
  if (options_.context != nullptr) {
    impl_->io = options_.context;
  } else {
    impl_->io = &impl_->own.emplace();
  }
}

Server::~Server() {
  try {
    Stop();
  } catch (...) {
    // Only the thread library or an allocation can fail in Stop, and a destructor cannot report
    // it: what was not stopped goes with the server.
  }
}

std::uint16_t Server::Port() const { return impl_->port.load(); }

std::uint64_t Server::Accepted() const { return impl_->shared->accepted.load(); }

void Server::OnFailure(std::function<void(const base::Error&)> callback) {
  impl_->onFailure = std::move(callback);
}

namespace {

// Opens, binds and listens; the acceptor stays closed on failure.
boost::system::error_code OpenAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                       bool dualStack, std::string* step) {
  boost::system::error_code ec;
  *step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  boost::system::error_code optional;
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), optional);
  acceptor.set_option(asio::socket_base::reuse_address(true), optional);
  *step = "bind";
  acceptor.bind(endpoint, ec);
  if (!ec) {
    *step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return ec;
}

}  // namespace

base::Error Server::Listen(std::string_view host, std::string_view portText) {
  auto& impl = *impl_;
  std::string address = host.find(':') != std::string_view::npos
                            ? "[" + std::string(host) + "]:" + std::string(portText)
                            : std::string(host) + ":" + std::string(portText);
  auto fail = [&](const std::string& what) {
    return base::Fail("listen tcp " + address + ": " + what);
  };
  if (impl.listening) return fail("already listening");
  if (!impl.io) return fail("server stopped");

  unsigned port = 0;
  if (!portText.empty()) {
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
      return fail("invalid port \"" + std::string(portText) + "\"");
    }
  }

  std::vector<std::pair<tcp::endpoint, bool>> candidates;  // endpoint, dual stack
  if (host.empty() || host == "::") {
    candidates.push_back({tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(port)), true});
    if (host.empty()) {
      // Hosts without IPv6 still listen on every IPv4 interface.
      candidates.push_back({tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port)), false});
    }
  } else {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      candidates.push_back({tcp::endpoint(ip, static_cast<std::uint16_t>(port)), false});
    } else {
      tcp::resolver resolver(*impl.io);
      const auto results = resolver.resolve(std::string(host), std::to_string(port), ec);
      if (ec) return fail("lookup " + std::string(host) + ": " + ec.message());
      for (const auto& r : results) candidates.push_back({r.endpoint(), false});
    }
  }

  const bool oneThread =
      options_.context != nullptr ? options_.contextThreads == 1 : options_.threads <= 1;
  impl.listener = std::make_shared<Listener>(*impl.io, oneThread, impl.shared, impl.onFailure);
  tcp::acceptor& acceptor = impl.listener->acceptor;
  boost::system::error_code ec;
  std::string step;
  for (const auto& [endpoint, dual] : candidates) {
    ec = OpenAcceptor(acceptor, endpoint, dual, &step);
    if (!ec) break;  // otherwise try the next candidate, e.g. IPv4 when IPv6 is missing
  }
  if (ec) {
    impl.listener.reset();
    return fail(step + ": " + ec.message());
  }

  impl.port = acceptor.local_endpoint(ec).port();
  impl.listening = true;
  impl.listener->DoAccept();
  if (!impl.own) return {};  // the process's loop runs the server
  const int threads = std::max(1, options_.threads);
  for (int i = 0; i < threads; ++i) {
    impl.threads.emplace_back([&impl] {
      for (;;) {
        try {
          impl.io->run();
          return;
        } catch (...) {  // a handler that throws must not take the server down
        }
      }
    });
  }
  return {};
}

void Server::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->shared->gate->mu);
    impl_->shared->gate->open = false;
  }
  if (!impl_->io) return;
  if (!impl_->own) {
    // On the process's loop: the listener is closed there (its handlers keep it alive until
    // then); a loop that no longer runs destroys it with its queue.
    if (auto listener = std::move(impl_->listener)) {
      asio::post(listener->acceptor.get_executor(), [listener] { listener->Close(); });
    }
    impl_->io = nullptr;
    return;
  }
  impl_->io->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
  // Nothing runs on the context any more: the listener is closed here.
  if (impl_->listener) impl_->listener->Close();
  impl_->listener.reset();
  impl_->own.reset();
  impl_->io = nullptr;
}

}  // namespace net::http
