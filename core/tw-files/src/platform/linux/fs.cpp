/*
 * Implements file access on Linux system calls. Fs opens paths and hands out File and DirReader
 * objects, which carry the path and the fault hook along, so later operations on them can be made
 * to fail as well. Operations return a result holding either the value or an error built from
 * errno, and File's reads, writes and lock attempts retry when a signal interrupts them. Path
 * functions look for a NUL byte before the hook and the system see the path.
 */
#include "tw/files/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <cstdint>
#include <string>

namespace tw::files {

namespace {
FileType type_of(mode_t m) {
  if (S_ISDIR(m)) return FileType::dir;
  if (S_ISREG(m)) return FileType::file;
  if (S_ISLNK(m)) return FileType::link;
  return FileType::other;
}

Metadata to_metadata(const struct stat& st) {
  Metadata md;
  md.type = type_of(st.st_mode);
  // The size the system reports for a folder is that of its own record, not of its contents, so it
  // is given as 0.
  md.size = md.type == FileType::dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  md.device = static_cast<std::uint64_t>(st.st_dev);
  md.inode = static_cast<std::uint64_t>(st.st_ino);
  md.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return md;
}

// A hook answers with an errno value to inject, or 0 to let the operation go ahead. Both a missing
// pointer and an empty function count as no hook.
int call_hook(const std::shared_ptr<const FaultHook>& hook, FsOp op, std::string_view path) {
  return hook && *hook ? (*hook)(op, path) : 0;
}
}  // namespace

// ---- File

File::File(int fd, std::string path, std::shared_ptr<const FaultHook> hook)
    : fd_(fd), path_(std::move(path)), hook_(std::move(hook)) {}

int File::fault(FsOp op) const { return call_hook(hook_, op, path_); }

bool File::open_direct() {
  // -1 means not tried yet and -2 means refused, so the reopening is attempted once per File and a
  // refusal is remembered.
  if (direct_fd_.get() == -1) {
    // Reopened through the descriptor, not the path: the same file whatever happened to its name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    // The new descriptor takes over the access mode of the first one; a mode it was not opened
    // with could be refused.
    const int mode = ::fcntl(fd_.get(), F_GETFL);
    const int direct = mode < 0 ? -1 : ::open(self.c_str(), (mode & O_ACCMODE) | O_DIRECT | O_CLOEXEC);
    direct_fd_.reset(direct < 0 ? -2 : direct);
  }
  return static_cast<bool>(direct_fd_);
}

namespace {
// Direct I/O wants the memory address, the length and the file position all aligned. A negative
// position, from a failed lseek, is refused here as well, as is an empty write.
bool aligned(const void* p, std::size_t size, off_t pos) {
  return pos >= 0 && pos % File::kDirectAlign == 0 && reinterpret_cast<std::uintptr_t>(p) % File::kDirectAlign == 0 &&
         size % File::kDirectAlign == 0 && size > 0;
}
}  // namespace

FilesResult<std::size_t> File::read(std::span<std::uint8_t> buffer) {
  if (int e = fault(FsOp::read)) return fail(FilesError::os(e));
  for (;;) {
    // May return fewer bytes than the buffer holds; 0 for a non-empty buffer means the end of the
    // file.
    auto n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(FilesError::os(errno));
  }
}

FilesResult<void> File::write_all(std::span<const std::uint8_t> data) {
  if (int e = fault(FsOp::write)) return fail(FilesError::os(e));
  return write_raw(data);
}

// Writes the aligned front part past the page cache and the rest through write_raw. If alignment
// were 4096, 10000 bytes would split into 8192 direct and 1808 ordinary ones. The hook is asked
// once for the whole call.
FilesResult<void> File::write_all_uncached(std::span<const std::uint8_t> data) {
  if (int e = fault(FsOp::write)) return fail(FilesError::os(e));
  const off_t pos = ::lseek(fd_.get(), 0, SEEK_CUR);
  // Rounds down to a multiple of the alignment; the mask works only while kDirectAlign is a power
  // of two.
  const std::size_t whole = data.size() & ~(kDirectAlign - 1);
  if (!aligned(data.data(), whole, pos) || !open_direct()) return write_raw(data);
  std::size_t done = 0;
  while (direct_fd_ && done < whole) {
    // The direct descriptor was opened separately and has its own position, so the offset is
    // passed explicitly and the position of fd_ stays at pos.
    auto n = ::pwrite(direct_fd_.get(), data.data() + done, whole - done, pos + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EINVAL) return fail(FilesError::os(errno));
      // This file system takes no uncached writes after all: the ordinary way from here on.
      direct_fd_.reset(-2);
      break;
    }
    if (n == 0) return fail(FilesError::io(IoKind::write_zero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  // Moves fd_ past what was written directly; without this the tail would overwrite the start of
  // the same data. With nothing written directly, the position is still right.
  if (done > 0 && ::lseek(fd_.get(), pos + static_cast<off_t>(done), SEEK_SET) < 0) return fail(FilesError::os(errno));
  return write_raw(data.subspan(done));
}

// One write may take only part of the data, so the span shrinks by what was accepted until nothing
// is left. Empty data succeeds without a system call.
FilesResult<void> File::write_raw(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FilesError::os(errno));
    }
    if (n == 0) return fail(FilesError::io(IoKind::write_zero, "failed to write whole buffer"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

FilesResult<void> File::seek(std::uint64_t offset) {
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(FilesError::os(errno));
  return {};
}

FilesResult<void> File::set_len(std::uint64_t len) {
  if (int e = fault(FsOp::truncate)) return fail(FilesError::os(e));
  // Leaves the file position where it was, so a caller that shortens the file must seek itself.
  if (::ftruncate(fd_.get(), static_cast<off_t>(len)) < 0) return fail(FilesError::os(errno));
  return {};
}

FilesResult<std::uint64_t> File::len() {
  struct stat st;
  if (::fstat(fd_.get(), &st) < 0) return fail(FilesError::os(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

FilesResult<void> File::sync() {
  if (int e = fault(FsOp::sync)) return fail(FilesError::os(e));
  // Flushes the data and the metadata needed to read it back, such as the length, but not
  // necessarily the timestamps.
  if (::fdatasync(fd_.get()) < 0) return fail(FilesError::os(errno));
  return {};
}

// Starts writing dirty pages from offset 0 to the end of the file, since a length of 0 means up to
// the end. It is a hint whose result is dropped and gives no durability; that takes sync().
void File::start_writeback() { (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE); }

FilesResult<bool> File::try_lock() {
  for (;;) {
    // The lock belongs to this open file, not to the process, so a second open of the same file is
    // refused even within one process. It ends when the descriptor and its duplicates are closed.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(FilesError::os(errno));
  }
}

// ---- DirReader

DirReader::DirReader(void* dir, std::string path, std::shared_ptr<const FaultHook> hook)
    : dir_(dir), path_(std::move(path)), hook_(std::move(hook)) {}
// Nulls the source's handle so that only one of the two objects closes the directory.
DirReader::DirReader(DirReader&& o) noexcept
    : dir_(std::exchange(o.dir_, nullptr)), path_(std::move(o.path_)), hook_(std::move(o.hook_)) {}
DirReader& DirReader::operator=(DirReader&& o) noexcept {
  if (this != &o) {
    // The directory held so far is closed before its handle is overwritten, or it would leak.
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(o.dir_, nullptr);
    path_ = std::move(o.path_);
    hook_ = std::move(o.hook_);
  }
  return *this;
}
DirReader::~DirReader() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

FilesResult<std::optional<std::string>> DirReader::next() {
  for (;;) {
    // readdir returns null both at the end and on an error and leaves errno alone at the end, so
    // it must be cleared before each call to tell them apart.
    errno = 0;
    auto* ent = ::readdir(static_cast<DIR*>(dir_));
    if (!ent) {
      if (errno != 0) return fail(FilesError::os(errno));
      return std::optional<std::string>();
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<std::string>(std::string(name));
  }
}

// ---- Fs

namespace {

// The system reads a path up to its first NUL, so a path holding one would name another file
// (the part before it).
bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

FilesError nul_in_path() { return FilesError::io(IoKind::other, std::string(kNulInPath)); }

}  // namespace

Fs::Fs(FaultHook hook) : hook_(std::make_shared<const FaultHook>(std::move(hook))) {}

int Fs::fault(FsOp op, std::string_view path) const { return call_hook(hook_, op, path); }

FilesResult<Metadata> Fs::metadata(const std::string& path, bool follow_links) const {
  if (holds_nul(path)) return fail(nul_in_path());
  if (int e = fault(FsOp::metadata, path)) return fail(FilesError::os(e));
  struct stat st;
  int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r < 0) return fail(FilesError::os(errno));
  return to_metadata(st);
}

FilesResult<DirReader> Fs::open_dir(const std::string& path) const {
  if (holds_nul(path)) return fail(nul_in_path());
  if (int e = fault(FsOp::list, path)) return fail(FilesError::os(e));
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(FilesError::os(errno));
  // The reader takes over the handle and closes it in its destructor.
  return DirReader(d, path, hook_);
}

FilesResult<File> Fs::open_read(const std::string& path) const {
  if (holds_nul(path)) return fail(nul_in_path());
  if (int e = fault(FsOp::open_read, path)) return fail(FilesError::os(e));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(FilesError::os(errno));
  return File(fd, path, hook_);
}

FilesResult<File> Fs::open_rw_create(const std::string& path) const {
  if (holds_nul(path)) return fail(nul_in_path());
  if (int e = fault(FsOp::open_write, path)) return fail(FilesError::os(e));
  // O_NOFOLLOW: a link planted at a partial file's name must not redirect the transfer's writes.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(FilesError::os(errno));
  return File(fd, path, hook_);
}

FilesResult<void> Fs::create_dir(const std::string& path) const {
  if (holds_nul(path)) return fail(nul_in_path());
  if (int e = fault(FsOp::mkdir, path)) return fail(FilesError::os(e));
  if (::mkdir(path.c_str(), 0755) < 0) return fail(FilesError::os(errno));
  return {};
}

FilesResult<void> Fs::rename(const std::string& from, const std::string& to) const {
  if (holds_nul(from) || holds_nul(to)) return fail(nul_in_path());
  // The hook is given the destination path, not the source.
  if (int e = fault(FsOp::rename, to)) return fail(FilesError::os(e));
  // Replaces an existing file at the destination in one step; across file systems it fails instead
  // of copying.
  if (::rename(from.c_str(), to.c_str()) < 0) return fail(FilesError::os(errno));
  return {};
}

FilesResult<void> Fs::remove_file(const std::string& path) const {
  if (holds_nul(path)) return fail(nul_in_path());
  if (int e = fault(FsOp::remove, path)) return fail(FilesError::os(e));
  // Removes a link itself, not its target, and refuses folders.
  if (::unlink(path.c_str()) < 0) return fail(FilesError::os(errno));
  return {};
}

FilesResult<std::string> Fs::read_whole(const std::string& path) const {
  if (holds_nul(path)) return fail(nul_in_path());
  if (int e = fault(FsOp::open_read, path)) return fail(FilesError::os(e));
  // A link in the last component makes the open fail, as in open_rw_create and write_whole.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(FilesError::os(errno));
  // The descriptor goes to a File at once, so no return below has to close it. Reading through it
  // also consults the hook again, as a read, for each block.
  File f(fd, path, hook_);
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = f.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
    // Tested after appending, so the text can pass 1 MiB by up to 4096 bytes; it is then returned
    // cut, without an error.
    if (out.size() > (1u << 20)) break;  // a metadata record is tiny; never slurp a huge file
  }
  return out;
}

FilesResult<void> Fs::write_whole(const std::string& path, std::string_view text) const {
  if (holds_nul(path)) return fail(nul_in_path());
  if (int e = fault(FsOp::open_write, path)) return fail(FilesError::os(e));
  // Existing content is cut at the open, before anything is written, so a failed write leaves the
  // file empty or partly filled.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(FilesError::os(errno));
  File f(fd, path, hook_);
  return f.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::optional<std::string> Fs::real_path(const std::string& path) const {
  if (holds_nul(path)) return std::nullopt;
  // With a null buffer realpath allocates the result, which is freed here after the copy. A path
  // that does not exist gives none.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace tw::files
