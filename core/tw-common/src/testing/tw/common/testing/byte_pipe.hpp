#pragma once
/// In-memory byte streams for tests: what one end writes, the other end reads. Each direction
/// holds a bounded number of unread bytes (a writer then waits, as under flow control), can hand
/// its bytes over a few at a time, can end or fail after a chosen byte, and tells each side when
/// the other dropped its half. Single-threaded: every end is used from one io_context thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "tw/common/async_stream.hpp"

namespace tw::io::testing {

/// How one direction carries its bytes.
struct PipeOptions {
  /// Unread bytes the direction holds before a writer waits.
  std::size_t capacity = std::size_t{1} << 20;
  /// At most this many bytes per `read_some` (1: one byte at a time).
  std::size_t max_read = std::numeric_limits<std::size_t>::max();
  /// After this many bytes the reader meets the end of the stream, or `fail_with` when set, and
  /// writes fail from then on (with `fail_with`, else as on a lost connection).
  std::optional<std::uint64_t> cut_after;
  std::optional<IoError> fail_with;
};

/// The two halves of one direction, owned apart. Dropping the reader makes later writes fail
/// ("stream stopped by peer"); dropping the writer before `finish` makes reads fail once the bytes
/// written so far are read ("stream reset by peer").
struct OneWayPipe {
  std::unique_ptr<AsyncWriteStream> writer;
  std::unique_ptr<AsyncReadStream> reader;
};

OneWayPipe make_one_way_pipe(const boost::asio::any_io_executor& executor, PipeOptions options = {});

/// One end of a duplex pipe, for tests of stream readers and writers: it reads one direction and
/// writes the other, and the test can feed, shape and inspect both. Dropping it drops both halves.
class PipeEnd final : public AsyncReadStream, public AsyncWriteStream {
public:
  struct Direction;
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out);
  ~PipeEnd() override;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> finish() override;

  /// Replaces the options of the direction this end reads.
  void shape_reads(const PipeOptions& options);
  /// Every later write from this end fails with `error`.
  void fail_writes(IoError error);
  /// Bytes in the direction this end reads that it has not read yet.
  std::size_t unread() const;
  /// Everything this end has written so far (kept for inspection), and in how many `write_all` calls.
  std::span<const std::uint8_t> written() const;
  std::size_t write_calls() const;

  /// Queues bytes for this end to read, as if the peer had written them (never waits).
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes) { feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); }
  /// Ends what this end reads after the bytes queued so far, as if the peer had finished.
  void feed_end();

private:
  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
};

/// Two connected ends on `executor`.
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> make_pipe(const boost::asio::any_io_executor& executor,
                                                                        PipeOptions a_to_b = {},
                                                                        PipeOptions b_to_a = {});

}  // namespace tw::io::testing
