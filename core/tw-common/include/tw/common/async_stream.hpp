#pragma once
/// Byte streams as the session protocol and file transfer see them: the two halves of a QUIC
/// stream in the product, in-memory pipes in tests.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tw::io {

/// A stream failure. `kind` lets callers tell an orderly end from a reset or a lost connection.
struct IoError {
  enum class Kind {
    unexpected_eof,  ///< the stream ended before the bytes asked for ("early eof")
    reset,           ///< the peer reset the stream or stopped reading it
    connection,      ///< the connection is gone
    other,
  };
  Kind kind = Kind::other;
  std::string text;
};

template <class T>
using IoResult = std::expected<T, IoError>;

/// The receive half of a stream.
class AsyncReadStream {
public:
  virtual ~AsyncReadStream() = default;
  /// Reads what is available, at least one byte; 0 means the peer finished its side.
  virtual boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
};

/// The send half of a stream.
class AsyncWriteStream {
public:
  virtual ~AsyncWriteStream() = default;
  /// Writes every byte, waiting for flow control as needed.
  virtual boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) = 0;
  /// Finishes the send side: the peer reads the end of the stream after the last byte.
  virtual boost::asio::awaitable<IoResult<void>> finish() = 0;
};

}  // namespace tw::io
