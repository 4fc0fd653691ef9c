/*
 * Runs posted jobs on a fixed set of Asio threads.
 */
#include "tw/common/async/blocking_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace tw::async {

struct BlockingPool::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  boost::asio::thread_pool pool;
};

// A count of 0 becomes 1, since a pool without threads would never run its jobs.
BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

// Waits for queued jobs to finish; the Asio pool's own destructor would stop and drop those not
// yet started.
BlockingPool::~BlockingPool() { impl_->pool.join(); }

// Built on the first call, with four threads; later calls share it.
std::shared_ptr<BlockingPool> BlockingPool::shared() {
  static const auto pool = std::make_shared<BlockingPool>(4);
  return pool;
}

void BlockingPool::post(std::move_only_function<void()> job) { boost::asio::post(impl_->pool, std::move(job)); }

}  // namespace tw::async
