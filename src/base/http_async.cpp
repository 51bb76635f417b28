#include "base/http_async.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "base/http_exchange.h"

namespace base::http {

namespace asio = boost::asio;

// Each request is a chain of its own on the loop; the client only keeps the ones in progress, so
// that Abort can end them.
struct AsyncClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& l) : loop(l) {}

  void forget(uint64_t id) {
    std::lock_guard lock(mu);
    active.erase(id);
  }

  asio::io_context& loop;
  std::mutex mu;  // guards `aborted`, `nextId` and `active`: Do and Abort come from any thread
  bool aborted = false;
  uint64_t nextId = 0;
  std::map<uint64_t, std::shared_ptr<detail::Exchange>> active;
  std::mutex abortMu;  // one Abort at a time
};

AsyncClient::AsyncClient(asio::io_context& loop, PoolOptions)
    : impl_(std::make_shared<Impl>(loop)) {}

Result<Response> AsyncClient::Wait(Request request) {
  std::promise<Result<Response>> p;
  auto f = p.get_future();
  Do(std::move(request), [&p](Result<Response> r) { p.set_value(std::move(r)); });
  return f.get();
}

PoolStats AsyncClient::Stats() const { return {}; }

AsyncClient::~AsyncClient() { Abort(); }

void AsyncClient::Do(Request request, Done done) {
  std::unique_lock lock(impl_->mu);
  // Refused here too: a loop that no longer runs would never answer.
  if (impl_->aborted) {
    lock.unlock();
    return done(detail::Failure(request, "aborted"));
  }
  const uint64_t id = impl_->nextId++;
  // Start only queues the request, so `done` cannot run before it is recorded (it waits for `mu`).
  impl_->active.emplace(id, detail::Start(impl_->loop, std::move(request),
                                          [weak = impl_->weak_from_this(), id,
                                           done = std::move(done)](Result<Response> outcome) {
                                            if (auto self = weak.lock()) self->forget(id);
                                            done(std::move(outcome));
                                          }));
}

void AsyncClient::Abort() {
  std::lock_guard abortLock(impl_->abortMu);
  std::map<uint64_t, std::shared_ptr<detail::Exchange>> all;
  {
    std::lock_guard lock(impl_->mu);
    impl_->aborted = true;
    all.swap(impl_->active);
  }
  if (all.empty()) return;
  if (!impl_->loop.stopped()) {
    auto left = std::make_shared<std::atomic<size_t>>(all.size());
    auto ended = std::make_shared<std::promise<void>>();
    for (auto& [id, exchange] : all) {
      exchange->Cancel("aborted", [left, ended] {
        if (--*left == 0) ended->set_value();
      });
    }
    // Bounded: a loop that was never started runs nothing; the requests are ended here then.
    if (ended->get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready) return;
  }
  for (auto& [id, exchange] : all) exchange->EndHere("aborted");
}

}  // namespace base::http
