/*
 * Hands out one process-wide pool of four threads, created on first use.
 */
#include "blocking.hpp"

namespace tw::files::detail {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace tw::files::detail
