#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tw/common/testing/byte_pipe.hpp"
#include "tw/common/testing/run_until_done.hpp"

namespace tw::io::testing {
namespace {

namespace asio = boost::asio;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the end or a failure; returns what arrived, the read sizes and the failure.
struct Drained {
  std::string bytes;
  std::vector<std::size_t> sizes;
  std::optional<IoError> error;
};

asio::awaitable<Drained> drain(AsyncReadStream& end) {
  Drained d;
  std::uint8_t buf[64];
  for (;;) {
    auto r = co_await end.read_some(buf);
    if (!r) {
      d.error = r.error();
      co_return d;
    }
    if (*r == 0) co_return d;
    d.sizes.push_back(*r);
    d.bytes.append(reinterpret_cast<const char*>(buf), *r);
  }
}

asio::awaitable<Drained> drain(std::shared_ptr<PipeEnd> end) { co_return co_await drain(*end); }

TEST(BytePipe, CarriesBytesBothWaysAndWakesAWaitingReader) {
  asio::io_context io;
  auto [a, b] = make_pipe(io.get_executor());
  auto reader = asio::co_spawn(io, drain(b), asio::use_future);
  auto writer = [](std::shared_ptr<PipeEnd> end) -> asio::awaitable<void> {
    const std::string s = "hello";
    auto write = end->write_all({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    co_await std::move(write);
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
  EXPECT_EQ(run_until_done(io, drain(a)).bytes, "back");
}

TEST(BytePipe, ShapesReads) {
  struct Case {
    PipeOptions shape;
    std::string bytes;
    std::vector<std::size_t> sizes;
    bool fails;
  };
  PipeOptions one;
  one.max_read = 1;
  PipeOptions end3;
  end3.cut_after = 3;
  PipeOptions fail2;
  fail2.cut_after = 2;
  fail2.fail_with = IoError{IoError::Kind::connection, "connection lost"};
  const Case cases[] = {
      {PipeOptions{}, "abcdef", {6}, false},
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
    const Drained d = run_until_done(io, drain(b));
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
  auto r = run_until_done(io, write(a));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::reset);
  EXPECT_EQ(b->unread(), 0u);
}

// A writer of more than the capacity waits for the reader, and everything arrives in order.
TEST(BytePipe, WriterWaitsForRoom) {
  asio::io_context io;
  auto [writer, reader] = make_one_way_pipe(io.get_executor(), {.capacity = 4});
  bool written = false;
  auto write = [&](AsyncWriteStream& w) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await w.write_all(bytes_of("abcdefghij")));
    written = true;
    co_await w.finish();
  };
  asio::co_spawn(io, write(*writer), asio::detached);
  io.poll();
  EXPECT_FALSE(written);  // six bytes do not fit yet
  const Drained d = run_until_done(io, drain(*reader));
  EXPECT_TRUE(written);
  EXPECT_EQ(d.bytes, "abcdefghij");
  EXPECT_EQ(d.sizes, (std::vector<std::size_t>{4, 4, 2}));
}

// What each side meets once the other is gone or the stream was cut.
TEST(BytePipe, TellsEachSideWhatBecameOfTheOther) {
  asio::io_context io;
  auto write = [](AsyncWriteStream& w, std::string s) -> asio::awaitable<IoResult<void>> {
    co_return co_await w.write_all(bytes_of(s));
  };

  {  // the reader went: writes fail
    auto [w, r] = make_one_way_pipe(io.get_executor());
    r.reset();
    const auto got = run_until_done(io, write(*w, "x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoError::Kind::reset);
    EXPECT_EQ(got.error().text, "stream stopped by peer");
  }
  {  // the writer went without finishing: the reader gets what was written, then a reset
    auto [w, r] = make_one_way_pipe(io.get_executor());
    ASSERT_TRUE(run_until_done(io, write(*w, "ab")));
    w.reset();
    const Drained d = run_until_done(io, drain(*r));
    EXPECT_EQ(d.bytes, "ab");
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->text, "stream reset by peer");
  }
  {  // a finished writer may go: the reader sees a clean end
    auto [w, r] = make_one_way_pipe(io.get_executor());
    ASSERT_TRUE(run_until_done(io, write(*w, "ab")));
    auto finish = [](AsyncWriteStream& s) -> asio::awaitable<IoResult<void>> { co_return co_await s.finish(); };
    ASSERT_TRUE(run_until_done(io, finish(*w)));
    w.reset();
    const Drained d = run_until_done(io, drain(*r));
    EXPECT_EQ(d.bytes, "ab");
    EXPECT_FALSE(d.error);
  }
  {  // a cut: the reader ends there and later writes fail as on a lost connection
    auto [w, r] = make_one_way_pipe(io.get_executor(), {.cut_after = 2});
    ASSERT_TRUE(run_until_done(io, write(*w, "abc")));
    EXPECT_EQ(run_until_done(io, drain(*r)).bytes, "ab");
    const auto got = run_until_done(io, write(*w, "d"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoError::Kind::connection);
  }
  {  // a duplex end that goes drops both of its halves
    auto [a, b] = make_pipe(io.get_executor());
    a.reset();
    const Drained d = run_until_done(io, drain(b));
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->text, "stream reset by peer");
    EXPECT_EQ(run_until_done(io, write(*b, "x")).error().text, "stream stopped by peer");
  }
}

}  // namespace
}  // namespace tw::io::testing
