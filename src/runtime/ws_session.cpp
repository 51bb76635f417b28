/*
 * Runs a WebSocket client on a caller's event loop without blocking, reporting each dial, read and
 * write through a callback. The operations post themselves to one strand, which serialises access
 * to the stream, the buffers and the timer. A plain dial runs through address parsing, name
 * lookup, connect and WebSocket upgrade, with a single timer over the whole. Handlers hold a
 * shared pointer to the session, so it outlives its pending operations. Finish a dial before
 * reading or writing, and keep at most one read and one write pending, because each kind has one
 * buffer and dials and writes share the timer.
 */
#include "runtime/ws_session.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "base/log.h"
#include "net/tls.h"
#include "net/url.h"

namespace runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr char kClosedText[] = "连接已主动关闭！";

// The parts of a "ws://host:port/path?query" or "wss://..." address.
struct Target {
  bool secure = false;  // wss
  std::string host;     // without brackets
  std::string port;
  uint16_t portNumber = 80;
  std::string hostHeader;
  std::string resource;  // path and query, as written
};

base::Result<Target> parseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Fail("malformed ws url: " + parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme() != "ws" && u.scheme() != "wss") {
    return base::Fail("bad scheme: " + std::string(u.scheme()));
  }
  Target t;
  t.secure = u.scheme() == "wss";
  const uint16_t defaultPort = t.secure ? 443 : 80;
  t.host = u.host_address();
  if (t.host.empty()) return base::Fail("malformed ws url: no host");
  t.port = u.has_port() ? std::string(u.port()) : std::to_string(defaultPort);
  t.portNumber = u.has_port() ? u.port_number() : defaultPort;
  t.hostHeader = net::url::Authority(t.host, t.portNumber);
  t.resource = std::string(u.encoded_target());
  if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
  return t;
}

}  // namespace

using PlainWs = websocket::stream<beast::tcp_stream>;
// Asio's SSL stream rather than Beast's wrapper: with Boost 1.81 clang finds the wrapper's
// websocket teardown ambiguous.
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// The I/O objects are built on the strand, so their completion handlers run there too and the
// state needs no lock. Only isClose is shared across threads, hence the atomic.
struct WsSession::Impl {
  Impl(asio::io_context& loop, std::string u, std::shared_ptr<const net::tls::Settings> t)
      : url(std::move(u)),
        tlsSettings(std::move(t)),
        strand(asio::make_strand(loop)),
        resolver(strand),
        ws(std::in_place_type<PlainWs>, strand),
        limitTimer(strand) {}

