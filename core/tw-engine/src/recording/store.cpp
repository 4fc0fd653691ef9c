/*
 * Creates recordings, measures their folder, and turns encrypted containers back into playable
 * MP4. Export and playback share one path: decrypted chunks go through a StreamFinisher, which
 * passes bytes on to a sink and, once all have been fed, gives through end() the corrections to
 * apply. Export applies them to a temporary file that is then renamed, playback to a vector in
 * memory. Creation goes in the order folder, key, container, sidecar, and ends in a Recorder that
 * owns the open writer.
 */
#include "recording/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "recording/container.hpp"
#include "recording/mp4_finish.hpp"
#include "recording/recorder_state.hpp"
#include "tw/common/fd.hpp"
#include "tw/common/os_error.hpp"
#include "tw/common/utf8.hpp"
#include "tw/crypto/random.hpp"

namespace tw::engine {

namespace fs = std::filesystem;
using recording::ChunkWriter;
using recording::RecordingKey;

namespace {

using common::Fd;
using common::os_error;

// Writes at an absolute offset without moving the descriptor's file position. A short write
// advances both the span and the offset and goes on; an interrupted one is simply repeated.
Result<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

/// The exported file, written in blocks of 1 MiB at 1 MiB boundaries: the file system then holds
/// it in large pages, which costs it less than writes of a chunk each. The finished
/// stream's end is applied in place afterwards.
class BufferedOut {
public:
  explicit BufferedOut(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }

  // Bytes reach the file only when a block fills. With 1,000,000 bytes buffered, a write of
  // 100,000 puts 48,576 into the block, flushes it and leaves 51,424 in the next, so the caller
  // has to flush the last partial block itself.
  Result<void> write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (buffer_.size() == kBuffer) {
        if (auto r = flush(); !r) return r;
      }
    }
    return {};
  }

  Result<void> flush() {
    if (buffer_.empty()) return {};
    auto r = recording::write_all(fd_, buffer_);
    // Cleared even when the write failed, so those bytes are gone and the caller has to give up
    // the file, as the export does.
    buffer_.clear();
    return r;
  }

  /// Cuts what follows the last whole fragment, fills in the length fields and appends the index.
  Result<void> finish(const recording::StreamEnd& end) {
    // Patch offsets refer to bytes already in the file, so flush must have run before this.
    for (const recording::Patch& p : end.patches) {
      const auto field = p.field();
      // Only the first p.width bytes of the field are written; more would overwrite the stream
      // data that follows it.
      if (auto r = write_all_at(fd_, std::span(field).first(p.width), p.offset); !r) return r;
    }
    // The index goes over whatever follows the last whole fragment, and the truncation removes any
    // rest. With 6000 bytes written, keep at 5000 and an index of 300, the index takes 5000-5299
    // and the file ends at 5300.
    if (auto r = write_all_at(fd_, end.index, end.keep); !r) return r;
    if (::ftruncate(fd_, static_cast<off_t>(end.keep + end.index.size())) != 0) return std::unexpected(os_error(errno));
    return {};
  }

private:
  static constexpr std::size_t kBuffer = std::size_t{1} << 20;
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

/// Creates a file of its own beside `target`, named after it with a random part and ".tmp", and
/// sets `path` to it: exports of one recording at once each write their own file.
Result<int> create_beside(const fs::path& target, fs::path& path) {
  // O_EXCL makes the open fail on a name that exists, so another export's file is never taken
  // over. Only that collision draws a new random part; other errors return at once. The caller
  // owns the returned descriptor.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint32_t random = 0;
    if (auto r = crypto::os_random(std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random)); !r) {
      return std::unexpected(r.error());
    }
    // Holds 13 characters and the terminator: a dot, eight hex digits and ".tmp".
    char part[16];
    std::snprintf(part, sizeof part, ".%08x.tmp", random);
    // Starts again from the target each time, or the random parts of failed attempts would pile up
    // in the name.
    path = target;
    path += part;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

/// The extension rule of the folder: the text after the last ".", unless that "." starts the name.
std::string_view extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

Result<RecordingKey> key_of(const RecordingsLocation& location) {
  if (!location.store) return fail("no secure store");
  return recording::recording_key(*location.store, location.key_lock);
}

}  // namespace

