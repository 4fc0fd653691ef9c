#include <cstdlib>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tw/common/testing/byte_pipe.hpp"
#include "tw/session/protocol/framing.hpp"

namespace asio = boost::asio;

// The first byte chooses how many bytes each read delivers; the rest is the stream. Frames are
// read until the first failure, which must be one of the four kinds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  auto [a, b] = tw::io::testing::make_pipe(io.get_executor());
  tw::io::testing::PipeOptions shape;
  shape.max_read = 1 + data[0] % 16;
  b->shape_reads(shape);
  b->feed({data + 1, size - 1});
  b->feed_end();
  auto reader = [](std::shared_ptr<tw::io::testing::PipeEnd> end) -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await tw::session::read_viewer_msg(*end);
      if (!r) {
        if (r.error().text().empty()) std::abort();
        co_return;
      }
      std::string body;
      tw::session::serialize_viewer_msg(body, *r);
      if (body.size() > tw::session::kMaxControlMessage + 64) std::abort();
    }
  };
  asio::co_spawn(io, reader(b), asio::detached);
  io.run();
  return 0;
}
