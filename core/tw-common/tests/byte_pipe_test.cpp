#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tw/common/testing/byte_pipe.hpp"

namespace tw::io::testing {
namespace {

namespace asio = boost::asio;

// Reads until the end or a failure; returns what arrived, the read sizes and the failure.
struct Drained {
  std::string bytes;
  std::vector<std::size_t> sizes;
  std::optional<IoError> error;
};

asio::awaitable<Drained> drain(std::shared_ptr<PipeEnd> end) {
  Drained d;
  std::uint8_t buf[64];
  for (;;) {
    auto r = co_await end->read_some(buf);
    if (!r) {
      d.error = r.error();
      co_return d;
    }
    if (*r == 0) co_return d;
    d.sizes.push_back(*r);
    d.bytes.append(reinterpret_cast<const char*>(buf), *r);
  }
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

TEST(BytePipe, CarriesBytesBothWaysAndWakesAWaitingReader) {
  asio::io_context io;
  auto [a, b] = make_pipe(io.get_executor());
  auto reader = asio::co_spawn(io, drain(b), asio::use_future);
  auto writer = [](std::shared_ptr<PipeEnd> end) -> asio::awaitable<void> {
    const std::string s = "hello";
    co_await end->write_all({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    co_await end->finish();
  };
  asio::co_spawn(io, writer(a), asio::detached);
  io.run();
  EXPECT_EQ(reader.get().bytes, "hello");
  EXPECT_EQ(a->write_calls(), 1u);
  a->feed("back");  // as if b had written it
  a->feed_end();
  EXPECT_EQ(b->unread(), 0u);
  EXPECT_EQ(a->unread(), 4u);
  EXPECT_EQ(run(io, drain(a)).bytes, "back");
}

TEST(BytePipe, ShapesReads) {
  struct Case {
    ReadShape shape;
    std::string bytes;
    std::vector<std::size_t> sizes;
    bool fails;
  };
  ReadShape one;
  one.max_chunk = 1;
  ReadShape end3;
  end3.end_after = 3;
  ReadShape fail2;
  fail2.fail_after = 2;
  fail2.error = IoError{IoError::Kind::connection, "connection lost"};
  const Case cases[] = {
      {ReadShape{}, "abcdef", {6}, false},
      {one, "abcdef", {1, 1, 1, 1, 1, 1}, false},
      {end3, "abc", {3}, false},
      {fail2, "ab", {2}, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [a, b] = make_pipe(io.get_executor());
    b->shape_reads(c.shape);
    b->feed("abcdef");
    b->feed_end();
    const Drained d = run(io, drain(b));
    EXPECT_EQ(d.bytes, c.bytes);
    EXPECT_EQ(d.sizes, c.sizes);
    EXPECT_EQ(d.error.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(d.error->text, "connection lost");
    }
  }
}

TEST(BytePipe, FailsWrites) {
  asio::io_context io;
  auto [a, b] = make_pipe(io.get_executor());
  a->fail_writes(IoError{IoError::Kind::reset, "stopped"});
  auto write = [](std::shared_ptr<PipeEnd> end) -> asio::awaitable<IoResult<void>> {
    const std::uint8_t x[1] = {1};
    co_return co_await end->write_all(x);
  };
  auto r = run(io, write(a));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::reset);
  EXPECT_EQ(b->unread(), 0u);
}

}  // namespace
}  // namespace tw::io::testing
