/*
 * Runs the frame readers and writers over an in-memory pipe and compares messages, error texts and
 * raw bytes. One end is fed bytes or written to, and the other is read until an error ends the
 * loop; pipe options limit the size of a read, cut the input short or make it fail. That makes it
 * possible to end the stream at each offset and to tell an orderly close from a broken frame. The
 * last test covers the texts of session errors without a pipe.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "tw/common/testing/byte_pipe.hpp"
#include "tw/common/testing/run_until_done.hpp"
#include "tw/session/protocol/framing.hpp"

namespace tw::session {
namespace {

namespace asio = boost::asio;
using tw::io::IoError;
using tw::io::testing::make_pipe;
using tw::io::testing::PipeEnd;
using tw::io::testing::PipeOptions;
using tw::io::testing::run_until_done;

// Builds the expected frame without calling the code under test. The 11-byte body {"t":"Bye"} gets
// the head 00 00 00 0b.
std::string frame(std::string_view body) {
  std::string f(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f.append(body);
}

// A chat message whose body is exactly `size` bytes.
ViewerMsg chat_of_size(std::size_t size) {
  // The empty message takes 22 bytes, and each 'x' adds exactly one because it needs no escape. A
  // size below 22 would wrap the subtraction.
  const std::size_t overhead = std::string(R"({"t":"Chat","text":""})").size();
  return ViewerMsg{ViewerMsg::Chat{std::string(size - overhead, 'x')}};
}

// The shared pointer is held by value, so the coroutine keeps the pipe end alive while it is
// suspended.
asio::awaitable<ProtocolResult<ViewerMsg>> read_one(std::shared_ptr<PipeEnd> end) {
  co_return co_await read_viewer_msg(*end);
}

// Reads what one end was fed as frames and reports each result in order.
std::string read_all_text(asio::io_context& io, std::shared_ptr<PipeEnd> end) {
  std::string out;
  for (;;) {
    auto r = run_until_done(io, read_one(end));
    // The first error ends the loop, so the result is each decoded message followed by "|" and
    // then one error text.
    if (!r) return out + r.error().text();
    std::string s;
    serialize_viewer_msg(s, *r);
    out += s + "|";
  }
}

TEST(Framing, ReaderOutcomes) {
  struct Case {
    std::string bytes;
    std::string outcome;
  };
  // Lengths are given explicitly where the bytes contain NUL, since a plain C string would stop
  // there. The head 00 10 00 01 is 1048577, one above the limit. A zero length is a valid frame
  // whose empty body then fails as JSON, and two messages in one body are an error rather than two
  // results.
  const Case cases[] = {
      {"", "stream closed"},
      {std::string("\0\0", 2), "stream closed"},
      {std::string("\0\0\0", 3), "stream closed"},
      {std::string("\0\0\0\x0a", 4) + "abcd", "io: early eof"},
      {std::string("\0\0\0\0", 4), "malformed message: EOF while parsing a value at line 1 column 0"},
      {std::string("\0\x10\0\x01", 4) + "{}", "message too large (1048577 bytes)"},
      {std::string("\xff\xff\xff\xff", 4), "message too large (4294967295 bytes)"},
      {frame(" \r\n\t{\"t\":\"Bye\"} \n"), R"({"t":"Bye"}|stream closed)"},
      {frame(R"({"t":"Bye"} {"t":"Bye"})"), "malformed message: trailing characters at line 1 column 13"},
      {frame(R"({"t":"Bye"}x)"), "malformed message: trailing characters at line 1 column 12"},
      {frame(R"({"t":"Chat","text":"hi"})") + frame(R"({"t":"Bye"})"),
       R"({"t":"Chat","text":"hi"}|{"t":"Bye"}|stream closed)"},
  };
  for (const auto& c : cases) {
    // A fresh context and pipe for each case, so no unread bytes carry over.
    asio::io_context io;
    auto [a, b] = make_pipe(io.get_executor());
    b->feed(c.bytes);
    b->feed_end();
    EXPECT_EQ(read_all_text(io, b), c.outcome) << testing::PrintToString(c.bytes);
    if (c.outcome.starts_with("message too large")) {
      EXPECT_EQ(b->unread(), c.bytes.size() - 4);  // the body is not read
    }
  }
}

// Two frames delivered one byte at a time read whole; the same bytes ending after any byte read as
// the frames completed so far, then "stream closed" between frames or "io: early eof" inside a body.
TEST(Framing, ByteAtATimeAndEveryEndingOffset) {
  const std::string first = frame(R"({"t":"Input","k":"Key","scancode":30,"extended":false,"down":true})");
  const std::string bytes = first + frame(R"({"t":"Bye"})");
  {
    asio::io_context io;
    auto [a, b] = make_pipe(io.get_executor());
    PipeOptions shape;
    // With one byte per read, the reader has to gather both the head and the body over many calls.
    shape.max_read = 1;
    b->shape_reads(shape);
    b->feed(bytes);
    b->feed_end();
    EXPECT_EQ(read_all_text(io, b),
              R"({"t":"Input","k":"Key","scancode":30,"extended":false,"down":true}|{"t":"Bye"}|stream closed)");
  }
  for (std::size_t end = 0; end <= bytes.size(); ++end) {
    asio::io_context io;
    auto [a, b] = make_pipe(io.get_executor());
    PipeOptions shape;
    // Three bytes per read also splits the four-byte head, so its loop runs at least twice.
    shape.max_read = 3;
    shape.cut_after = end;
    b->shape_reads(shape);
    b->feed(bytes);
    b->feed_end();
    std::string want;
    if (end >= first.size()) want += R"({"t":"Input","k":"Key","scancode":30,"extended":false,"down":true}|)";
    if (end == bytes.size()) want += R"({"t":"Bye"}|)";
    // Offset of the cut within the frame it falls in. The first frame is 70 bytes, so a cut at 72
    // gives 2: the head is incomplete and the text is "stream closed". A cut at 74 gives 4: the
    // head is whole, the body is missing, and the text is "io: early eof".
    const std::size_t into = end >= first.size() ? end - first.size() : end;
    const bool between = end == first.size() || end == bytes.size() || into < 4;
    want += between ? "stream closed" : "io: early eof";
    EXPECT_EQ(read_all_text(io, b), want) << "ending after " << end;
  }
}

TEST(Framing, ReadFailuresAreIo) {
  const std::string bytes = frame(R"({"t":"Bye"})");
  // Offsets 0 and 2 fall in the head and 6 in the body. A failed read reports io in all three,
  // whereas an orderly end at 0 or 2 would report a closed stream.
  for (std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{6}}) {
    asio::io_context io;
    auto [a, b] = make_pipe(io.get_executor());
    PipeOptions shape;
    shape.cut_after = at;
    shape.fail_with = IoError{IoError::Kind::reset, "stream reset by peer"};
    b->shape_reads(shape);
    b->feed(bytes);
    auto r = run_until_done(io, read_one(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::io);
    EXPECT_EQ(r.error().text(), "io: stream reset by peer");
  }
}

// The message is taken by value because write_viewer_msg keeps a reference to it until the write
// is done.
asio::awaitable<ProtocolResult<void>> write_one(std::shared_ptr<PipeEnd> end, ViewerMsg msg) {
  co_return co_await write_viewer_msg(*end, msg);
}

TEST(Framing, WriterLimitAndOneWritePerFrame) {
  asio::io_context io;
  // Room for the largest frame, which is written before anything reads it.
  auto [a, b] = make_pipe(io.get_executor(), {.capacity = 2 * kMaxControlMessage});
  // The limit is inclusive: a body of exactly kMaxControlMessage bytes goes out, with the four
  // length bytes on top.
  ASSERT_TRUE(run_until_done(io, write_one(a, chat_of_size(kMaxControlMessage))));
  EXPECT_EQ(a->write_calls(), 1u);
  EXPECT_EQ(a->written().size(), kMaxControlMessage + 4);
  auto back = run_until_done(io, read_one(b));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, chat_of_size(kMaxControlMessage));

  // One byte more is refused before anything is written, so the call count stays at 1 and the
  // reader's side stays empty.
  auto big = run_until_done(io, write_one(a, chat_of_size(kMaxControlMessage + 1)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "message too large (1048577 bytes)");
  EXPECT_EQ(a->write_calls(), 1u);
  EXPECT_EQ(b->unread(), 0u);

  a->fail_writes(IoError{IoError::Kind::connection, "connection lost"});
  auto failed = run_until_done(io, write_one(a, ViewerMsg{ViewerMsg::Bye{}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "io: connection lost");
}

// The write completes before the read begins, so the pipe must have room for the whole frame.
asio::awaitable<ProtocolResult<HostMsg>> host_round_trip(std::shared_ptr<PipeEnd> w, std::shared_ptr<PipeEnd> r,
                                                         HostMsg msg) {
  auto written = co_await write_host_msg(*w, msg);
  if (!written) co_return std::unexpected(written.error());
  co_return co_await read_host_msg(*r);
}

TEST(Framing, HostMessagesOverThePipe) {
  asio::io_context io;
  auto [a, b] = make_pipe(io.get_executor());
  const HostMsg msg{HostMsg::MonitorChanged{1, 2560, 1440}};
  auto r = run_until_done(io, host_round_trip(a, b, msg));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, msg);
  // Compares the raw bytes as well, since a mistake shared by writer and reader would still
  // survive the round trip.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->written().data()), a->written().size()),
            frame(R"({"t":"MonitorChanged","monitor":1,"width":2560,"height":1440})"));
}

// The wrapped errors show how prefixes stack: an IoError text gains "io: " and then "protocol: ".
// The last three rows rely on the conversion from ProtocolError to SessionError.
TEST(Errors, Texts) {
  const std::pair<SessionError, const char*> cases[] = {
      {SessionError::protocol(ProtocolError::closed()), "protocol: stream closed"},
      {SessionError::timeout("host welcome"), "timeout waiting for host welcome"},
      {SessionError::capture("no screen"), "capture: no screen"},
      {SessionError::codec("bad stream"), "codec: bad stream"},
      {SessionError::rejected("wrong password"), "rejected: wrong password"},
      {SessionError::transport("session closed"), "transport: session closed"},
      {ProtocolError::malformed("bad base64"), "protocol: malformed message: bad base64"},
      {ProtocolError::too_large(5), "protocol: message too large (5 bytes)"},
      {ProtocolError::io(IoError{IoError::Kind::reset, "reset"}), "protocol: io: reset"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(session_error_text(e), text);
}

}  // namespace
}  // namespace tw::session