  // Runs `f` on the stream, whichever kind it is.
  template <class F>
  decltype(auto) withWs(F&& f) {
    // std::visit needs the same return type for both stream kinds, so `f` must not return
    // something that depends on the stream.
    return std::visit(std::forward<F>(f), ws);
  }
  // Fetch the socket anew for each use: replacing the stream in the variant invalidates earlier
  // references.
  tcp::socket& socket() {
    return withWs([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s).socket(); });
  }

  // For wss: a TLS stream with a context made from the settings (the verification of the chain
  // and of the server name, the client certificate), and the name sent as SNI.
  base::Error makeTlsStream() {
    // Works on a copy because the settings are shared and const. TLS is switched on in the copy
    // even if the settings are absent or disabled, since the wss scheme asks for it.
    net::tls::Settings settings = tlsSettings ? *tlsSettings : net::tls::Settings{};
    settings.enabled = true;
    // Without a configured name, the host of the address is the one that gets verified.
    if (settings.serverName.empty()) settings.serverName = target.host;
    auto context = net::tls::ClientContext::Make(settings, "platform");
    if (!context) return context.error();
    tlsContext = std::move(*context);
    // Both context objects free the same SSL_CTX when destroyed; the extra reference keeps the
    // second release from hitting freed memory.
    SSL_CTX_up_ref(tlsContext->native());  // the asio context takes this reference over
    sslContext.emplace(tlsContext->native());
    auto& s = ws.emplace<TlsWs>(strand, *sslContext);
    unsigned char address[16];
    const bool isAddress = inet_pton(AF_INET, settings.serverName.c_str(), address) == 1 ||
                           inet_pton(AF_INET6, settings.serverName.c_str(), address) == 1;
    if (!isAddress) net::tls::SetServerName(s.next_layer().native_handle(), settings.serverName);
    return {};
  }

  // The WebSocket handshake and the settings of an open connection; runs on the strand.
  template <class Stream>
  static void upgrade(const std::shared_ptr<WsSession>& self, Stream& s, Done done) {
    // `s` lives inside the variant of this session: `self` keeps it alive until the handler runs,
    // and the variant must not be given another stream before then.
    Impl& d = *self->impl_;
    s.async_handshake(d.target.hostHeader, d.target.resource,
                      [self, &s, done = std::move(done)](const ErrorCode& ec) {
                        Impl& impl = *self->impl_;
                        if (ec) return done(base::Fail("websocket handshake: " + ec.message()));
                        // The handshake may already have succeeded, with this handler queued, when
                        // Close() ran; the connection must then not be reported as open.
                        if (impl.isClose.load()) {
                          ErrorCode ignored;
                          impl.socket().close(ignored);
                          return done(base::Fail(kClosedText));
                        }
                        // From here on the stream's own timeouts apply: the close handshake is
                        // limited, reads wait without limit.
                        beast::get_lowest_layer(s).expires_never();
                        s.set_option(websocket::stream_base::timeout{
                            kHandshakeLimit, websocket::stream_base::none(), false});
                        // A message larger than this fails the read instead of growing the buffer
                        // further.
                        s.read_message_max(kReadMessageLimit);
                        s.text(true);
                        done({});
                      });
  }

  static void handshake(const std::shared_ptr<WsSession>& self, PlainWs& s, Done done) {
    upgrade(self, s, std::move(done));
  }
  static void handshake(const std::shared_ptr<WsSession>& self, TlsWs& s, Done done) {
    // Two handshakes follow each other: TLS on the inner layer first, then the WebSocket one
    // through the encrypted stream. The lambda is mutable so that `done` can be moved on to the
    // second.
    s.next_layer().async_handshake(asio::ssl::stream_base::client,
                                   [self, &s, done = std::move(done)](const ErrorCode& ec) mutable {
                                     Impl& d = *self->impl_;
                                     if (ec) {
                                       return done(base::Fail(d.tlsContext->HandshakeFailure(
                                           "TLS handshake failed: " + ec.message())));
                                     }
                                     upgrade(self, s, std::move(done));
                                   });
  }

  // Connects to the first endpoint that answers and handshakes; runs on the strand.
  static void connect(const std::shared_ptr<WsSession>& self,
                      const tcp::resolver::results_type& results, Done done) {
    Impl& d = *self->impl_;
    // The visit picks the stream type once; the overloads of handshake then select the steps that
    // fit it.
    d.withWs([&](auto& s) {
      beast::get_lowest_layer(s).async_connect(results, [self, &s, done = std::move(done)](
                                                            const ErrorCode& ec,
                                                            const tcp::endpoint&) mutable {
        if (ec) {
          return done(base::Fail("dial " + self->impl_->target.hostHeader + ": " + ec.message()));
        }
        handshake(self, s, std::move(done));
      });
    });
  }

  const std::string url;
  const std::shared_ptr<const net::tls::Settings> tlsSettings;
  std::atomic<bool> isClose{false};
  Strand strand;
  // Touched only on the strand.
  tcp::resolver resolver;
  std::shared_ptr<net::tls::ClientContext> tlsContext;  // wss: names a failed handshake's cause
  // Declared before `ws` because members are destroyed in reverse order, so the stream goes first.
  std::optional<asio::ssl::context> sslContext;         // wss: outlives the stream below
  std::variant<PlainWs, TlsWs> ws;
  beast::flat_buffer readBuffer;
  // async_write only refers to the bytes, so this must stay unchanged until the write has
  // completed.
  std::string writing;            // the message being written
  asio::steady_timer limitTimer;  // closes the connection when a dial or a write takes too long
  Target target;
};

WsSession::WsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as its unique_ptr requires.
WsSession::~WsSession() = default;

std::shared_ptr<WsSession> WsSession::Create(asio::io_context& loop, std::string url,
                                             std::shared_ptr<const net::tls::Settings> tls) {
  return std::shared_ptr<WsSession>(
      new WsSession(std::make_unique<Impl>(loop, std::move(url), std::move(tls))));
}

const std::string& WsSession::url() const { return impl_->url; }

bool WsSession::closed() const { return impl_->isClose.load(); }