RecordingsLocation recordings_location(const fs::path& data_dir, std::shared_ptr<crypto::SecureStore> store) {
  return {data_dir / "recordings", std::move(store), data_dir / "recording-key.lock"};
}

namespace recording {

// Pads the random part to eight hex digits: 1700000000 seconds with random 0x1a2b gives
// "1700000000-00001a2b".
std::string recording_id(NewRecordingId id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = std::to_string(id.unix_seconds);
  text.push_back('-');
  for (int shift = 28; shift >= 0; shift -= 4) text.push_back(kHex[(id.random >> shift) & 0xF]);
  return text;
}

// Counts decoded characters rather than bytes, so the cut does not split a UTF-8 sequence: 100
// two-byte letters are cut to 80, which is 160 bytes.
std::string sidecar_peer_name(std::string_view name) {
  std::size_t end = 0;
  for (int chars = 0; chars < 80 && end < name.size(); ++chars) end += common::decode_utf8_char(name.substr(end)).size;
  return std::string(name.substr(0, end));
}

// Drops separators and stops at twelve digits: "123 456-789" becomes "123456789".
std::string sidecar_peer_id(std::string_view id) {
  std::string digits;
  for (char c : id) {
    if (digits.size() == 12) break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

// Keeps only ASCII letters, digits, "-" and inner spaces, so no "/" or "." of a peer's name gets
// into the path: "Anna/PC (2)" becomes "AnnaPC 2". A name with nothing left adds an empty part,
// and the start time still follows.
std::string export_file_name(const RecordingInfo& info) {
  std::string name;
  for (char c : info.peer_name) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ' ';
    if (keep) name.push_back(c);
  }
  const auto first = name.find_first_not_of(' ');
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
  return "Tarnwick " + name + " " + std::to_string(info.started) + ".mp4";
}

Result<Recorder> create_recording(const RecordingsLocation& location, std::string_view peer_name,
                                  std::string_view peer_id, NewRecordingId new_id) {
  std::error_code ec;
  fs::create_directories(location.folder, ec);
  if (ec) return fail(ec.message());
  const std::string id = recording_id(new_id);
  auto key = key_of(location);
  if (!key) return std::unexpected(key.error());
  // Dereferenced unchecked because the id was just built by recording_id; a change to that format
  // must remain one that recording_file_path accepts.
  const fs::path container = *recording_file_path(location.folder, id);
  auto writer = ChunkWriter::create(container, *key);
  if (!writer) return std::unexpected(writer.error());
  RecordingInfo info{id,   sidecar_peer_name(peer_name), sidecar_peer_id(peer_id), new_id.unix_seconds, 0, 0, 0, 0,
                     false};
  if (auto r = write_recording_sidecar(location.folder, info); !r) {
    // A container without a sidecar is never listed and could only be found by hand.
    ::unlink(container.c_str());
    return std::unexpected(r.error());
  }
  return Recorder(std::make_unique<Recorder::State>(std::move(*writer), std::move(info), location.folder));
}

}  // namespace recording

Result<Recorder> create_recording(const RecordingsLocation& location, std::string_view peer_name,
                                  std::string_view peer_id) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number of seconds in the unsigned cast below.
  if (since.count() < 0) return fail("the system clock is set before 1970");
  std::uint32_t random = 0;
  if (auto r = crypto::os_random(std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random)); !r) {
    return std::unexpected(r.error());
  }
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  return recording::create_recording(location, peer_name, peer_id, {seconds, random});
}

std::uint64_t recordings_bytes_used(const RecordingsLocation& location) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(location.folder, ec);
  if (ec) return 0;
  // Steps with an error code instead of throwing, since the recorder thread calls this between
  // frames. A failed step ends the count with the total so far.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Counts containers only; sidecars and a file named just ".twrec" are passed over.
    if (extension_of(it->path().filename().native()) != "twrec") continue;
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    // A file whose size cannot be read, for instance because it was deleted meanwhile, adds
    // nothing.
    if (!size_ec) total += size;
  }
  return total;
}

