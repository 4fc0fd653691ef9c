#pragma once
// The raw byte run of a transfer, with disk, hashing and network overlapped: while one batch is
// written (or read) and hashed on the blocking pool, the next one travels on the stream.

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "sha256.hpp"
#include "tw/common/async_stream.hpp"
#include "tw/files/error.hpp"
#include "tw/files/fs.hpp"

namespace tw::files::detail {

/// Bytes moved per blocking-pool job: four chunks, each still read from a file with a read of its
/// own, so that a job's wake-ups cost little next to its disk and hashing work.
inline constexpr std::size_t kBatchChunks = 4;

/// Passed before each batch is read (pause and cancel); may be empty.
using ChunkGate = std::function<boost::asio::awaitable<FilesResult<void>>()>;
/// Told each batch's size once it is stored or sent.
using CountChunk = std::function<void(std::size_t)>;

/// How a receive run ended.
struct Received {
  /// All `size` bytes arrived; false when the stream ended first (everything received until then
  /// is stored).
  bool complete = false;
  /// The file's sync after the last byte, when asked for and complete.
  FilesResult<void> synced;
};

/// Receives `size` bytes into `file` at its position and hashes them into `sha`. With `sync`, a
/// complete run forces the file to storage in the job that wrote its last bytes.
boost::asio::awaitable<FilesResult<Received>> receive_run(tw::io::AsyncReadStream& recv, std::uint64_t size, File& file,
                                                          Sha256& sha, bool sync, const ChunkGate& gate,
                                                          const CountChunk& count);

/// Hashes the next `prefix` bytes of `file` without sending them, then sends the `size` bytes after
/// them, hashing those too. A file that ends early fails (`changed`) after what was read is sent.
boost::asio::awaitable<FilesResult<void>> send_run(tw::io::AsyncWriteStream& send, std::uint64_t prefix,
                                                   std::uint64_t size, File& file, Sha256& sha, const ChunkGate& gate,
                                                   const CountChunk& count);

}  // namespace tw::files::detail
