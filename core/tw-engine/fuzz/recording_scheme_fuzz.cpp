// The recordings scheme's answers to what a page asks: a run of requests, each a path and maybe
// a Range header, against a cache over three recordings ("a" of 1000 bytes, "e" empty, "m" of
// 70,000) and nothing else. Every answer must be one of the scheme's, its body the bytes its
// status and Content-Range say, and the cache must load a recording only when it holds another.
//
// Input: requests, each
//   flags (1): bit 0 a Range header follows; bit 1 the engine is not there (503); bit 2 the
//              cache is emptied first, as `recording_release` does
//   path length (1), path, [range length (1), range]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw/engine/recording_scheme.hpp"

namespace {

using namespace tw::engine;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<std::uint8_t>& stream_of(std::string_view id) {
  static const std::vector<std::uint8_t> a = [] {
    std::vector<std::uint8_t> b(1000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
  }();
  static const std::vector<std::uint8_t> empty;
  static const std::vector<std::uint8_t> m(70000, 0x5A);
  return id == "a" ? a : id == "e" ? empty : m;
}

bool known(std::string_view id) { return id == "a" || id == "e" || id == "m"; }

std::string header(const SchemeResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  RecordingCache cache;
  std::optional<std::string> cached;
  int loads = 0;
  const RecordingLoader load = [&loads](std::string_view id) -> tw::Result<std::vector<std::uint8_t>> {
    ++loads;
    if (!known(id)) return tw::fail("unknown recording");
    return stream_of(id);
  };

  while (in.size() >= 2) {
    const std::uint8_t flags = in[0];
    const std::size_t path_length = std::min<std::size_t>(in[1], in.size() - 2);
    const std::string path(reinterpret_cast<const char*>(in.data() + 2), path_length);
    in = in.subspan(2 + path_length);
    std::optional<std::string> range;
    if (flags & 1 && !in.empty()) {
      const std::size_t range_length = std::min<std::size_t>(in[0], in.size() - 1);
      range.emplace(reinterpret_cast<const char*>(in.data() + 1), range_length);
      in = in.subspan(1 + range_length);
    }
    if (flags & 4) {
      cache.release();
      cached.reset();
    }

    const int loads_before = loads;
    const auto r = recordings_protocol(cache, flags & 2 ? RecordingLoader{} : load, path,
                                       range ? std::optional<std::string_view>(*range) : std::nullopt);
    const std::string id = recording_id_from_path(path);
    if (flags & 2) {
      check(r.status == 503 && loads == loads_before);
      continue;
    }
    // A recording is loaded only when the cache holds another one.
    check(loads == loads_before + (cached == id ? 0 : 1));
    if (!known(id)) {
      check(r.status == 404 &&
            std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size()) == "unknown recording");
      continue;
    }
    cached = id;
    const auto& whole = stream_of(id);
    check(r.owner && *r.owner == whole);
    check(header(r, "Content-Type") == "video/mp4" && header(r, "Accept-Ranges") == "bytes");
    // The body lies inside the shared copy.
    check(r.body.empty() ||
          (r.body.data() >= r.owner->data() && r.body.data() + r.body.size() <= r.owner->data() + r.owner->size()));
    const auto parsed = parse_byte_range(range ? std::optional<std::string_view>(*range) : std::nullopt, whole.size());
    if (!parsed) {
      check(r.status == 200 && r.body.size() == whole.size() && header(r, "Content-Range").empty());
      continue;
    }
    check(r.status == 206);
    unsigned long long start = 0, end = 0, total = 0;
    check(std::sscanf(header(r, "Content-Range").c_str(), "bytes %llu-%llu/%llu", &start, &end, &total) == 3);
    check(start == parsed->start && end == parsed->end && total == whole.size());
    check(start <= end && end < total && r.body.size() == end - start + 1);
    check(r.body.data() == r.owner->data() + start);
  }
  return 0;
}
