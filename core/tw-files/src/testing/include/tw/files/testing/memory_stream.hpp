#pragma once
/// In-memory streams for tests: a pipe that can hand over one byte at a time, end early at any
/// byte or fail there with a chosen error, and a connection whose streams reach a host in the same
/// process. Single-threaded: every end is used from one io_context thread.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "tw/common/async_stream.hpp"
#include "tw/files/client.hpp"

namespace tw::files::testing {

struct PipeOptions {
  /// Bytes the pipe holds before the writer waits.
  std::size_t capacity = 1 << 20;
  /// Most bytes one read hands over (1 for a byte-at-a-time stream).
  std::size_t max_read = std::numeric_limits<std::size_t>::max();
  /// After this many bytes the reader meets the end (or `fail_with`) and writers fail.
  std::optional<std::uint64_t> cut_after;
  std::optional<tw::io::IoError> fail_with;
};

std::pair<std::unique_ptr<tw::io::AsyncWriteStream>, std::unique_ptr<tw::io::AsyncReadStream>> make_pipe(
    boost::asio::any_io_executor executor, PipeOptions options = {});

/// Two ends of one bidirectional stream: `near.send` reaches `far.recv` and back.
struct Duplex {
  BiStream near;
  BiStream far;
};
Duplex make_duplex(boost::asio::any_io_executor executor, PipeOptions near_to_far = {}, PipeOptions far_to_near = {});

/// A viewer's connection whose every new stream is handed, far end first, to `accept` (a host).
class MemoryConnection : public FilesConnection {
public:
  using Acceptor = std::function<void(BiStream far)>;
  /// Chooses the options of stream number `index` (0-based): (viewer to host, host to viewer).
  using Shaper = std::function<std::pair<PipeOptions, PipeOptions>(std::size_t index)>;

  MemoryConnection(boost::asio::any_io_executor executor, Acceptor accept, Shaper shaper = {});
  boost::asio::awaitable<tw::io::IoResult<BiStream>> open_files_stream() override;
  /// Later streams fail to open, as on a closed connection.
  void close() { closed_ = true; }
  std::size_t opened() const { return opened_; }

private:
  boost::asio::any_io_executor executor_;
  Acceptor accept_;
  Shaper shaper_;
  bool closed_ = false;
  std::size_t opened_ = 0;
};

}  // namespace tw::files::testing
