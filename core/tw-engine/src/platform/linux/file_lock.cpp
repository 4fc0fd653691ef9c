#include "recording/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "tw/common/os_error.hpp"

namespace tw::engine::recording {

Result<FileLock> FileLock::exclusive(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  common::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(common::os_error(errno));
  // flock locks belong to the open file description, so two threads of one process exclude
  // each other as two processes do.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(common::os_error(errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace tw::engine::recording
