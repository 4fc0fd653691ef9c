#pragma once
/// In-memory file-transfer streams for tests: duplex streams made of the shared byte pipes, and a
/// connection whose streams reach a host in the same process. Single-threaded: every end is used
/// from one io_context thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "tw/common/async_stream.hpp"
#include "tw/common/testing/byte_pipe.hpp"
#include "tw/files/client.hpp"

namespace tw::files::testing {

using tw::io::testing::PipeOptions;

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
