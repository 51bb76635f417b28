#include "net/async_client.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "net/exchange.h"

namespace net::http {

namespace asio = boost::asio;

// Each request is a chain of its own on the loop, over a connection of the pool; the client only
// keeps the ones in progress, so that Abort can end them.
struct AsyncClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& l, PoolOptions options) : loop(l), pool(detail::MakePool(l, options)) {}

  // Starts `request` and records it under a new id; none (and `done` called) once aborted.
  std::optional<uint64_t> start(Request request, Done done) {
    std::unique_lock lock(mu);
    // Refused here too: a loop that no longer runs would never answer.
    if (aborted) {
      lock.unlock();
      done(detail::Failure(request, "aborted", base::ErrorKind::kNotDelivered));
      return std::nullopt;
    }
    const uint64_t id = nextId++;
    // Start only queues the request, so `done` cannot run before it is recorded (it waits for
    // `mu`).
    active.emplace(id, detail::Start(pool, std::move(request),
                                     [weak = weak_from_this(), id,
                                      done = std::move(done)](base::Result<Response> outcome) {
                                       if (auto self = weak.lock()) self->forget(id);
                                       done(std::move(outcome));
                                     }));
    return id;
  }

  void forget(uint64_t id) {
    std::lock_guard lock(mu);
    active.erase(id);
  }

  bool begun(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = active.find(id);
    return it == active.end() || it->second->Begun();
  }

  std::shared_ptr<detail::Exchange> take(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = active.find(id);
    if (it == active.end()) return nullptr;
    auto exchange = std::move(it->second);
    active.erase(it);
    return exchange;
  }

  asio::io_context& loop;
  const std::shared_ptr<detail::Pool> pool;
  std::mutex mu;  // guards `aborted`, `nextId` and `active`: Do and Abort come from any thread
  bool aborted = false;
  uint64_t nextId = 0;
  std::map<uint64_t, std::shared_ptr<detail::Exchange>> active;
  std::mutex abortMu;  // one Abort at a time
};

AsyncClient::AsyncClient(asio::io_context& loop, PoolOptions options)
    : impl_(std::make_shared<Impl>(loop, options)) {}

AsyncClient::~AsyncClient() { Abort(); }

void AsyncClient::Do(Request request, Done done) {
  (void)impl_->start(std::move(request), std::move(done));
}

base::Result<Response> AsyncClient::Wait(Request request) {
  // On a thread that runs the loop the answer could never come: refused instead of a deadlock.
  if (impl_->loop.get_executor().running_in_this_thread()) {
    return detail::Failure(request, "called on the event loop", base::ErrorKind::kNotDelivered);
  }
  // A stopped loop runs nothing: the request is carried out here, as code without a loop does.
  if (impl_->loop.stopped()) return http::Do(request);
  const auto startBy = std::chrono::steady_clock::now() +
                       (request.connectTimeout.count() > 0 ? request.connectTimeout
                                                           : std::chrono::milliseconds(300'000));
  auto outcome = std::make_shared<std::promise<base::Result<Response>>>();
  auto got = outcome->get_future();
  const auto id = impl_->start(std::move(request), [outcome](base::Result<Response> r) {
    outcome->set_value(std::move(r));
  });
  if (!id) return got.get();
  // The request's own limits end it while the loop runs. A loop that stops meanwhile, or that
  // does not run (the request not under way within its connect limit), would leave it waiting for
  // ever: it is ended here then.
  while (got.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const bool stuck = impl_->loop.stopped() ||
                       (!impl_->begun(*id) && std::chrono::steady_clock::now() >= startBy);
    if (!stuck) continue;
    if (auto exchange = impl_->take(*id)) exchange->EndHere("aborted");
  }
  return got.get();
}

void AsyncClient::Abort() {
  std::lock_guard abortLock(impl_->abortMu);
  std::map<uint64_t, std::shared_ptr<detail::Exchange>> all;
  {
    std::lock_guard lock(impl_->mu);
    impl_->aborted = true;
    all.swap(impl_->active);
  }
  detail::Close(*impl_->pool);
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

PoolStats AsyncClient::Stats() const { return detail::StatsOf(*impl_->pool); }

}  // namespace net::http
