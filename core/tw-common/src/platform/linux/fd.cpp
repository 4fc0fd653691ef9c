#include "tw/common/fd.hpp"

#include <unistd.h>

namespace tw::common {

void Fd::reset(int fd) noexcept {
  // close releases the descriptor even when it reports an error, so it is never retried.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() noexcept {
  const int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

}  // namespace tw::common
