#pragma once
// An exclusive lock on a file, held by whoever holds the object: it serialises a step across
// threads (each lock opens the file afresh) and across processes.

#include <filesystem>

#include "tw/common/fd.hpp"
#include "tw/common/result.hpp"

namespace tw::engine::recording {

class FileLock {
public:
  /// Creates the file (and its missing parents) when needed and waits for the lock.
  static Result<FileLock> exclusive(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;

private:
  explicit FileLock(common::Fd fd) : fd_(std::move(fd)) {}
  common::Fd fd_;
};

}  // namespace tw::engine::recording
