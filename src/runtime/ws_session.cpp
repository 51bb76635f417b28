#include "runtime/ws_session.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <utility>

#include "base/log.h"
#include "base/url.h"

namespace runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr char kClosedText[] = "连接已主动关闭！";

// The parts of a "ws://host:port/path?query" address.
struct Target {
  std::string host;  // without brackets
  std::string port;
  uint16_t portNumber = 80;
  std::string hostHeader;
  std::string resource;  // path and query, as written
};

base::Result<Target> parseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Fail("malformed ws url: " + parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme() != "ws") return base::Fail("bad scheme: " + std::string(u.scheme()));
  Target t;
  t.host = u.host_address();
  if (t.host.empty()) return base::Fail("malformed ws url: no host");
  t.port = u.has_port() ? std::string(u.port()) : "80";
  t.portNumber = u.has_port() ? u.port_number() : 80;
  t.hostHeader = base::url::Authority(t.host, u.has_port() ? u.port_number() : 80);
  t.resource = std::string(u.encoded_target());
  if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
  return t;
}

}  // namespace

struct WsSession::Impl {
  Impl(asio::io_context& loop, std::string u)
      : url(std::move(u)),
        strand(asio::make_strand(loop)),
        resolver(strand),
        ws(strand),
        limitTimer(strand) {}

  // Connects to the first endpoint that answers and handshakes; runs on the strand.
  static void connect(const std::shared_ptr<WsSession>& self,
                      const tcp::resolver::results_type& results, Done done) {
    Impl& d = *self->impl_;
    beast::get_lowest_layer(d.ws).async_connect(
        results, [self, done = std::move(done)](const ErrorCode& ec, const tcp::endpoint&) mutable {
          Impl& d = *self->impl_;
          if (ec) return done(base::Fail("dial " + d.target.hostHeader + ": " + ec.message()));
          d.ws.async_handshake(d.target.hostHeader, d.target.resource,
                               [self, done = std::move(done)](const ErrorCode& ec) {
                                 Impl& d = *self->impl_;
                                 if (ec)
                                   return done(base::Fail("websocket handshake: " + ec.message()));
                                 if (d.isClose.load()) {
                                   ErrorCode ignored;
                                   beast::get_lowest_layer(d.ws).socket().close(ignored);
                                   return done(base::Fail(kClosedText));
                                 }
                                 // From here on the stream's own timeouts apply: the close
                                 // handshake is limited, reads wait without limit.
                                 beast::get_lowest_layer(d.ws).expires_never();
                                 d.ws.set_option(websocket::stream_base::timeout{
                                     kHandshakeLimit, websocket::stream_base::none(), false});
                                 d.ws.read_message_max(kReadMessageLimit);
                                 d.ws.text(true);
                                 done({});
                               });
        });
  }

  const std::string url;
  std::atomic<bool> isClose{false};
  Strand strand;
  // Touched only on the strand.
  tcp::resolver resolver;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer readBuffer;
  std::string writing;            // the message being written
  asio::steady_timer limitTimer;  // closes the connection when a dial or a write takes too long
  Target target;
};

WsSession::WsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsSession::~WsSession() = default;

std::shared_ptr<WsSession> WsSession::Create(asio::io_context& loop, std::string url) {
  return std::shared_ptr<WsSession>(new WsSession(std::make_unique<Impl>(loop, std::move(url))));
}

const std::string& WsSession::url() const { return impl_->url; }

bool WsSession::closed() const { return impl_->isClose.load(); }

void WsSession::AsyncDial(Done done) {
  asio::post(impl_->strand, [self = shared_from_this(), done = std::move(done)]() mutable {
    Impl& d = *self->impl_;
    if (d.isClose.load()) return done(base::Fail(kClosedText));
    auto target = parseTarget(d.url);
    if (!target) return done(target.error());
    d.target = std::move(*target);
    beast::get_lowest_layer(d.ws).expires_after(kHandshakeLimit);
    // The name lookup is not covered by the stream's limit.
    d.limitTimer.expires_after(kHandshakeLimit);
    d.limitTimer.async_wait([self](const ErrorCode& ec) {
      if (ec) return;
      self->impl_->resolver.cancel();
      ErrorCode ignored;
      beast::get_lowest_layer(self->impl_->ws).socket().close(ignored);
    });
    done = [self, done = std::move(done)](base::Error err) {
      self->impl_->limitTimer.cancel();
      done(std::move(err));
    };
    // An address needs no lookup (Asio's lookups run on a thread of their own).
    boost::system::error_code notAddress;
    const auto address = asio::ip::make_address(d.target.host, notAddress);
    if (!notAddress) {
      const tcp::endpoint endpoint(address, d.target.portNumber);
      Impl::connect(self,
                    tcp::resolver::results_type::create(endpoint, d.target.host, d.target.port),
                    std::move(done));
      return;
    }
    d.resolver.async_resolve(
        d.target.host, d.target.port,
        [self, done = std::move(done)](const ErrorCode& ec,
                                       const tcp::resolver::results_type& results) mutable {
          Impl& d = *self->impl_;
          if (ec) return done(base::Fail("dial " + d.target.hostHeader + ": " + ec.message()));
          if (d.isClose.load()) return done(base::Fail(kClosedText));
          Impl::connect(self, results, std::move(done));
        });
  });
}

void WsSession::AsyncRead(ReadDone done) {
  asio::post(impl_->strand, [self = shared_from_this(), done = std::move(done)]() mutable {
    Impl& d = *self->impl_;
    if (d.isClose.load()) return done(base::Fail(kClosedText));
    d.readBuffer.clear();
    d.ws.async_read(d.readBuffer, [self, done = std::move(done)](const ErrorCode& ec, size_t) {
      Impl& d = *self->impl_;
      if (ec) return done(base::Fail(ec.message()));
      done(beast::buffers_to_string(d.readBuffer.data()));
    });
  });
}

void WsSession::AsyncWrite(std::string text, Done done) {
  asio::post(impl_->strand,
             [self = shared_from_this(), text = std::move(text), done = std::move(done)]() mutable {
               Impl& d = *self->impl_;
               if (d.isClose.load()) return done(base::Fail(kClosedText));
               d.writing = std::move(text);
               // A write that the peer does not take within the limit closes the connection, which
               // fails it.
               d.limitTimer.expires_after(kWriteLimit);
               d.limitTimer.async_wait([self](const ErrorCode& ec) {
                 if (ec) return;
                 ErrorCode ignored;
                 beast::get_lowest_layer(self->impl_->ws).socket().close(ignored);
               });
               d.ws.async_write(asio::buffer(d.writing),
                                [self, done = std::move(done)](const ErrorCode& ec, size_t) {
                                  self->impl_->limitTimer.cancel();
                                  done(ec ? base::Fail(ec.message()) : base::Error());
                                });
             });
}

void WsSession::Close() {
  impl_->isClose.store(true);
  asio::post(impl_->strand, [self = shared_from_this()] {
    Impl& d = *self->impl_;
    d.resolver.cancel();
    d.limitTimer.cancel();
    auto& socket = beast::get_lowest_layer(d.ws).socket();
    if (!socket.is_open()) return;
    ErrorCode ec;
    socket.close(ec);
    if (ec) base::StdLogger().Error("关闭websocket错误 " + ec.message());
  });
}

}  // namespace runtime
