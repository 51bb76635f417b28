/*
 * Gives blocking callers a WebSocket client by running the socket work on one I/O thread owned by
 * the connection. A caller posts an operation through call() and waits on a future until a handler
 * delivers the result or a time limit closes the socket. A dial goes from name lookup to connect
 * to handshake, and only a finished handshake replaces the current stream. Read and Write dial
 * again after a failure and repeat the operation once, while ReadMessage and WriteMessage report
 * the failure directly. Close() sets its flag before closing the socket, because a dial under way
 * checks that flag at its end.
 */
#include "runtime/ws_conn.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/url.h"

namespace runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<beast::tcp_stream>;
using ErrorCode = boost::system::error_code;

namespace {

constexpr char kClosedText[] = "连接已主动关闭！";
// How long a cancelled operation may take to report back after its socket was closed.
constexpr std::chrono::seconds kCancelLimit{5};

// The parts of a "ws://host:port/path?query" address.
struct Target {
  std::string host;  // without brackets
  std::string port;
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
  int64_t port = 0;
  // The URI parser lets only digits through as a port, so they are not checked again: "8080" runs
  // through 8, 80, 808 and 8080.
  for (char c : t.port) port = port * 10 + (c - '0');
  t.hostHeader = base::url::Authority(t.host, port);
  t.resource = std::string(u.encoded_target());
  if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
  return t;
}

}  // namespace

// Returns the first JSON value and ignores what follows it, because write_some stops at the end of
// a value: {"a":1}{"b":2} gives {"a":1}. Text with nothing but whitespace fails as "EOF", and a
// value cut short fails as invalid JSON.
base::Result<json::Value> ParseFirstValue(std::string_view text) {
  boost::json::stream_parser p;
  ErrorCode ec;
  p.write_some(text.data(), text.size(), ec);
  // A lone number or an empty text is only complete at the end of the input.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::Fail("EOF");
    return base::Fail("invalid JSON: " + ec.message());
  }
  return p.release();
}

// The connection's state. Everything but `url`, `isClose` and the thread's plumbing is touched
// only on the I/O thread.
struct Conn::Impl {
  // One dial in progress, kept reachable so a timeout or Close() can cancel it.
  struct Dialing {
    explicit Dialing(asio::io_context& ioc) : resolver(ioc), ws(std::make_shared<Stream>(ioc)) {}
    tcp::resolver resolver;
    std::shared_ptr<Stream> ws;
  };

  explicit Impl(std::string u) : url(std::move(u)) {
    // Started in the body because ws and dialing are declared after thread and must exist before a
    // handler can touch them.
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    asio::post(ioc, [this] { closeAll(); });
    work.reset();
    ioc.stop();
    // Handlers use the members through a bare pointer, so the thread has to end before any member
    // is destroyed.
    thread.join();
  }

  // Runs `start` on the I/O thread and waits for the value it delivers, at most `limit`; past the
  // limit the socket is closed so the operation completes, and `onTimeout` is returned.
  template <class V, class F>
  V call(std::optional<std::chrono::milliseconds> limit, F start, V onTimeout) {
    // The handlers share ownership of the promise, so a result that arrives after the caller gave
    // up still has a place to go. Never call this on the I/O thread: it would wait for work that
    // only it can run.
    auto p = std::make_shared<std::promise<V>>();
    auto f = p->get_future();
    asio::post(ioc, [p, start = std::move(start)]() mutable { start(std::move(p)); });
    if (!limit || f.wait_for(*limit) == std::future_status::ready) return f.get();
    // This closes the current stream whichever operation timed out, so a write past its limit also
    // fails a read pending on another thread.
    asio::post(ioc, [this] { closeAll(); });
    if (f.wait_for(kCancelLimit) == std::future_status::ready) (void)f.get();
    return onTimeout;
  }

