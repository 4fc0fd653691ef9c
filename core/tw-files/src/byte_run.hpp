#pragma once
// The raw byte run of a transfer, with disk work and network work overlapped: while one chunk is
// stored (or loaded) on the blocking pool, the next one travels on the stream.

#include <cstdint>
#include <functional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "tw/common/async_stream.hpp"
#include "tw/files/error.hpp"

namespace tw::files::detail {

/// Runs on the blocking pool: hashes and writes one received chunk.
using StoreChunk = std::function<FilesResult<void>(std::span<const std::uint8_t>)>;
/// Runs on the blocking pool: reads and hashes up to the span's size; fails when nothing is left.
using LoadChunk = std::function<FilesResult<std::size_t>(std::span<std::uint8_t>)>;
/// Passed before each chunk is read (pause and cancel); may be empty.
using ChunkGate = std::function<boost::asio::awaitable<FilesResult<void>>()>;
/// Told each chunk's size once it is stored or sent.
using CountChunk = std::function<void(std::size_t)>;

/// Receives `size` bytes; true when all arrived, false when the stream ended first (everything
/// received until then is stored).
boost::asio::awaitable<FilesResult<bool>> receive_run(tw::io::AsyncReadStream& recv, std::uint64_t size,
                                                      const StoreChunk& store, const ChunkGate& gate,
                                                      const CountChunk& count);

/// Sends `size` bytes that `load` produces in order.
boost::asio::awaitable<FilesResult<void>> send_run(tw::io::AsyncWriteStream& send, std::uint64_t size,
                                                   const LoadChunk& load, const ChunkGate& gate,
                                                   const CountChunk& count);

}  // namespace tw::files::detail
