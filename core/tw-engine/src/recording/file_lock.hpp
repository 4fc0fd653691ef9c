#pragma once
// An exclusive lock on a file, held by whoever holds the object: it serialises a step across
// threads (each lock opens the file afresh) and across processes.

#include <filesystem>

#include "tw/common/result.hpp"

namespace tw::engine::recording {

class FileLock {
public:
  /// Creates the file (and its missing parents) when needed and waits for the lock.
  static Result<FileLock> exclusive(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tw::engine::recording