  // I/O thread: closes the current socket and cancels a dial in progress.
  ErrorCode closeAll() {
    ErrorCode ec;
    if (ws && beast::get_lowest_layer(*ws).socket().is_open()) {
      beast::get_lowest_layer(*ws).socket().close(ec);
    }
    // Only the handlers of a dial own it, so the lock succeeds while the dial is under way and
    // yields nothing once the last handler is gone.
    if (auto d = dialing.lock()) {
      d->resolver.cancel();
      ErrorCode ignored;
      beast::get_lowest_layer(*d->ws).socket().close(ignored);
    }
    return ec;
  }

  // I/O thread: dials `url` and, on success, makes the new stream the current one (closing the
  // old one).
  void startDial(std::shared_ptr<std::promise<base::Error>> p) {
    auto target = parseTarget(url);
    if (!target) return p->set_value(target.error());
    auto d = std::make_shared<Dialing>(ioc);
    dialing = d;
    auto t = std::make_shared<Target>(std::move(*target));
    d->resolver.async_resolve(
        t->host, t->port,
        [this, d, t, p](const ErrorCode& ec, const tcp::resolver::results_type& results) {
          if (ec) return p->set_value(base::Fail("dial " + t->hostHeader + ": " + ec.message()));
          // Set once, this deadline covers both the connect and the handshake, but not the name
          // lookup, which only the limit in dial() bounds.
          beast::get_lowest_layer(*d->ws).expires_after(kHandshakeLimit);
          beast::get_lowest_layer(*d->ws).async_connect(
              results, [this, d, t, p](const ErrorCode& ec, const tcp::endpoint&) {
                if (ec)
                  return p->set_value(base::Fail("dial " + t->hostHeader + ": " + ec.message()));
                d->ws->async_handshake(
                    t->hostHeader, t->resource, [this, d, p](const ErrorCode& ec) {
                      if (ec)
                        return p->set_value(base::Fail("websocket handshake: " + ec.message()));
                      // Close() may have run between two steps, when there was no lookup to cancel
                      // and no open socket to close. Without this check such a dial would bring a
                      // closed connection back to life.
                      if (isClose.load()) {
                        ErrorCode ignored;
                        beast::get_lowest_layer(*d->ws).socket().close(ignored);
                        return p->set_value(base::Fail(kClosedText));
                      }
                      // From here on the stream's own timeouts apply: the close handshake is
                      // limited, reads wait without limit (the platform may be silent for long).
                      beast::get_lowest_layer(*d->ws).expires_never();
                      // With no idle limit and pings off, a silent peer is not noticed here; a
                      // pending read ends on a message, a socket error or a close.
                      d->ws->set_option(websocket::stream_base::timeout{
                          kHandshakeLimit, websocket::stream_base::none(), false});
                      d->ws->read_message_max(kReadMessageLimit);
                      d->ws->text(true);
                      // The old stream stays current until this point, so a failed reconnection
                      // leaves it in place and the next failing Read or Write can dial again.
                      if (ws) {
                        ErrorCode ignored;
                        beast::get_lowest_layer(*ws).socket().close(ignored);
                      }
                      ws = d->ws;
                      p->set_value({});
                    });
              });
        });
  }

  base::Error dial() {
    // The extra second lets the stream's own deadline report first when the name lookup takes less
    // than a second, since that deadline starts after the lookup.
    return call<base::Error>(
        kHandshakeLimit + std::chrono::seconds(1),
        [this](std::shared_ptr<std::promise<base::Error>> p) { startDial(std::move(p)); },
        base::Fail("dial " + url + ": i/o timeout"));
  }

  // Waits without limit, so the timeout result below is never returned; closing the socket is what
  // releases a blocked reader. Beast allows one read and one write at a time on a stream, but not
  // two of the same kind.
  base::Result<std::string> read() {
    using R = base::Result<std::string>;
    return call<R>(
        std::nullopt,
        [this](std::shared_ptr<std::promise<R>> p) {
          if (!ws) return p->set_value(base::Fail("websocket: no connection"));
          auto stream = ws;  // keeps the stream alive while the read is pending
          auto buf = std::make_shared<beast::flat_buffer>();
          stream->async_read(*buf, [p, buf, stream](const ErrorCode& ec, size_t) {
            if (ec) return p->set_value(base::Fail(ec.message()));
            p->set_value(beast::buffers_to_string(buf->data()));
          });
        },
        R(base::Fail("read: i/o timeout")));
  }

