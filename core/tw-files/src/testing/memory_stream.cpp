/*
 * Builds two-way streams from pairs of one-way pipes and hands one end of each to the host's
 * acceptor.
 */
#include "tw/files/testing/memory_stream.hpp"

namespace tw::files::testing {

namespace asio = boost::asio;

Duplex make_duplex(asio::any_io_executor executor, PipeOptions near_to_far, PipeOptions far_to_near) {
  auto to_far = tw::io::testing::make_one_way_pipe(executor, std::move(near_to_far));
  auto to_near = tw::io::testing::make_one_way_pipe(executor, std::move(far_to_near));
  // The ends are crossed: each side gets the writer of one pipe and the reader of the other.
  return Duplex{BiStream{std::move(to_far.writer), std::move(to_near.reader)},
                BiStream{std::move(to_near.writer), std::move(to_far.reader)}};
}

MemoryConnection::MemoryConnection(asio::any_io_executor executor, Acceptor accept, Shaper shaper)
    : executor_(std::move(executor)), accept_(std::move(accept)), shaper_(std::move(shaper)) {}

asio::awaitable<tw::io::IoResult<BiStream>> MemoryConnection::open_files_stream() {
  if (closed_) co_return std::unexpected(tw::io::IoError{tw::io::IoError::Kind::connection, "connection closed"});
  std::pair<PipeOptions, PipeOptions> shape;
  // The index is passed before the increment, so the first stream is number 0.
  if (shaper_) shape = shaper_(opened_);
  ++opened_;
  auto d = make_duplex(executor_, shape.first, shape.second);
  // The host receives its end before the viewer's open completes.
  accept_(std::move(d.far));
  co_return std::move(d.near);
}

}  // namespace tw::files::testing
