#pragma once
/// The answers of the "twrec" scheme, through which the front end's video element plays a
/// recording: the decrypted stream, whole or by byte range, from memory only. Independent of the
/// web view: the shell hands each request's path and Range header in and sends back what this
/// returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/common/result.hpp"

namespace tw::engine {

/// One answer of the scheme.
struct SchemeResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Keeps the bytes `body` points into alive for as long as the response is sent.
  std::shared_ptr<const std::vector<std::uint8_t>> owner;
  std::span<const std::uint8_t> body;
};

/// Decrypts a recording for playback (the engine's `load_recording`).
using RecordingLoader = std::function<Result<std::vector<std::uint8_t>>(std::string_view id)>;

/// The one decrypted recording held for playback. Loads happen under its lock, so the many range
/// requests of one video element decrypt the file once; responses share the bytes, so emptying
/// or replacing the cache never frees bytes a response still sends.
class RecordingCache {
public:
  /// The held copy when it is `id`'s, else `load`'s result, which then replaces it. A failed
  /// load leaves the cache as it was.
  Result<std::shared_ptr<const std::vector<std::uint8_t>>> get(std::string_view id, const RecordingLoader& load);
  /// Forgets the held copy (`recording_release`).
  void release();

private:
  std::mutex mutex_;
  std::string id_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

/// First and last byte, inclusive.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

/// The one range of a "bytes=a-b", "bytes=a-" or "bytes=-n" header over `total` bytes, clamped
/// to the stream; none when the header is absent or cannot be used.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header, std::uint64_t total);

/// The recording id a request path names: leading "/" and trailing ".mp4" removed, every one.
std::string recording_id_from_path(std::string_view path);

/// Answers one request from its URI path (without the query, not percent-decoded) and its Range
/// header. `load` is empty while the engine is not there yet (503 "not ready"); a load failure
/// answers 404 with the failure's text.
SchemeResponse recordings_protocol(RecordingCache& cache, const RecordingLoader& load, std::string_view path,
                                   std::optional<std::string_view> range);

}  // namespace tw::engine
