/*
 * Runs one shared I/O context on a fixed set of threads, from Start until Stop joins them;
 * destruction goes through Stop first, so no loop thread still uses the context when it is freed.
 */
#include "base/event_loop.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"

namespace base {

namespace asio = boost::asio;

struct EventLoop::Impl {
  explicit Impl(int concurrency) : io(concurrency) {}
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

EventLoop::EventLoop(int threads)
    : threads_(std::max(1, threads)), impl_(std::make_unique<Impl>(threads_)) {}

EventLoop::~EventLoop() {
  Stop();
  impl_.reset();  // the context's destructor destroys the handlers still queued
}

asio::io_context& EventLoop::context() { return impl_->io; }

void EventLoop::Start(const std::string& name) {
  if (!impl_->threads.empty()) return;
  // Without this guard, run() would return at once while nothing is queued, ending the threads.
  impl_->work.emplace(impl_->io.get_executor());
  for (int i = 0; i < threads_; ++i) {
    // Linux limits thread names to 15 characters plus the terminator; a long name loses its
    // number.
    std::string threadName = (name + "-" + std::to_string(i + 1)).substr(0, 15);
    impl_->threads.emplace_back([this, threadName] {
      pthread_setname_np(pthread_self(), threadName.c_str());
      // An exception leaves run() without stopping the context, so it can be called again
      // directly.
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (const std::exception& e) {
          StdLogger().Error(std::string("事件循环处理错误, ") + e.what());
        } catch (...) {
          StdLogger().Error("事件循环处理错误, unknown exception");
        }
      }
    });
  }
}

void EventLoop::Stop() {
  impl_->work.reset();
  // Releasing the guard alone would let pending work finish first.
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace base
