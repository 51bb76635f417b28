#include "base/http_async.h"

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/http_curl.h"

// libcurl's multi handle is used only on the client's strand: curl tells which sockets to watch
// for what (onSocket) and when to call it back for time-outs (onTimer); the strand waits for
// exactly that and hands the events back to curl_multi_socket_action.

namespace base::http {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

// One socket curl asked to watch. The descriptor never owns the socket: curl opens and closes it.
struct Watch {
  explicit Watch(asio::strand<asio::io_context::executor_type>& strand, curl_socket_t fd)
      : descriptor(strand, fd) {}
  ~Watch() { descriptor.release(); }
  asio::posix::stream_descriptor descriptor;
  int what = CURL_POLL_NONE;              // what curl wants now
  bool reading = false, writing = false;  // a wait of that kind is pending
};

}  // namespace

struct AsyncClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& loop)
      : strand(asio::make_strand(loop)),
        timer(strand),
        multi((detail::GlobalInit(), curl_multi_init())) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    abortAll();
    watches.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  struct Pending {
    std::unique_ptr<detail::Transfer> transfer;
    Done done;
  };

  // ---- on the strand (or with the loop stopped, under `mu`) ----

  void start(std::unique_ptr<detail::Transfer> t, Done done) {
    CURL* h = t->handle.get();
    if (aborted) {
      auto err = detail::Failure(t->request, "aborted");
      return done(err);
    }
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
      return done(detail::Failure(t->request, "cannot start the request"));
    }
    pending.emplace(h, Pending{std::move(t), std::move(done)});
  }

  // Hands finished transfers to their callers.
  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* h = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi, h);
      auto it = pending.find(h);
      if (it == pending.end()) continue;
      Pending p = std::move(it->second);
      pending.erase(it);
      p.done(detail::Finish(*p.transfer, rc));
    }
  }

  void action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    collect();
  }

  void wait(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    if ((w->what & CURL_POLL_IN) != 0 && !w->reading) waitFor(fd, w, true);
    if ((w->what & CURL_POLL_OUT) != 0 && !w->writing) waitFor(fd, w, false);
  }

  // Waits until the socket is readable (or writable), then lets curl act on it.
  void waitFor(curl_socket_t fd, const std::shared_ptr<Watch>& w, bool read) {
    (read ? w->reading : w->writing) = true;
    w->descriptor.async_wait(read ? asio::posix::stream_descriptor::wait_read
                                  : asio::posix::stream_descriptor::wait_write,
                             [self = shared_from_this(), fd, w, read](const ErrorCode& ec) {
                               (read ? w->reading : w->writing) = false;
                               if (ec || !self->current(fd, w)) return;
                               self->action(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                               self->rearm(fd, w);
                             });
  }

  bool current(curl_socket_t fd, const std::shared_ptr<Watch>& w) const {
    auto it = watches.find(fd);
    return it != watches.end() && it->second == w;
  }

  // After an event curl may still want the socket (the watch is then still current).
  void rearm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    if (current(fd, w)) wait(fd, w);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->watches.find(fd);
      if (it != self->watches.end()) {
        // Deregistered before curl closes the socket, whose number may come back at once.
        it->second->descriptor.release();
        self->watches.erase(it);
      }
      return 0;
    }
    auto& w = self->watches[fd];
    if (!w) w = std::make_shared<Watch>(self->strand, fd);
    w->what = what;
    self->wait(fd, w);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->timer.cancel();
    if (timeoutMs < 0) return 0;
    // Not from inside this callback: curl may not be re-entered here.
    self->timer.expires_after(std::chrono::milliseconds(timeoutMs));
    self->timer.async_wait([weak = self->weak_from_this()](const ErrorCode& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void abortAll() {
    aborted = true;
    auto all = std::move(pending);
    pending.clear();
    for (auto& [h, p] : all) {
      curl_multi_remove_handle(multi, h);
      p.done(detail::Failure(p.transfer->request, "aborted"));
    }
    timer.cancel();
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  CURLM* multi;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::map<CURL*, Pending> pending;
  std::atomic<bool> aborted{false};
  std::mutex abortMu;  // one Abort at a time from outside the loop
};

AsyncClient::AsyncClient(asio::io_context& loop) : impl_(std::make_shared<Impl>(loop)) {}

AsyncClient::~AsyncClient() { Abort(); }

void AsyncClient::Do(Request request, Done done) {
  // Refused here too: a loop that no longer runs would never answer.
  if (impl_->aborted.load()) return done(detail::Failure(request, "aborted"));
  auto t = detail::Prepare(std::move(request));
  if (!t) return done(t.error());
  asio::post(impl_->strand, [self = impl_, t = std::move(*t), done = std::move(done)]() mutable {
    self->start(std::move(t), std::move(done));
  });
}

void AsyncClient::Abort() {
  std::lock_guard lock(impl_->abortMu);
  auto& loop = static_cast<asio::io_context&>(impl_->strand.context());
  if (!loop.stopped()) {
    auto done = std::make_shared<std::promise<void>>();
    asio::post(impl_->strand, [self = impl_, done] {
      self->abortAll();
      done->set_value();
    });
    // Bounded: a loop that was never started runs nothing; the requests are ended here then.
    if (done->get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready) return;
  }
  // Nothing runs on the strand any more.
  impl_->abortAll();
}

}  // namespace base::http
