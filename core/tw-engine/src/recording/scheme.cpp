/*
 * Answers requests for a stored recording, whole or by byte range. recordings_protocol takes the
 * id from the path, gets the bytes through a RecordingCache that holds one recording at a time,
 * and cuts the body to the parsed range. A body is a view into the buffer its response's owner
 * shares, so it stays valid after the cache is released or loads another recording.
 */
#include "tw/engine/recording_scheme.hpp"

#include <algorithm>
#include <limits>

namespace tw::engine {
namespace {

SchemeResponse text_response(std::uint16_t status, std::string_view text) {
  SchemeResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain"}};
  response.owner = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  response.body = *response.owner;
  return response;
}

/// An optional "+" and one or more decimal digits that fit 64 bits.
std::optional<std::uint64_t> range_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying so that the value cannot wrap: after 1844674407370955161 a digit 5
    // still fits and gives the 64-bit maximum, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<std::shared_ptr<const std::vector<std::uint8_t>>> RecordingCache::get(std::string_view id,
                                                                             const RecordingLoader& load) {
  // The lock is held through the load, so a second request for the same id waits and then finds
  // the bytes instead of loading them again.
  std::lock_guard lock(mutex_);
  if (bytes_ && id_ == id) return bytes_;
  auto loaded = load(id);
  // A failed load returns before the members change, so the recording cached earlier stays
  // available.
  if (!loaded) return std::unexpected(loaded.error());
  id_.assign(id);
  bytes_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(*loaded));
  return bytes_;
}

void RecordingCache::release() {
  std::lock_guard lock(mutex_);
  id_.clear();
  bytes_.reset();
}

std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header, std::uint64_t total) {
  if (!header) return std::nullopt;
  const std::string_view value = *header;
  const bool visible =
      std::all_of(value.begin(), value.end(), [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; });
  if (!visible || value.size() < 6 || value.substr(0, 6) != "bytes=") return std::nullopt;
  const std::string_view rest = value.substr(6);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = rest.substr(0, dash);
  const std::string_view last = rest.substr(dash + 1);
  // An empty recording would wrap total - 1; its range is then refused below, because no start is
  // less than 0.
  const std::uint64_t final_byte = total == 0 ? 0 : total - 1;
  ByteRange range;
  if (first.empty()) {
    const auto n = range_number(last);
    if (!n) return std::nullopt;
    // A suffix range counts from the end: of 1000 bytes, "bytes=-200" gives 800-999 and
    // "bytes=-5000" starts at 0. "bytes=-0" starts at 1000 and is refused below.
    range.start = *n > total ? 0 : total - *n;
    range.end = final_byte;
  } else {
    const auto start = range_number(first);
    if (!start) return std::nullopt;
    range.start = *start;
    if (last.empty()) {
      range.end = final_byte;
    } else {
      const auto end = range_number(last);
      if (!end) return std::nullopt;
      range.end = *end;
    }
  }
  // Only the end is clamped: of 1000 bytes, 900-5000 becomes 900-999, but 1200-1500 gives no range
  // and the caller sends the whole recording.
  if (range.start >= total || range.start > range.end) return std::nullopt;
  range.end = std::min(range.end, final_byte);
  return range;
}

// Strips repeated slashes and suffixes too: "//a.mp4.mp4" gives "a".
std::string recording_id_from_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (path.size() >= 4 && path.substr(path.size() - 4) == ".mp4") path.remove_suffix(4);
  return std::string(path);
}

SchemeResponse recordings_protocol(RecordingCache& cache, const RecordingLoader& load, std::string_view path,
                                   std::optional<std::string_view> range) {
  const std::string id = recording_id_from_path(path);
  if (!load) return text_response(503, "not ready");
  auto bytes = cache.get(id, load);
  if (!bytes) return text_response(404, bytes.error().text());

  SchemeResponse response;
  response.headers = {{"Content-Type", "video/mp4"}, {"Accept-Ranges", "bytes"}, {"Cache-Control", "no-store"}};
  response.owner = std::move(*bytes);
  const std::vector<std::uint8_t>& all = *response.owner;
  if (const auto r = parse_byte_range(range, all.size())) {
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(r->start) + "-" + std::to_string(r->end) +
                                                       "/" + std::to_string(all.size()));
    // Both ends are inclusive, hence the + 1: the range 0-0 is one byte.
    response.body =
        std::span(all).subspan(static_cast<std::size_t>(r->start), static_cast<std::size_t>(r->end - r->start + 1));
  } else {
    response.body = all;
  }
  return response;
}

}  // namespace tw::engine
