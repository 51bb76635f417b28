/*
 * Runs the WebSocket side of the simulator: each upgraded HTTP connection becomes a Session, and
 * the newest accepted one is the current session that Send, Ping and Close act on. Accept
 * registers a session and starts its handshake, after which it reads messages into the control log
 * until the connection ends. Outgoing texts wait in a queue per session and are written one at a
 * time. Hub and sessions share a State block guarded by one mutex. Shutdown drops the connections
 * and waits for them to finish.
 */
#include "ws_hub.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace platformsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Session;

}  // namespace

// Shared by the hub and its sessions, so it lasts until the last of them is gone. It refers to
// sessions only weakly: their own pending handlers keep them alive. The log is held by reference
// and has to outlive every session.
struct WsHub::State {
  HubOptions options;
  ControlLog& log;
  std::function<void(const std::string&)> print;

  mutable std::mutex mu;  // guards the members below
  std::condition_variable gone;
  std::weak_ptr<Session> current;
  // The raw pointer serves as the key by which finish removes its entry; the session is reached
  // only through the weak pointer.
  std::map<Session*, std::weak_ptr<Session>> live;  // connections not yet finished
  bool shuttingDown = false;

  State(HubOptions o, ControlLog& l, std::function<void(const std::string&)> p)
      : options(o), log(l), print(std::move(p)) {}
};

namespace {

// One driver connection. Every operation on the stream runs on the connection's strand; the
// session keeps itself alive through the handlers it has pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<WsHub::State> hub, tcp::socket socket)
      : hub_(std::move(hub)), ws_(std::move(socket)) {}