  base::Error write(std::string_view text) {
    // Copied because the caller may return after a timeout while the operation still refers to the
    // bytes; the handler holds the copy until it completes.
    auto data = std::make_shared<std::string>(text);
    return call<base::Error>(
        kWriteLimit,
        [this, data](std::shared_ptr<std::promise<base::Error>> p) {
          if (!ws) return p->set_value(base::Fail("websocket: no connection"));
          auto stream = ws;
          stream->async_write(asio::buffer(*data), [p, data, stream](const ErrorCode& ec, size_t) {
            p->set_value(ec ? base::Fail(ec.message()) : base::Error());
          });
        },
        base::Fail("write: i/o timeout"));
  }

  const std::string url;
  std::atomic<bool> isClose{false};
  asio::io_context ioc{1};
  // Keeps run() from returning whenever no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::shared_ptr<Stream> ws;
  std::weak_ptr<Dialing> dialing;
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

// Hands out a Conn only after a complete handshake. Exceptions, such as a thread that cannot be
// started, become an ordinary error.
base::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& url) {
  try {
    auto impl = std::make_unique<Impl>(url);
    if (auto err = impl->dial()) return err;
    return std::unique_ptr<Conn>(new Conn(std::move(impl)));
  } catch (const std::exception& e) {
    return base::Fail(std::string("dial: ") + e.what());
  }
}

base::Result<std::unique_ptr<Conn>> DialWS(const std::string& url) { return Conn::Dial(url); }

const std::string& Conn::url() const { return impl_->url; }

bool Conn::closed() const { return impl_->isClose.load(); }

// Pending operations complete with an error once the socket is closed, which wakes the threads
// blocked in them. Later calls are refused by the flag.
void Conn::Close() {
  impl_->isClose.store(true);
  auto err = impl_->call<base::Error>(
      kCancelLimit,
      [impl = impl_.get()](std::shared_ptr<std::promise<base::Error>> p) {
        const ErrorCode ec = impl->closeAll();
        p->set_value(ec ? base::Fail(ec.message()) : base::Error());
      },
      base::Fail("close: i/o timeout"));
  if (err) base::StdLogger().Error("关闭websocket错误 " + err.text());
}

base::Result<std::string> Conn::ReadMessage() {
  if (closed()) return base::Fail(kClosedText);
  return impl_->read();
}

base::Error Conn::WriteMessage(std::string_view text) {
  if (closed()) return base::Fail(kClosedText);
  return impl_->write(text);
}

// Does not test the closed flag itself: after Close() the dial still runs, but startDial refuses
// to install the new stream.
base::Error Conn::reConnect() { return impl_->dial(); }

base::Result<std::string> Conn::Read() {
  if (closed()) return base::Fail(kClosedText);
  auto first = impl_->read();
  // A Result is true on success and an Error is true on failure, so this returns either the
  // message or, if the reconnection failed too, the error of the first read.
  if (first || reConnect()) return first;
  return impl_->read();
}

base::Result<json::Value> Conn::ReadJson() {
  auto text = Read();
  if (!text) return text.error();
  return ParseFirstValue(*text);
}

base::Error Conn::Write(std::string_view text) {
  if (closed()) return base::Fail(kClosedText);
  auto first = impl_->write(text);
  // Reached with a failed write, this reconnects; the whole text is then sent from its start on
  // the new stream.
  if (!first || reConnect()) return first;
  return impl_->write(text);
}

base::Error Conn::WriteJson(const json::Any& value) {
  std::string text;
  // An encoding error returns before anything is sent and does not cause a reconnection.
  if (auto err = value.encode(text)) return err;
  text.push_back('\n');
  return Write(text);
}

}  // namespace runtime
