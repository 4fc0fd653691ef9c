#pragma once
/// The async runtime the engine and its tasks run on: one I/O context run by worker threads, and a
/// pool of threads for calls that block (the file system, password hashing).

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "tw/common/async/blocking_pool.hpp"

namespace tw::engine {

/// What the engine keeps of its runtime: where its tasks run and where blocking work goes.
struct RuntimeHandle {
  boost::asio::any_io_executor executor;
  std::shared_ptr<async::BlockingPool> blocking;
};

class Runtime {
public:
  static constexpr std::size_t kWorkerThreads = 4;
  static constexpr std::size_t kBlockingThreads = 4;

  /// Starts the worker threads; they run until `stop`.
  explicit Runtime(std::size_t workers = kWorkerThreads, std::size_t blocking_threads = kBlockingThreads);
  /// Stops and joins the workers, then the blocking pool.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeHandle handle() const;
  /// Ends the workers' loops; tasks still pending are never resumed.
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::engine
