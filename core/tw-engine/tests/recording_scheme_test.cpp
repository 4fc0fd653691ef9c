/*
 * Checks how recordings are served to a player as HTTP-like responses. A path gives the recording
 * id, a range header gives an inclusive byte span, and the cache either holds the decrypted stream
 * or calls the loader for it. The loader here is a counting fake over fixed byte vectors, so the
 * tests can tell a cached answer from a fresh load. The cache holds one recording at a time, which
 * is why the order of requests inside a test decides the expected counts.
 */
#include "tw/engine/recording_scheme.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace tw::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Byte i holds i modulo 256, so a slice shows which offset it came from: index 19 holds 19, while
// index 256 starts again at 0.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(RecordingScheme, ByteRanges) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t total;
    std::optional<ByteRange> range;
  };
  // The expected spans include both ends. An end past the stream is clamped, so 10-999999 of 1000
  // becomes 10-999, and a suffix longer than the stream gives all of it, so -500 of 300 becomes
  // 0-299. A start of 2^64 does not fit 64 bits and is refused, whereas an end of 2^64-1 still
  // fits and is clamped to 999.
  const Case cases[] = {
      {"bytes=0-", 1000, ByteRange{0, 999}},
      {"bytes=0-0", 1000, ByteRange{0, 0}},
      {"bytes=10-999999", 1000, ByteRange{10, 999}},
      {"bytes=999-999", 1000, ByteRange{999, 999}},
      {"bytes=-500", 300, ByteRange{0, 299}},
      {"bytes=-100", 1000, ByteRange{900, 999}},
      {"bytes=+5-+9", 1000, ByteRange{5, 9}},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=100-50", 1000, std::nullopt},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=0-1,5-9", 1000, std::nullopt},
      {"Bytes=0-1", 1000, std::nullopt},
      {"bytes=+", 1000, std::nullopt},
      {"bytes=", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=a-", 1000, std::nullopt},
      {"bytes=-5-", 1000, std::nullopt},
      {"bytes= 0-1", 1000, std::nullopt},
      {"bytes=0-1 ", 1000, std::nullopt},
      {"bytes=18446744073709551616-", 1000, std::nullopt},
      {"bytes=0-18446744073709551615", 1000, ByteRange{0, 999}},
      {"bytes=0-\x01", 1000, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {std::nullopt, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(parse_byte_range(header, c.total), c.range) << c.header.value_or("(none)") << " of " << c.total;
  }
}

TEST(RecordingScheme, PathsNameRecordings) {
  for (const char* path : {"/1700000000-0a1b2c3d", "/1700000000-0a1b2c3d.mp4", "//1700000000-0a1b2c3d.mp4",
                           "1700000000-0a1b2c3d.mp4.mp4"}) {
    EXPECT_EQ(recording_id_from_path(path), "1700000000-0a1b2c3d") << path;
  }
  EXPECT_EQ(recording_id_from_path("/a%2Eb"), "a%2Eb") << "nothing is decoded";
  // Removing the slash and the suffix leaves nothing, and the result is an empty id, not an error.
  EXPECT_EQ(recording_id_from_path("/.mp4"), "");
}

/// A loader over fixed streams that counts its loads.
struct Loads {
  std::map<std::string, Bytes> streams;
  std::map<std::string, int> count;
  // The returned function captures this, so the Loads object must outlive it. The count goes up
  // before the lookup, so failed loads are counted too. Nothing here locks the maps, so the
  // threaded test relies on the cache running one load at a time.
  RecordingLoader loader() {
    return [this](std::string_view id) -> Result<Bytes> {
      ++count[std::string(id)];
      auto it = streams.find(std::string(id));
      if (it == streams.end()) return fail("unknown recording");
      return it->second;
    };
  }
};

std::string body_text(const SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(RecordingScheme, Answers) {
  RecordingCache cache;
  Loads loads;
  loads.streams["a"] = counting(1000);
  loads.streams["empty"] = {};
  const Headers video = {{"Content-Type", "video/mp4"}, {"Accept-Ranges", "bytes"}, {"Cache-Control", "no-store"}};

  // An empty loader stands for recordings that cannot be served yet.
  const auto not_ready = recordings_protocol(cache, {}, "/a.mp4", std::nullopt);
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.headers, (Headers{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(body_text(not_ready), "not ready");

  const auto whole = recordings_protocol(cache, loads.loader(), "/a.mp4", std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers, video);
  EXPECT_EQ(Bytes(whole.body.begin(), whole.body.end()), counting(1000));

  // "//a" and "/a.mp4" name the same id, so this request is answered from the stream the previous
  // one loaded.
  const auto part = recordings_protocol(cache, loads.loader(), "//a", "bytes=10-19");
  EXPECT_EQ(part.status, 206);
  Headers ranged = video;
  ranged.emplace_back("Content-Range", "bytes 10-19/1000");
  EXPECT_EQ(part.headers, ranged);
  const Bytes all = counting(1000);
  // The range 10-19 includes its last byte, which makes ten bytes and an exclusive end iterator of
  // 20.
  EXPECT_EQ(Bytes(part.body.begin(), part.body.end()), Bytes(all.begin() + 10, all.begin() + 20));

  const auto unusable = recordings_protocol(cache, loads.loader(), "/a", "bytes=5-1");
  EXPECT_EQ(unusable.status, 200);
  // An unusable range is ignored and the whole stream is sent, instead of an error status.
  EXPECT_EQ(unusable.body.size(), 1000u);
  EXPECT_EQ(loads.count["a"], 1) << "one decryption serves every request";

  // A failed load answers 404 with its text and keeps what the cache held.
  const auto missing = recordings_protocol(cache, loads.loader(), "/nope.mp4", "bytes=0-");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers, (Headers{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(body_text(missing), "unknown recording");
  EXPECT_EQ(recordings_protocol(cache, loads.loader(), "/a", std::nullopt).status, 200);
  EXPECT_EQ(loads.count["a"], 1);

  // An empty stream: 200 and no body, even with a range.
  const auto empty = recordings_protocol(cache, loads.loader(), "/empty", "bytes=0-");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.empty());

  // Another recording replaced the cached one; a response already built keeps its bytes.
  EXPECT_EQ(recordings_protocol(cache, loads.loader(), "/a", std::nullopt).status, 200);
  // The request for the empty recording took the cache's only place, so "a" had to be loaded a
  // second time.
  EXPECT_EQ(loads.count["a"], 2);
  cache.release();
  // The first response was built from the first load and still reads correctly after both the
  // replacement and the release.
  EXPECT_EQ(Bytes(whole.body.begin(), whole.body.end()), counting(1000));
  EXPECT_EQ(recordings_protocol(cache, loads.loader(), "/a", std::nullopt).status, 200);
  EXPECT_EQ(loads.count["a"], 3) << "released: the next request loads again";
}

TEST(RecordingScheme, ConcurrentRequestsLoadOnce) {
  RecordingCache cache;
  Loads loads;
  loads.streams["a"] = counting(100);
  const RecordingLoader loader = loads.loader();
  std::vector<std::thread> requests;
  std::vector<std::uint16_t> status(8);
  for (std::size_t i = 0; i < status.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of status, so the vector needs no lock, and it is read only after the joins.
    requests.emplace_back([&, i] { status[i] = recordings_protocol(cache, loader, "/a.mp4", "bytes=0-9").status; });
  }
  for (auto& t : requests) t.join();
  EXPECT_EQ(status, std::vector<std::uint16_t>(8, 206));
  EXPECT_EQ(loads.count["a"], 1);
}

}  // namespace
}  // namespace tw::engine
