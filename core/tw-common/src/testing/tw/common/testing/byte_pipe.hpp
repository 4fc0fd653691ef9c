#pragma once
/// An in-memory duplex byte stream for tests: what one end writes, the other end reads. Each
/// direction can deliver its bytes a few at a time, end early after a chosen byte, or fail with a
/// chosen `IoError`, so stream readers and writers can be driven through every offset.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tw/common/async_stream.hpp"

namespace tw::io::testing {

/// How one direction hands its bytes to the reader.
struct ReadShape {
  /// At most this many bytes per `read_some` (1: one byte at a time).
  std::size_t max_chunk = static_cast<std::size_t>(-1);
  /// The reader sees the end of the stream after this many bytes, whatever else was written.
  std::optional<std::size_t> end_after;
  /// After this many bytes every read fails with `error`.
  std::optional<std::size_t> fail_after;
  IoError error{IoError::Kind::reset, "stream reset"};
};

class PipeEnd final : public AsyncReadStream, public AsyncWriteStream {
public:
  struct Direction;
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out);
  ~PipeEnd() override;

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> finish() override;

  /// Shapes what this end reads.
  void shape_reads(const ReadShape& shape);
  /// Every later write from this end fails with `error`.
  void fail_writes(IoError error);
  /// Bytes the peer wrote that this end has not read yet.
  std::size_t unread() const;
  /// Everything this end has written so far, and in how many `write_all` calls.
  std::span<const std::uint8_t> written() const;
  std::size_t write_calls() const;

  /// Queues bytes for this end to read, as if the peer had written them.
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes) { feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); }
  /// Ends what this end reads after the bytes queued so far, as if the peer had finished.
  void feed_end();

private:
  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
};

/// Two connected ends on `executor`.
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> make_pipe(const boost::asio::any_io_executor& executor);

}  // namespace tw::io::testing