  void Start(beast::http::request<beast::http::string_body> request) {
    target_ = std::string(request.target());
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = hub_->options.handshakeTimeout;
    if (hub_->options.pingInterval.count() > 0) {
      // Beast sends its keep-alive ping after half the idle timeout, hence the doubling: an
      // interval of 10 s gives a timeout of 20 s and a ping after 10 s of silence. A peer that
      // stays silent for the whole timeout is disconnected.
      timeout.idle_timeout = 2 * hub_->options.pingInterval;
      timeout.keep_alive_pings = true;
    } else {
      timeout.idle_timeout = websocket::stream_base::none();
      timeout.keep_alive_pings = false;
    }
    ws_.set_option(timeout);
    // A longer incoming message makes the read fail, which ends the session through onRead.
    ws_.read_message_max(16 * 1024 * 1024);
    // Runs inside the stream's own operations, while the session is alive.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        hub_->print("pong " + std::string(payload));
      } else if (kind == websocket::frame_type::close) {
        hub_->print("close frame received " +
                    std::string(ws_.reason().reason.data(), ws_.reason().reason.size()));
      }
    });
    auto self = shared_from_this();
    request_ = std::move(request);
    ws_.async_accept(request_, [self](beast::error_code ec) { self->onAccept(ec); });
  }

  // Called from any thread.
  bool Enqueue(std::string text) {
    {
      // The count has its own mutex because callers on any thread must learn at once whether there
      // is room, while the queue itself is touched only on the strand. The message being written
      // still counts towards the limit.
      std::lock_guard lock(outboxMu_);
      if (queued_ >= hub_->options.outboxLimit) return false;
      ++queued_;
    }
    asio::dispatch(ws_.get_executor(),
                   [self = shared_from_this(), text = std::move(text)]() mutable {
                     self->outbox_.push_back(std::move(text));
                     // A size of 1 means that no write was under way, so this message starts one.
                     // Otherwise onWrite gets to it in turn; Beast allows only one pending write
                     // on a stream.
                     if (self->outbox_.size() == 1) self->writeNext();
                   });
    return true;
  }
  void Ping(std::string payload) {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), payload = std::move(payload)] {
      // A control frame carries at most 125 bytes of payload, so longer text is cut.
      websocket::ping_data data(payload.substr(0, websocket::ping_data::static_capacity));
      self->ws_.async_ping(data, [self](beast::error_code ec) {
        if (ec) self->hub_->print("ping failed " + ec.message());
      });
    });
  }
  // With frame set, performs the closing handshake; otherwise, or if the stream is no longer open,
  // cuts the TCP connection. Neither path calls finish: the pending read then fails, and onRead
  // does it.
  void Close(bool frame) {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), frame] {
      if (frame && self->ws_.is_open()) {
        // Completes once the driver has answered with its own close frame.
        self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code ec) {
          if (ec) {
            self->hub_->print("ws close failed " + ec.message());
            return self->drop();
          }
          self->hub_->print("ws close answered");
        });
      } else {
        self->drop();
      }
    });
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) {
      hub_->print("ws handshake failed " + ec.message());
      // No read has been started yet, so onRead will never run for this session and it must be
      // taken off the books here.
      return finish();
    }
    hub_->log.Connected(target_);
    hub_->print("ws connected " + target_);
    if (hub_->options.autoStart) {
      Enqueue(BuildRequest(hub_->log.NextRequestId(), "start", std::nullopt));
    }
    read();
  }

  // Started again after every message, because Beast handles incoming pings, pongs and close
  // frames only while a read is active.
  void read() {
    ws_.async_read(buffer_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }
  void onRead(beast::error_code ec) {
    if (ec) {
      hub_->print("ws closed " + ec.message());
      drop();
      return finish();
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    // async_read appends to the buffer, so without this the next message would arrive joined to
    // this one.
    buffer_.consume(buffer_.size());
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The log receives the message unchanged, while the printed line has lost its trailing line
    // breaks.
    hub_->log.Reply(std::move(text));
    hub_->print("reply " + line);
    read();
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(
        asio::buffer(outbox_.front()),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
  }
  void onWrite(beast::error_code ec) {
    hub_->print((ec ? "ws send failed " + ec.message() + " " : "ws sent ") + outbox_.front());
    outbox_.pop_front();
    {
      std::lock_guard lock(outboxMu_);
      --queued_;
    }
    if (ec) {
      // After a failed write the remaining messages are discarded, not retried.
      outbox_.clear();
      std::lock_guard lock(outboxMu_);
      queued_ = 0;
      return;
    }
    if (!outbox_.empty()) writeNext();
  }

  // May run twice for one connection, from Close and again from onRead, so errors from an already
  // closed socket are ignored.
  void drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // The connection is over: it stops being current and stops counting as live.
  void finish() {
    std::lock_guard lock(hub_->mu);
    // A newer connection may have become current in the meantime and must not be cleared. An older
    // one that is still live is not promoted in its place.
    if (hub_->current.lock().get() == this) hub_->current.reset();
    hub_->live.erase(this);
    hub_->gone.notify_all();
  }

  std::shared_ptr<WsHub::State> hub_;
  websocket::stream<tcp::socket> ws_;
  beast::http::request<beast::http::string_body> request_;
  std::string target_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;  // on the strand; the front is being written
  std::mutex outboxMu_;             // guards queued_
  size_t queued_ = 0;               // messages accepted and not yet written
};

}  // namespace

WsHub::WsHub(HubOptions options, ControlLog& log, std::function<void(const std::string&)> print)
    : state_(std::make_shared<State>(options, log, std::move(print))) {}

WsHub::~WsHub() { Shutdown(std::chrono::milliseconds(1000)); }

void WsHub::Accept(net::http::Upgraded&& upgraded) {
  // The connection moves onto a strand of its own so that its handlers never run at once.
  tcp::socket socket(asio::make_strand(upgraded.socket.get_executor()));
  beast::error_code ec;
  const auto protocol = upgraded.socket.local_endpoint(ec).protocol();
  // release hands the native socket over, so just one object owns and closes it. Assigning it
  // needs the protocol, IPv4 or IPv6, which is read from the local endpoint beforehand.
  if (!ec) socket.assign(protocol, upgraded.socket.release(ec), ec);
  if (ec) {
    state_->print("ws accept failed " + ec.message());
    return;
  }
  auto session = std::make_shared<Session>(state_, std::move(socket));
  {
    std::lock_guard lock(state_->mu);
    if (state_->shuttingDown) return;
    // Replaced connections count too until they finish, since a new one takes over as current
    // without closing the old.
    if (state_->live.size() >= state_->options.connectionLimit) {
      state_->print("ws refused: too many connections");
      return;  // the socket closes as it goes out of scope
    }
    state_->current = session;
    state_->live.emplace(session.get(), session);
  }
  session->Start(std::move(upgraded.request));
}

// Success means that the text was queued, not that it was delivered. The hub's mutex is held only
// to copy the pointer, which then keeps the session alive during the call.
base::Error WsHub::Send(std::string text) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(state_->mu);
    s = state_->current.lock();
  }
  if (!s) return base::Fail("no driver connected");
  if (!s->Enqueue(std::move(text))) return base::Fail("outbox full");
  return {};
}

base::Error WsHub::Ping(std::string payload) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(state_->mu);
    s = state_->current.lock();
  }
  if (!s) return base::Fail("no driver connected");
  s->Ping(std::move(payload));
  return {};
}

base::Error WsHub::Close(bool frame) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(state_->mu);
    s = state_->current.lock();
  }
  if (!s) return base::Fail("no driver connected");
  s->Close(frame);
  return {};
}

// Already true during the handshake, because Accept sets the current session before starting it.
bool WsHub::Connected() const {
  std::lock_guard lock(state_->mu);
  return !state_->current.expired();
}

void WsHub::Shutdown(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // Stays set, so Accept turns away later connections.
  state_->shuttingDown = true;
  std::vector<std::shared_ptr<Session>> sessions;
  for (auto& [raw, weak] : state_->live) {
    if (auto s = weak.lock()) sessions.push_back(std::move(s));
  }
  lock.unlock();
  for (auto& s : sessions) s->Close(false);
  // These strong references would keep the sessions from expiring during the wait below.
  sessions.clear();
  lock.lock();
  // The mutex is released while waiting, which lets finish remove entries and wake this thread.
  // Another thread has to be running the handlers, or a live connection makes this last the full
  // limit.
  state_->gone.wait_for(lock, limit, [&] {
    for (auto& [raw, weak] : state_->live) {
      if (!weak.expired()) return false;
    }
    return true;
  });
}

}  // namespace platformsim
