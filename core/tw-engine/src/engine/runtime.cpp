/*
 * Runs one io_context on a fixed set of worker threads and owns a separate pool for blocking work.
 * The work guard keeps idle workers inside run() until stop() drops it and stops the context.
 * Handles share the pool but carry only an executor of the context, so they must not be used to
 * post work after the runtime is destroyed.
 */
#include "tw/engine/runtime.hpp"

#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tw/common/async/task_failure.hpp"

namespace tw::engine {

namespace asio = boost::asio;

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking_threads)
      : io(static_cast<int>(workers)),
        work(asio::make_work_guard(io)),
        blocking(std::make_shared<async::BlockingPool>(blocking_threads)) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::shared_ptr<async::BlockingPool> blocking;
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(workers, blocking_threads)) {
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] {
      // An exception out of a handler ends that handler only; the worker goes on.
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          async::report_task_failure(std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  // Stopping must come first, or the joins would wait on workers kept busy by the guard.
  stop();
  for (auto& t : impl_->threads) t.join();
}

RuntimeHandle Runtime::handle() const { return {impl_->io.get_executor(), impl_->blocking}; }

void Runtime::stop() {
  impl_->work.reset();
  impl_->io.stop();
}

}  // namespace tw::engine
