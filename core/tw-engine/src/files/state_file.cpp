/*
 * Reads whole state files and replaces them so that a reader sees either the old content or the
 * new, not a half-written mix. A replacement is written and synced to a temporary file beside the
 * target, renamed over it, and then the folder is synced. Failures before or at the rename are
 * returned and leave the target as it was.
 */
#include "files/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tw/common/fd.hpp"
#include "tw/engine/config_file.hpp"

namespace tw::engine::detail {

namespace fs = std::filesystem;

namespace {

using common::Fd;

Result<void> write_synced(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(os_error_text(errno));
  // One write may take only part of the data: if 4096 of 10000 bytes go out, the loop continues
  // with the remaining 5904.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  if (fd.close() != 0) return fail(os_error_text(errno));
  return {};
}

// Makes the rename itself durable. Some file systems refuse fsync on a folder; the file is in
// place either way, so that is not reported.
void sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

}  // namespace

Result<std::string> read_state_file(const fs::path& path, int& error_number) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Saved before anything else can change errno, so the caller can tell, say, a missing file
    // from other errors.
    error_number = errno;
    return fail(os_error_text(error_number));
  }
  std::string bytes;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return fail(os_error_text(error_number));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<void> replace_state_file(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  fs::path temporary = path;
  // Staying in the same folder keeps both names on one file system, which rename needs.
  temporary += ".tmp";
  if (auto written = write_synced(temporary, bytes); !written) return written;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
  sync_folder(folder);
  return {};
}

}  // namespace tw::engine::detail
