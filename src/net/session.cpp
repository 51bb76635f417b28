// One connection of the HTTP server: read a request under the limits, route it, write the answer
// that its Reply delivers (possibly later, from another thread), and repeat while kept alive.
#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <optional>

#include "net/allow_list.h"
#include "net/router_impl.h"
#include "net/server_internal.h"
#include "net/upgrade.h"

namespace net::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = asio::steady_timer::clock_type;

// How long a closing connection keeps reading (and discarding) so that the client receives the
// last answer before the socket is closed under it.
constexpr auto kLinger = std::chrono::seconds(2);

bool IContainsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// Beast's category of HTTP parse errors (malformed requests).
const boost::system::error_category& HttpCategory() {
  return error_code(bhttp::error::end_of_stream).category();
}

// The smallest of the limits a request passes through: the deadline timer never waits longer than
// this, so that a later, shorter limit is never behind an earlier, longer wait.
std::chrono::milliseconds TimerStep(const ServerOptions& o) {
  const auto step =
      std::min({o.headerTimeout, o.bodyTimeout, o.idleTimeout, o.writeTimeout, o.handlerTimeout});
  return std::max(step, std::chrono::milliseconds(1));
}

// Every limit of a connection is one deadline with what its expiry does, watched by one timer.
// Moving the deadline on is a store: the timer wakes at most once per `TimerStep` and waits again
// for what is left, so a request costs no timer operation of its own.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : executor_(socket.get_executor()),
        socket_(std::move(socket)),
        shared_(std::move(shared)),
        options_(shared_->options),
        step_(TimerStep(options_)),
        timer_(executor_) {
    ++shared_->connections;
    error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
      source_ = peer.address().to_string();
      remote_ = peer.address().is_v6() ? "[" + source_ + "]" : source_;
      remote_ += ":" + std::to_string(peer.port());
    }
    allowed_ = !options_.allowFrom || options_.allowFrom->Allows(source_);
  }
  ~Session() { --shared_->connections; }

  void Start() { ReadRequest(true); }

 private:
  // What an expired deadline does: close the connection, which fails the pending read or write,
  // or answer 503 for a handler that has not answered.
  enum class OnExpiry { kClose, kAnswer503 };

  void SetDeadline(std::chrono::milliseconds limit, OnExpiry action) {
    const auto now = Clock::now();
    deadline_ = now + limit;
    onExpiry_ = action;
    if (!armed_ || deadline_ < timer_.expiry()) Arm(std::min(deadline_, now + step_));
  }

  void Arm(Clock::time_point at) {
    armed_ = true;
    timer_.expires_at(at);  // cancels a pending wait, whose handler then returns
    // The pending wait keeps the session alive, also while an answer is outstanding.
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->OnTimer();
    });
  }

  void OnTimer() {
    armed_ = false;
    if (ended_) return;
    const auto now = Clock::now();
    if (now < deadline_) return Arm(std::min(deadline_, now + step_));
    if (onExpiry_ == OnExpiry::kAnswer503) {
      return OnAnswer(seq_, ServerResponse::Text(503, "503 service unavailable"));
    }
    error_code ignored;
    socket_.close(ignored);  // the pending operation fails and ends the session
  }

  // The connection is done: the timer's wait ends, and with it the session once the last
  // handler returns (the socket closes with it).
  void End() {
    ended_ = true;
    timer_.cancel();
  }

  void ReadRequest(bool first) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.headerLimit));
    parser_->body_limit(options_.bodyLimit);
    if (first || buffer_.size() > 0) return ReadHeader();
    // A kept-alive connection may wait idle up to idleTimeout for its next request; the head
    // then has headerTimeout from its first byte.
    SetDeadline(options_.idleTimeout, OnExpiry::kClose);
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->End();  // closed, reset or idle too long
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    SetDeadline(options_.headerTimeout, OnExpiry::kClose);
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec == bhttp::error::end_of_stream) return Shutdown();
    if (ec == bhttp::error::header_limit) {
      return Fail(ServerResponse::Text(431, "431 request header fields too large"));
    }
    if (ec == bhttp::error::body_limit) {
      return Fail(ServerResponse::Text(413, "413 request entity too large"));
    }
    if (ec) {
      if (ec.category() == HttpCategory()) {
        return Fail(ServerResponse::Text(400, "400 bad request"));
      }
      return End();  // time-out (the deadline closed the socket), reset or abort
    }

    auto& head = parser_->get();
    if (!allowed_) return Forbid(PathOf(head.target()));
    if (head.method() == bhttp::verb::get &&
        IContainsToken(head[bhttp::field::connection], "upgrade") &&
        head.count(bhttp::field::upgrade) > 0) {
      if (auto upgrade = shared_->router->impl().FindUpgrade(PathOf(head.target()))) {
        return HandOver(*upgrade);
      }
    }
    const auto length = parser_->content_length();
    if (length && *length > options_.bodyLimit) {
      return Fail(ServerResponse::Text(413, "413 request entity too large"));
    }
    if (!parser_->is_done() && IContainsToken(head[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadline(options_.writeTimeout, OnExpiry::kClose);
      return asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](error_code e, std::size_t) {
                                 if (e) return self->End();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    SetDeadline(options_.bodyTimeout, OnExpiry::kClose);
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(error_code ec) {
    if (ec == bhttp::error::body_limit) {
      return Fail(ServerResponse::Text(413, "413 request entity too large"));
    }
    if (ec) {
      if (ec.category() == HttpCategory() && ec != bhttp::error::end_of_stream &&
          ec != bhttp::error::partial_message) {
        return Fail(ServerResponse::Text(400, "400 bad request"));
      }
      return End();  // time-out, reset or a client that went away mid-body
    }
    Dispatch();
  }

  static std::string_view PathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
  }

  void HandOver(const UpgradeHandler& handler) {
    End();
    Upgraded upgraded{std::move(socket_), parser_->release(), std::move(buffer_)};
    try {
      handler(std::move(upgraded));
    } catch (...) {  // the socket, if not taken, closes with `upgraded`
    }
  }

  void Dispatch() {
    auto& message = parser_->get();
    ServerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : message) {
      request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.remote = remote_;
    request.keepAlive = message.keep_alive();
    keepAlive_ = request.keepAlive;
    parser_.reset();

    const auto seq = ++seq_;
    awaiting_ = true;
    SetDeadline(options_.handlerTimeout, OnExpiry::kAnswer503);

    std::weak_ptr<Session> weak = weak_from_this();
    Reply reply([weak, gate = shared_->gate, seq](ServerResponse response) {
      std::lock_guard lock(gate->mu);
      if (!gate->open) return;
      auto self = weak.lock();
      if (!self) return;
      // An answer given on the connection's own strand (a handler that answers at once, as the
      // push endpoint does once a push is queued) is written without a trip through the queue.
      asio::dispatch(self->executor_, [self, seq, response = std::move(response)]() mutable {
        self->OnAnswer(seq, std::move(response));
      });
    });
    // Nothing below may touch the session: the answer may already be on its way.
    shared_->router->Dispatch(request, reply);
  }

  void OnAnswer(std::uint64_t seq, ServerResponse response) {
    if (!awaiting_ || seq != seq_) return;  // a late answer after the 503
    awaiting_ = false;
    Write(std::move(response), keepAlive_);
  }

  // A source outside the allow list: answered without reading the body, then closed.
  void Forbid(std::string_view path) {
    if (options_.onForbidden) {
      const RouteGroup* group = shared_->router->impl().Covering(path);
      std::string prefix = group != nullptr ? group->Prefix() : "";
      if (prefix.empty()) prefix = "/";
      options_.onForbidden(source_, prefix);
    }
    Fail(ServerResponse::Json(403, R"({"code":403,"desc":"forbidden"})"));
  }

  // Answers a request that cannot be served and closes the connection afterwards.
  void Fail(ServerResponse response) {
    parser_.reset();
    Write(std::move(response), false);
  }

  void Write(ServerResponse in, bool keepAlive) {
    response_.emplace();
    auto& out = *response_;
    out.version(11);
    out.result(static_cast<unsigned>(in.status));
    for (auto& [name, value] : in.headers.All()) {
      const auto field = bhttp::string_to_field(name);
      if (field == bhttp::field::content_length || field == bhttp::field::transfer_encoding ||
          field == bhttp::field::connection) {
        continue;  // framing is the server's
      }
      out.insert(name, value);
    }
    const bool bodyless = in.status < 200 || in.status == 204 || in.status == 304;
    if (!bodyless) out.body() = std::move(in.body);
    out.keep_alive(keepAlive);
    out.prepare_payload();
    SetDeadline(options_.writeTimeout, OnExpiry::kClose);
    bhttp::async_write(socket_, out,
                       [self = shared_from_this(), keepAlive](error_code ec, std::size_t) {
                         self->response_.reset();
                         if (ec) return self->End();
                         if (!keepAlive) return self->Shutdown();
                         self->ReadRequest(false);
                       });
  }

  // Ends the sending side, then discards what the client still sends, for a bounded time.
  void Shutdown() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(kLinger, OnExpiry::kClose);
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->End();
                              self->Drain();
                            });
  }

  // The connection's strand (or the loop's executor when one thread runs the loop); kept apart
  // from the socket so that other threads only read it.
  const asio::any_io_executor executor_;
  tcp::socket socket_;
  std::shared_ptr<Shared> shared_;
  const ServerOptions& options_;
  const std::chrono::milliseconds step_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  OnExpiry onExpiry_ = OnExpiry::kClose;
  bool armed_ = false;  // a wait is pending
  bool ended_ = false;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::string remote_;
  std::string source_;  // the peer's address alone
  bool allowed_ = true;
  std::uint64_t seq_ = 0;
  bool awaiting_ = false;
  bool keepAlive_ = false;
  std::array<char, 4096> drain_;
};

}  // namespace

void StartSession(tcp::socket socket, std::shared_ptr<Shared> shared) {
  std::make_shared<Session>(std::move(socket), std::move(shared))->Start();
}

}  // namespace net::http::detail
