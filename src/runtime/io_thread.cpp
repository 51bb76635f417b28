/*
 * Keeps one event loop running on a dedicated thread: a work guard holds it open while idle, and
 * destruction stops it before joining.
 */
#include "runtime/io_thread.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <thread>

#include "base/log.h"

namespace runtime {

struct IoThread::Impl {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

IoThread::IoThread() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([io = &impl_->io] {
    pthread_setname_np(pthread_self(), "zavo-io");
    for (;;) {
      try {
        // After a handler's exception, run() may be called again without restart(); a normal
        // return ends the thread.
        io->run();
        return;
      } catch (const std::exception& e) {
        // A handler let an exception out: log it and keep the loop going.
        base::StdLogger().Error(std::string("event loop: ") + e.what());
      }
    }
  });
}

IoThread::~IoThread() {
  impl_->work.reset();
  // Dropping the guard alone would leave join() waiting on pending operations, such as a long
  // timer.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

boost::asio::io_context& IoThread::context() { return impl_->io; }

}  // namespace runtime
