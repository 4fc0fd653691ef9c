#pragma once
/// Control-stream frames: a 4-byte big-endian length and a compact JSON body of at most
/// `kMaxControlMessage` bytes. A frame goes out in one write, so a write abandoned midway never
/// leaves half a frame behind a complete length.

#include <cstddef>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "tw/common/async_stream.hpp"
#include "tw/session/protocol/errors.hpp"
#include "tw/session/protocol/messages.hpp"

namespace tw::session {

inline constexpr std::size_t kMaxControlMessage = 1'048'576;

template <class T>
using ProtocolResult = std::expected<T, ProtocolError>;

boost::asio::awaitable<ProtocolResult<void>> write_host_msg(tw::io::AsyncWriteStream& stream, const HostMsg& msg);
boost::asio::awaitable<ProtocolResult<void>> write_viewer_msg(tw::io::AsyncWriteStream& stream, const ViewerMsg& msg);
boost::asio::awaitable<ProtocolResult<HostMsg>> read_host_msg(tw::io::AsyncReadStream& stream);
boost::asio::awaitable<ProtocolResult<ViewerMsg>> read_viewer_msg(tw::io::AsyncReadStream& stream);

/// One frame's body as bytes, for callers that frame other bodies the same way.
boost::asio::awaitable<ProtocolResult<std::string>> read_control_frame(tw::io::AsyncReadStream& stream);
/// Writes `body` (at most `kMaxControlMessage` bytes) behind its length in one write.
boost::asio::awaitable<ProtocolResult<void>> write_control_frame(tw::io::AsyncWriteStream& stream, std::string body);

}  // namespace tw::session
