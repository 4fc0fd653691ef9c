#pragma once
/// The file-transfer protocol: one exchange per bidirectional stream, framed JSON messages
/// (`Request` from the viewer, `Response` from the host) with raw file bytes between two frames.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tw/common/async_stream.hpp"
#include "tw/files/entry.hpp"
#include "tw/files/error.hpp"

namespace tw::files {

inline constexpr std::size_t kMaxFileFrame = 1'048'576;
inline constexpr std::size_t kChunkSize = 262'144;

namespace req {
struct Roots {
  friend bool operator==(const Roots&, const Roots&) = default;
};
struct List {
  std::string path;
  friend bool operator==(const List&, const List&) = default;
};
struct Stat {
  std::string path;
  friend bool operator==(const Stat&, const Stat&) = default;
};
struct Mkdir {
  std::string dir;
  std::string name;
  friend bool operator==(const Mkdir&, const Mkdir&) = default;
};
struct Download {
  std::string path;
  std::uint64_t offset = 0;
  friend bool operator==(const Download&, const Download&) = default;
};
struct Upload {
  std::string dir;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool overwrite = false;
  friend bool operator==(const Upload&, const Upload&) = default;
};
struct Digest {
  std::string sha256;
  friend bool operator==(const Digest&, const Digest&) = default;
};
}  // namespace req

/// The viewer's message; alternatives in declaration order.
using Request = std::variant<req::Roots, req::List, req::Stat, req::Mkdir, req::Download, req::Upload, req::Digest>;

namespace resp {
struct Roots {
  std::vector<Entry> roots;
  friend bool operator==(const Roots&, const Roots&) = default;
};
using Listing = tw::files::Listing;
struct Stat {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool is_dir = false;
  friend bool operator==(const Stat&, const Stat&) = default;
};
struct DownloadStart {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const DownloadStart&, const DownloadStart&) = default;
};
struct Digest {
  std::string sha256;
  friend bool operator==(const Digest&, const Digest&) = default;
};
struct UploadReady {
  std::uint64_t offset = 0;
  friend bool operator==(const UploadReady&, const UploadReady&) = default;
};
struct Done {
  std::string path;
  std::string sha256;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Error {
  ErrorCode code = ErrorCode::io;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace resp

/// The host's answer; alternatives in declaration order.
using Response = std::variant<resp::Roots, resp::Listing, resp::Stat, resp::DownloadStart, resp::Digest,
                              resp::UploadReady, resp::Done, resp::Error>;

/// Compact JSON, "op" first, fields in declaration order.
std::string serialize_request(const Request& request);
std::string serialize_response(const Response& response);
/// Reads one body; the failure is the JSON reader's message.
std::expected<Request, std::string> deserialize_request(std::string_view body);
std::expected<Response, std::string> deserialize_response(std::string_view body);

/// Writes one frame: 4-byte big-endian length, then the body.
boost::asio::awaitable<FilesResult<void>> write_frame(tw::io::AsyncWriteStream& stream, const Request& message);
boost::asio::awaitable<FilesResult<void>> write_frame(tw::io::AsyncWriteStream& stream, const Response& message);
/// Reads one frame and decodes it.
boost::asio::awaitable<FilesResult<Request>> read_request_frame(tw::io::AsyncReadStream& stream);
boost::asio::awaitable<FilesResult<Response>> read_response_frame(tw::io::AsyncReadStream& stream);

/// Frame plumbing on bodies: refuses bodies over the limit.
boost::asio::awaitable<FilesResult<void>> write_frame_body(tw::io::AsyncWriteStream& stream, std::string_view body);
boost::asio::awaitable<FilesResult<std::string>> read_frame_body(tw::io::AsyncReadStream& stream);

/// Reads exactly `buffer.size()` bytes; an early end is `Io` unexpected end of file "early eof".
boost::asio::awaitable<FilesResult<void>> read_exact(tw::io::AsyncReadStream& stream, std::span<std::uint8_t> buffer);

}  // namespace tw::files

namespace tw::files {

/// The record beside a partial upload on the host: the request's size and modified time.
struct HostPartMeta {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  friend bool operator==(const HostPartMeta&, const HostPartMeta&) = default;
};
std::string serialize_part_meta(const HostPartMeta& meta);
std::expected<HostPartMeta, std::string> deserialize_part_meta(std::string_view text);

/// The record beside a partial download on the viewer: the remote file's size and time as `stat`
/// reported them and the remote path.
struct DownloadPartMeta {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::string source;
  friend bool operator==(const DownloadPartMeta&, const DownloadPartMeta&) = default;
};
std::string serialize_download_part_meta(const DownloadPartMeta& meta);
std::expected<DownloadPartMeta, std::string> deserialize_app_part_meta(std::string_view text);

}  // namespace tw::files
