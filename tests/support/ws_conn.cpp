/*
 * Gives blocking calls over the asynchronous WsSession. Each operation is started from the
 * caller's thread, completes on the Impl's own I/O thread and comes back through a promise the
 * caller waits on. Read and Write add one redial and one repeat after a failure, while ReadMessage
 * and WriteMessage go straight to the current session. The session pointer is shared between
 * callers, a redial and Close(), so it is read and replaced under a mutex and used through a copy.
 */
#include "support/ws_conn.h"

#include <pthread.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "runtime/ws_session.h"

namespace testsupport {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

constexpr char kClosedText[] = "连接已主动关闭！";
// How long a blocking call waits beyond the session's own limit before it gives up.
constexpr std::chrono::seconds kGrace{1};

}  // namespace

// The blocking wrapper over WsSession. Its callers block, so it cannot share the process's loop:
// it runs a context of its own on a thread of its own, for as long as the Conn exists.
struct Conn::Impl {
  // The thread starts in the body, when ioc and work already exist. The work guard keeps run()
  // from returning while no operation is pending.
  explicit Impl(std::string u) : url(std::move(u)) {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "zavo-wsconn");
      ioc.run();
    });
  }

  // The join comes after the stop, since run() could otherwise go on and block the destructor; a
  // thread left joinable would end the process.
  ~Impl() {
    if (session) session->Close();
    work.reset();
    ioc.stop();
    thread.join();
  }

  // Starts an operation of the current session and waits for its outcome, at most `limit`.
  template <class V, class F>
  V call(std::optional<std::chrono::milliseconds> limit, F start, V onTimeout) {
    // Shared with the completion callback, so an operation that finishes after the caller gave up
    // still has a promise to set.
    auto p = std::make_shared<std::promise<V>>();
    auto f = p->get_future();
    start([p](V v) { p->set_value(std::move(v)); });
    if (!limit || f.wait_for(*limit) == std::future_status::ready) return f.get();
    return onTimeout;
  }

  // The new session replaces the old one only after its handshake succeeds, so a failed redial
  // leaves the current session in place.
  base::Error dial() {
    auto next = runtime::WsSession::Create(ioc, url);
    auto err = call<base::Error>(
        runtime::WsSession::kHandshakeLimit + kGrace,
        [&](auto done) { next->AsyncDial(std::move(done)); },
        base::Fail("dial " + url + ": i/o timeout"));
    if (!err) {
      next->Close();
      return err;
    }
    std::shared_ptr<runtime::WsSession> old;
    {
      std::lock_guard lock(mu);
      old = std::exchange(session, next);
    }
    if (old) old->Close();
    // Close() sets the flag before it looks up the session, and dial() stores the session before
    // it reads the flag. Whichever order the threads take, one of them closes the new session.
    if (isClose.load()) next->Close();  // a Close() that raced with the dial
    return {};
  }

  // Returns a copy, which keeps the session alive for an operation in progress while a redial
  // swaps the pointer.
  std::shared_ptr<runtime::WsSession> current() {
    std::lock_guard lock(mu);
    return session;
  }

  base::Result<std::string> read() {
    using R = base::Result<std::string>;
    auto s = current();
    if (!s) return base::Fail("websocket: no connection");
    return call<R>(
        std::nullopt, [&](auto done) { s->AsyncRead(std::move(done)); },
        R(base::Fail("read: i/o timeout")));
  }

  // The text is copied into the operation because a write that times out here may still be pending
  // after the caller's buffer is gone.
  base::Error write(std::string_view text) {
    auto s = current();
    if (!s) return base::Fail("websocket: no connection");
    return call<base::Error>(
        runtime::WsSession::kWriteLimit + kGrace,
        [&](auto done) { s->AsyncWrite(std::string(text), std::move(done)); },
        base::Fail("write: i/o timeout"));
  }

  const std::string url;
  std::atomic<bool> isClose{false};
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::mutex mu;  // guards session: replaced by a redial, closed by Close()
  std::shared_ptr<runtime::WsSession> session;
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

base::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& url) {
  try {
    auto impl = std::make_unique<Impl>(url);
    if (auto err = impl->dial(); !err) return err;
    return std::unique_ptr<Conn>(new Conn(std::move(impl)));
  } catch (const std::exception& e) {
    return base::Fail(std::string("dial: ") + e.what());
  }
}

base::Result<std::unique_ptr<Conn>> DialWS(const std::string& url) { return Conn::Dial(url); }

const std::string& Conn::url() const { return impl_->url; }

bool Conn::closed() const { return impl_->isClose.load(); }

void Conn::Close() {
  impl_->isClose.store(true);
  if (auto s = impl_->current()) s->Close();
}

base::Result<std::string> Conn::ReadMessage() {
  if (closed()) return base::Fail(kClosedText);
  return impl_->read();
}

base::Error Conn::WriteMessage(std::string_view text) {
  if (closed()) return base::Fail(kClosedText);
  return impl_->write(text);
}

base::Error Conn::reConnect() { return impl_->dial(); }

// On success the || stops before reConnect(), so nothing is dialled. When the redial fails, the
// caller gets the first error, not the dial's.
base::Result<std::string> Conn::Read() {
  if (closed()) return base::Fail(kClosedText);
  auto first = impl_->read();
  if (first || !reConnect()) return first;
  return impl_->read();
}

base::Result<json::Value> Conn::ReadJson() {
  auto text = Read();
  if (!text) return text.error();
  return json::ParseFirst(*text);
}

// The whole text is sent again after a redial, so a peer that did receive the first attempt can
// see the message twice.
base::Error Conn::Write(std::string_view text) {
  if (closed()) return base::Fail(kClosedText);
  auto first = impl_->write(text);
  if (first || !reConnect()) return first;
  return impl_->write(text);
}

// An encoding error returns before anything is sent and causes no redial.
base::Error Conn::WriteJson(const json::Any& value) {
  std::string text;
  if (auto err = value.encode(text); !err) return err;
  text.push_back('\n');
  return Write(text);
}

}  // namespace testsupport