std::vector<RecordingInfo> list_recording_infos(const RecordingsLocation& location) {
  return list_recording_infos(location.folder);
}

Result<void> delete_recording_files(const RecordingsLocation& location, std::string_view id) {
  return delete_recording(location.folder, id);
}

Result<fs::path> export_recording_file(const RecordingsLocation& location, std::string_view id,
                                       const fs::path& destination) {
  std::optional<RecordingInfo> info;
  // The id has to equal that of a listed recording before it is used in a path, which is why the
  // path is dereferenced unchecked further down.
  for (auto& listed : list_recording_infos(location.folder)) {
    if (listed.id == id) {
      info = std::move(listed);
      break;
    }
  }
  if (!info) return fail("unknown recording");
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(ec.message());
  const fs::path target = destination / recording::export_file_name(*info);

  auto key = key_of(location);
  if (!key) return std::unexpected(key.error());
  // Opened before the temporary file is created, so that a missing container or key returns with
  // nothing to clean up.
  Fd in(::open(recording_file_path(location.folder, id)->c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(os_error(errno));
  fs::path tmp;
  auto created = create_beside(target, tmp);
  if (!created) return std::unexpected(created.error());
  Fd out(*created);

  // The MP4 appears under its name only when complete; a failed export leaves nothing behind.
  auto abandon = [&tmp](Error e) -> Result<fs::path> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  BufferedOut file(out.get());
  recording::StreamFinisher finisher([&file](std::span<const std::uint8_t> bytes) { return file.write(bytes); });
  auto copied = recording::decrypt_recording_into(
      in.get(), *key, [&finisher](std::span<const std::uint8_t> plain) { return finisher.feed(plain); });
  // The first error stays in copied and skips the later steps. The flush has to precede finish,
  // which patches the file by offset and would miss bytes still in the buffer.
  if (copied) {
    if (auto r = file.flush(); !r) copied = std::unexpected(r.error());
  }
  if (copied) {
    if (auto r = file.finish(finisher.end()); !r) copied = std::unexpected(r.error());
  }
  if (!copied) return abandon(copied.error());
  // Closing can report a write error that was held back until then, so it is checked before the
  // rename. An interrupted close counts as closed.
  if (out.close() != 0 && errno != EINTR) return abandon(os_error(errno));
  // Replaces an earlier export of the same name in one step; this needs both names on one file
  // system, hence the temporary file beside the target.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(os_error(errno));
  return target;
}

Result<std::vector<std::uint8_t>> open_recording(const RecordingsLocation& location, std::string_view id,
                                                 std::uint64_t limit) {
  auto path = recording_file_path(location.folder, id);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail("unknown recording");
    return std::unexpected(os_error(errno));
  }
  // Compares the encrypted size on disk before the key is fetched or memory reserved; a container
  // of exactly the limit is accepted.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(recording::kTooLarge);
  auto key = key_of(location);
  if (!key) return std::unexpected(key.error());
  Fd in(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(os_error(errno));
  std::vector<std::uint8_t> plain;
  // The container's size is only an estimate that spares repeated regrowth; the vector still grows
  // if more bytes arrive.
  plain.reserve(static_cast<std::size_t>(st.st_size));
  recording::StreamFinisher finisher([&plain](std::span<const std::uint8_t> bytes) -> Result<void> {
    plain.insert(plain.end(), bytes.begin(), bytes.end());
    return {};
  });
  auto read = recording::decrypt_recording_into(
      in.get(), *key, [&finisher](std::span<const std::uint8_t> chunk) { return finisher.feed(chunk); });
  if (!read) return std::unexpected(read.error());
  // Runs after the last chunk, because only then does the finisher know where the last whole
  // fragment ends.
  recording::apply_stream_end(plain, finisher.end());
  return plain;
}

}  // namespace tw::engine
