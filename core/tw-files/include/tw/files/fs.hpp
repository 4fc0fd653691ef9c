#pragma once
/// The file system as file transfer uses it: real files, with a seam through which tests make
/// chosen operations fail (tests run as root, where permissions refuse nothing).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/fd.hpp"
#include "tw/files/error.hpp"

namespace tw::files {

enum class FsOp : std::uint8_t {
  metadata,
  list,
  open_read,
  open_write,
  read,
  write,
  truncate,
  sync,
  mkdir,
  rename,
  remove
};

/// Returns the errno with which the operation on that path is to fail, or 0 to let it run.
using FaultHook = std::function<int(FsOp op, std::string_view path)>;

enum class FileType : std::uint8_t { dir, file, link, other };

struct Metadata {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;
  /// The file's identity on this system: the same whatever path or link leads to it.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool is_dir() const noexcept { return type == FileType::dir; }
  bool is_file() const noexcept { return type == FileType::file; }
};

/// An open file (closed when dropped).
class File {
public:
  File() = default;
  File(int fd, std::string path, std::shared_ptr<const FaultHook> hook);
  File(File&& o) noexcept = default;
  File& operator=(File&& o) noexcept = default;

  bool is_open() const noexcept { return static_cast<bool>(fd_); }
  /// Reads up to `buffer.size()` bytes at the current position; 0 at the end.
  FilesResult<std::size_t> read(std::span<std::uint8_t> buffer);
  FilesResult<void> write_all(std::span<const std::uint8_t> data);
  /// `write_all` past the page cache where the file system allows it: the whole blocks of `data`
  /// go straight to storage when the position and `data` are aligned to `kDirectAlign`, the rest
  /// the ordinary way. For large sequential writes, where filling the cache costs more than the disk.
  FilesResult<void> write_all_uncached(std::span<const std::uint8_t> data);
  static constexpr std::size_t kDirectAlign = 4096;
  FilesResult<void> seek(std::uint64_t offset);
  FilesResult<void> set_len(std::uint64_t len);
  FilesResult<std::uint64_t> len();
  /// Forces the data to stable storage.
  FilesResult<void> sync();
  /// Starts writing the file's changed pages to storage without waiting for them (a hint, so that
  /// a later `sync` has less to do; nothing is reported).
  void start_writeback();
  /// Takes an exclusive advisory lock without waiting; false when another holder has it.
  FilesResult<bool> try_lock();

private:
  int fault(FsOp op) const;
  FilesResult<void> write_raw(std::span<const std::uint8_t> data);
  bool open_direct();
  common::Fd fd_;
  // A second descriptor of the same file for uncached writes: -1 until one is made, -2 when the
  // file system refused it.
  common::Fd direct_fd_;
  std::string path_;
  std::shared_ptr<const FaultHook> hook_;
};

/// Enumerates a folder's names ("." and ".." left out).
class DirReader {
public:
  DirReader() = default;
  DirReader(void* dir, std::string path, std::shared_ptr<const FaultHook> hook);
  DirReader(DirReader&& o) noexcept;
  DirReader& operator=(DirReader&& o) noexcept;
  ~DirReader();
  /// The next name; none at the end.
  FilesResult<std::optional<std::string>> next();

private:
  void* dir_ = nullptr;
  std::string path_;
  std::shared_ptr<const FaultHook> hook_;
};

/// The failure of an operation on a path that holds a NUL character (an `io` error).
inline constexpr std::string_view kNulInPath = "the path holds a NUL character";

/// File-system operations; every one refuses a path that holds a NUL character, then consults
/// the fault hook.
class Fs {
public:
  Fs() = default;
  explicit Fs(FaultHook hook);

  FilesResult<Metadata> metadata(const std::string& path, bool follow_links) const;
  FilesResult<DirReader> open_dir(const std::string& path) const;
  /// Opens for reading; others may go on reading, writing and deleting it.
  FilesResult<File> open_read(const std::string& path) const;
  /// Opens for reading and writing, creating it if missing, never truncating it. A link at `path`
  /// is not followed (ELOOP).
  FilesResult<File> open_rw_create(const std::string& path) const;
  FilesResult<void> create_dir(const std::string& path) const;
  /// Renames, atomically replacing what is at `to`.
  FilesResult<void> rename(const std::string& from, const std::string& to) const;
  FilesResult<void> remove_file(const std::string& path) const;
  /// Reads a small file (at most about 1 MiB); a link at `path` is not followed.
  FilesResult<std::string> read_whole(const std::string& path) const;
  /// Writes the whole file in place (no temporary sibling); a link at `path` is not followed.
  FilesResult<void> write_whole(const std::string& path, std::string_view text) const;
  /// The path with every link resolved; none when it does not exist.
  std::optional<std::string> real_path(const std::string& path) const;

private:
  int fault(FsOp op, std::string_view path) const;
  std::shared_ptr<const FaultHook> hook_;
};

}  // namespace tw::files