// Posting lets any thread call this; `done` runs on the strand, also for early failures, so it
// must not block the loop.
void WsSession::AsyncDial(Done done) {
  asio::post(impl_->strand, [self = shared_from_this(), done = std::move(done)]() mutable {
    Impl& d = *self->impl_;
    if (d.isClose.load()) return done(base::Fail(kClosedText));
    auto target = parseTarget(d.url);
    if (!target) return done(target.error());
    d.target = std::move(*target);
    if (d.tlsSettings && d.tlsSettings->enabled && !d.target.secure) {
      return done(base::Fail("TLS is required: refusing " + d.url.substr(0, d.url.find('?'))));
    }
    if (d.target.secure) {
      if (auto err = d.makeTlsStream(); !err) return done(err);
    }
    d.withWs([](auto& s) { beast::get_lowest_layer(s).expires_after(kHandshakeLimit); });
    // The name lookup is not covered by the stream's limit.
    d.limitTimer.expires_after(kHandshakeLimit);
    // An error here means the timer was cancelled or set anew. On expiry, whichever step is
    // running is cut off: the lookup by the cancel, the connect or handshake by the close, and
    // that step's handler then reports the failure.
    d.limitTimer.async_wait([self](const ErrorCode& ec) {
      if (ec) return;
      self->impl_->resolver.cancel();
      ErrorCode ignored;
      self->impl_->socket().close(ignored);
    });
    // From here on each outcome passes through this wrapper, which stops the timer so that it
    // cannot close a connection that has just opened. The capture takes the old callback before
    // the assignment replaces it.
    done = [self, done = std::move(done)](base::Error err) {
      self->impl_->limitTimer.cancel();
      done(std::move(err));
    };
    // An address needs no lookup (Asio's lookups run on a thread of their own).
    boost::system::error_code notAddress;
    const auto address = asio::ip::make_address(d.target.host, notAddress);
    if (!notAddress) {
      const tcp::endpoint endpoint(address, d.target.portNumber);
      // Wraps the endpoint in a result list of one entry, so literal addresses and looked-up names
      // share the same connect path.
      Impl::connect(self,
                    tcp::resolver::results_type::create(endpoint, d.target.host, d.target.port),
                    std::move(done));
      return;
    }
    d.resolver.async_resolve(
        d.target.host, d.target.port,
        [self, done = std::move(done)](const ErrorCode& ec,
                                       const tcp::resolver::results_type& results) mutable {
          Impl& impl = *self->impl_;
          if (ec) return done(base::Fail("dial " + impl.target.hostHeader + ": " + ec.message()));
          // A lookup that finished just before Close() can no longer be cancelled, so the flag is
          // tested again before a socket is opened.
          if (impl.isClose.load()) return done(base::Fail(kClosedText));
          Impl::connect(self, results, std::move(done));
        });
  });
}

// Has no time limit: a read ends with a message, an error or a close.
void WsSession::AsyncRead(ReadDone done) {
  asio::post(impl_->strand, [self = shared_from_this(), done = std::move(done)]() mutable {
    Impl& d = *self->impl_;
    if (d.isClose.load()) return done(base::Fail(kClosedText));
    d.readBuffer.clear();
    d.withWs([&](auto& s) {
      s.async_read(d.readBuffer, [self, done = std::move(done)](const ErrorCode& ec, size_t) {
        if (ec) return done(base::Fail(ec.message()));
        // The text is copied out of the buffer before `done` runs, so the callback may start the
        // next read straight away.
        done(beast::buffers_to_string(self->impl_->readBuffer.data()));
      });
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
               // Setting the expiry cancels an earlier wait, whose handler then sees an error and
               // leaves the socket alone.
               d.limitTimer.async_wait([self](const ErrorCode& ec) {
                 if (ec) return;
                 ErrorCode ignored;
                 self->impl_->socket().close(ignored);
               });
               d.withWs([&](auto& s) {
                 s.async_write(asio::buffer(d.writing),
                               [self, done = std::move(done)](const ErrorCode& ec, size_t) {
                                 // Stops the limit before reporting, so `done` may start the next
                                 // write, which sets the timer again.
                                 self->impl_->limitTimer.cancel();
                                 done(ec ? base::Fail(ec.message()) : base::Error());
                               });
               });
             });
}

void WsSession::Close() {
  // Set before posting, so operations that reach the strand from now on are refused even if the
  // close itself is still queued.
  impl_->isClose.store(true);
  asio::post(impl_->strand, [self = shared_from_this()] {
    Impl& d = *self->impl_;
    d.resolver.cancel();
    // The waiting timer handler holds a reference to the session; cancelling releases it now
    // instead of when the limit runs out.
    d.limitTimer.cancel();
    auto& socket = d.socket();
    // Covers a repeated Close() and one made before any connection was opened.
    if (!socket.is_open()) return;
    ErrorCode ec;
    socket.close(ec);
    if (ec) base::StdLogger().Error("关闭websocket错误 " + ec.message());
  });
}

}  // namespace runtime
