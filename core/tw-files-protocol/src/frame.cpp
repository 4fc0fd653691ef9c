/*
 * Moves JSON messages over a byte stream as frames, a 4-byte big-endian length followed by the
 * body. Writing serializes the message, checks its size and sends one buffer; reading takes the
 * length, checks it, fills a body and decodes it. Both directions apply the same limit, and
 * read_exact hides short reads. Stream failures keep their I/O kind, while size and decoding
 * failures become protocol errors.
 */
#include "tw/files/protocol.hpp"

namespace tw::files {

namespace asio = boost::asio;

asio::awaitable<FilesResult<void>> read_exact(tw::io::AsyncReadStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    // One read may bring only part of the data: if 3 of 4 bytes arrive, the next round asks for
    // the last one at offset 3.
    auto n = co_await stream.read_some(buffer.subspan(got));
    if (!n) co_return fail(FilesError::stream(n.error()));
    if (*n == 0) co_return fail(FilesError::io(IoKind::unexpected_eof, "early eof"));
    got += *n;
  }
  co_return FilesResult<void>{};
}

asio::awaitable<FilesResult<void>> write_frame_body(tw::io::AsyncWriteStream& stream, std::string_view body) {
  // A body of exactly the limit passes. The check also ensures that the size fits the 32-bit
  // prefix written below.
  if (body.size() > kMaxFileFrame) co_return fail(FilesError::protocol("frame too large"));
  std::uint8_t len[4] = {static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
                         static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  // One write for length and body: a frame is never split into two stream writes.
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + body.size());
  frame.insert(frame.end(), len, len + 4);
  frame.insert(frame.end(), body.begin(), body.end());
  auto w = co_await stream.write_all(frame);
  if (!w) co_return fail(FilesError::stream(w.error()));
  co_return FilesResult<void>{};
}

asio::awaitable<FilesResult<std::string>> read_frame_body(tw::io::AsyncReadStream& stream) {
  std::uint8_t len[4];
  auto r = co_await read_exact(stream, len);
  if (!r) co_return fail(r.error());
  // Bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258.
  std::uint32_t n =
      (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
  // Checked before the allocation, since the prefix alone could ask for almost 4 GiB. The body
  // stays unread after a refusal, so the stream is no longer at the start of a frame.
  if (n > kMaxFileFrame)
    co_return fail(FilesError::protocol("frame of " + std::to_string(n) + " bytes exceeds the limit"));
  // A length of 0 gives an empty body and no further read; the message readers then refuse it as
  // JSON.
  std::string body(n, '\0');
  auto read_body = read_exact(stream, {reinterpret_cast<std::uint8_t*>(body.data()), body.size()});
  auto b = co_await std::move(read_body);
  if (!b) co_return fail(b.error());
  co_return body;
}

asio::awaitable<FilesResult<void>> write_frame(tw::io::AsyncWriteStream& stream, const Request& message) {
  // Kept in a local because write_frame_body only views the text, which must outlive the suspended
  // write.
  auto body = serialize_request(message);
  co_return co_await write_frame_body(stream, body);
}

asio::awaitable<FilesResult<void>> write_frame(tw::io::AsyncWriteStream& stream, const Response& message) {
  auto body = serialize_response(message);
  co_return co_await write_frame_body(stream, body);
}

asio::awaitable<FilesResult<Request>> read_request_frame(tw::io::AsyncReadStream& stream) {
  auto body = co_await read_frame_body(stream);
  if (!body) co_return fail(body.error());
  auto m = deserialize_request(*body);
  // The whole frame has been consumed by now, so the stream stands at the next frame even though
  // this body was refused.
  if (!m) co_return fail(FilesError::protocol(m.error()));
  co_return std::move(*m);
}

asio::awaitable<FilesResult<Response>> read_response_frame(tw::io::AsyncReadStream& stream) {
  auto body = co_await read_frame_body(stream);
  if (!body) co_return fail(body.error());
  auto m = deserialize_response(*body);
  if (!m) co_return fail(FilesError::protocol(m.error()));
  co_return std::move(*m);
}

}  // namespace tw::files
