/*
 * Sends and receives control messages as frames: a four-byte big-endian length, then that many
 * bytes of body. The typed writers pass through write_msg, which serializes, checks the size and
 * writes; the typed readers pass through read_msg, which takes one whole frame from
 * read_control_frame and then decodes it. Both directions apply kMaxControlMessage to the body
 * alone, without the four length bytes. No state is kept here between calls, so a read must run to
 * its end before the next one starts on the same stream.
 */
#include "tw/session/protocol/framing.hpp"

#include <cstdint>
#include <span>
#include <utility>

namespace tw::session {

namespace asio = boost::asio;

namespace {

// Encodes behind 4 reserved bytes so that length and body leave in one write.
template <class Msg, class Serialize>
asio::awaitable<ProtocolResult<void>> write_msg(tw::io::AsyncWriteStream& stream, const Msg& msg, Serialize serialize) {
  std::string frame;
  frame.reserve(128);
  // The serializers append, so these bytes stay in front of the body until its size is known.
  frame.append(4, '\0');
  serialize(frame, msg);
  const std::size_t len = frame.size() - 4;
  // Refusing before the write leaves the stream at a frame boundary.
  if (len > kMaxControlMessage) co_return std::unexpected(ProtocolError::too_large(len));
  frame[0] = static_cast<char>(len >> 24);
  frame[1] = static_cast<char>(len >> 16);
  frame[2] = static_cast<char>(len >> 8);
  frame[3] = static_cast<char>(len);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  auto r = co_await stream.write_all(bytes);
  if (!r) co_return std::unexpected(ProtocolError::io(std::move(r.error())));
  co_return ProtocolResult<void>{};
}

template <class Msg, class Deserialize>
asio::awaitable<ProtocolResult<Msg>> read_msg(tw::io::AsyncReadStream& stream, Deserialize deserialize) {
  auto body = co_await read_control_frame(stream);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto msg = deserialize(*body);
  // The whole frame is consumed by now, so a decoding error leaves the stream at the start of the
  // next frame.
  if (!msg) co_return std::unexpected(ProtocolError::malformed(msg.error().text()));
  co_return std::move(*msg);
}

}  // namespace

asio::awaitable<ProtocolResult<std::string>> read_control_frame(tw::io::AsyncReadStream& stream) {
  std::uint8_t head[4];
  std::size_t got = 0;
  while (got < 4) {
    auto r = co_await stream.read_some(std::span<std::uint8_t>(head + got, 4 - got));
    if (!r) co_return std::unexpected(ProtocolError::io(std::move(r.error())));
    // An orderly end before a complete length is the end between frames.
    if (*r == 0) co_return std::unexpected(ProtocolError::closed());
    got += *r;
  }
  // Without the casts a first byte of 0x80 or more would shift into the sign bit of int. Bytes 00
  // 00 01 02 give 258.
  const std::uint32_t len = std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 | std::uint32_t{head[2]} << 8 |
                            std::uint32_t{head[3]};
  // Comes before the allocation, since the head alone can ask for up to 4294967295 bytes.
  if (len > kMaxControlMessage) co_return std::unexpected(ProtocolError::too_large(len));
  std::string body(len, '\0');
  got = 0;
  // A zero length skips the loop and returns an empty body.
  while (got < len) {
    auto r = co_await stream.read_some(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()) + got, len - got));
    if (!r) co_return std::unexpected(ProtocolError::io(std::move(r.error())));
    if (*r == 0)
      co_return std::unexpected(ProtocolError::io(tw::io::IoError{tw::io::IoError::Kind::unexpected_eof, "early eof"}));
    got += *r;
  }
  co_return body;
}

// The body is taken by value because write_msg holds a reference to it across the write.
asio::awaitable<ProtocolResult<void>> write_control_frame(tw::io::AsyncWriteStream& stream, std::string body) {
  auto append = [](std::string& out, const std::string& b) { out += b; };
  co_return co_await write_msg(stream, body, append);
}

asio::awaitable<ProtocolResult<void>> write_host_msg(tw::io::AsyncWriteStream& stream, const HostMsg& msg) {
  co_return co_await write_msg(stream, msg, serialize_host_msg);
}

asio::awaitable<ProtocolResult<void>> write_viewer_msg(tw::io::AsyncWriteStream& stream, const ViewerMsg& msg) {
  co_return co_await write_msg(stream, msg, serialize_viewer_msg);
}

asio::awaitable<ProtocolResult<HostMsg>> read_host_msg(tw::io::AsyncReadStream& stream) {
  co_return co_await read_msg<HostMsg>(stream, deserialize_host_msg);
}

asio::awaitable<ProtocolResult<ViewerMsg>> read_viewer_msg(tw::io::AsyncReadStream& stream) {
  co_return co_await read_msg<ViewerMsg>(stream, deserialize_viewer_msg);
}

}  // namespace tw::session
