#pragma once
// What the recording tests share: a fresh folder with a real secure store, byte helpers, a
// reader of MP4 boxes, and H.264 access units from the real encoder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recording/container.hpp"
#include "recording/recording.hpp"
#include "tw/codec/encoder.hpp"
#include "tw/common/encoding.hpp"
#include "tw/crypto/secure_store.hpp"

namespace tw::engine::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\n') digits.push_back(c);
  auto bytes = common::hex_decode(digits);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(Bytes{});
}

inline Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// A data directory of its own per test, with the real secure store in its "secure" folder.
class RecordingDir : public ::testing::Test {
protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            ("tw-rec-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto store = crypto::open_secure_store(root_ / "secure");
    ASSERT_TRUE(store) << store.error().text();
    location_ = recordings_location(root_, *store);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  RecordingsLocation location_;
};

/// The plaintext of a recording's container as the recorder wrote it, before playback or export
/// finish it.
inline Bytes written_stream(const RecordingsLocation& location, const std::string& id) {
  auto key = recording::recording_key(*location.store, location.key_lock);
  EXPECT_TRUE(key) << key.error().text();
  const int fd = ::open((location.folder / (id + ".twrec")).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << id;
  Bytes plain;
  if (!key || fd < 0) return plain;
  auto read = recording::decrypt_recording_into(fd, *key, [&plain](std::span<const std::uint8_t> p) -> Result<void> {
    plain.insert(plain.end(), p.begin(), p.end());
    return {};
  });
  ::close(fd);
  EXPECT_TRUE(read) << read.error().text();
  return plain;
}

/// One box of an MP4 byte stream.
struct Box {
  std::string type;
  std::size_t offset = 0;               ///< of the box's first byte in the walked bytes
  std::span<const std::uint8_t> bytes;  ///< the whole box
  std::span<const std::uint8_t> payload() const { return bytes.subspan(8); }
};

inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

/// The boxes that follow one another in `bytes`; a box that runs past the end stops the walk.
inline std::vector<Box> boxes(std::span<const std::uint8_t> bytes, std::size_t base = 0) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = be32(bytes, at);
    if (size < 8 || at + size > bytes.size()) break;
    out.push_back(
        {std::string(reinterpret_cast<const char*>(bytes.data() + at + 4), 4), base + at, bytes.subspan(at, size)});
    at += size;
  }
  return out;
}

/// What a fragment's trun says about its samples.
struct TrunSample {
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const TrunSample&, const TrunSample&) = default;
};

struct Fragment {
  std::uint32_t moof_size = 0;
  std::uint32_t sequence = 0;
  std::uint64_t decode_time = 0;
  std::uint32_t data_offset = 0;
  std::vector<TrunSample> samples;
};

/// The fragments of a stream, from their moof boxes.
inline std::vector<Fragment> fragments(std::span<const std::uint8_t> stream) {
  std::vector<Fragment> out;
  for (const Box& moof : boxes(stream)) {
    if (moof.type != "moof") continue;
    Fragment f;
    f.moof_size = static_cast<std::uint32_t>(moof.bytes.size());
    for (const Box& child : boxes(moof.payload())) {
      if (child.type == "mfhd") f.sequence = be32(child.payload(), 4);
      if (child.type != "traf") continue;
      for (const Box& t : boxes(child.payload())) {
        const auto p = t.payload();
        if (t.type == "tfdt") f.decode_time = std::uint64_t{be32(p, 4)} << 32 | be32(p, 8);
        if (t.type == "trun") {
          const std::uint32_t n = be32(p, 4);
          f.data_offset = be32(p, 8);
          for (std::uint32_t i = 0; i < n; ++i)
            f.samples.push_back({be32(p, 12 + 12 * i), be32(p, 16 + 12 * i), be32(p, 20 + 12 * i)});
        }
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

/// Access units of a moving test picture from the real H.264 encoder, with 30 fps times.
class TestEncoder {
public:
  TestEncoder(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate = 400'000)
      : width_(width), height_(height), encoder_(codec::new_h264_encoder()) {
    auto configured = encoder_->configure(width, height, 30, bitrate);
    EXPECT_TRUE(configured) << configured.error().text();
  }

  /// The BGRA picture of frame `n`: a bar that moves one step a frame over a fixed gradient.
  Bytes picture(std::uint64_t n) const {
    Bytes px(std::size_t{width_} * height_ * 4);
    const std::uint32_t bar = static_cast<std::uint32_t>((n * 8) % width_);
    for (std::uint32_t y = 0; y < height_; ++y) {
      for (std::uint32_t x = 0; x < width_; ++x) {
        std::uint8_t* p = &px[(std::size_t{y} * width_ + x) * 4];
        const bool in_bar = x >= bar && x < bar + 16;
        p[0] = in_bar ? 255 : static_cast<std::uint8_t>(x * 255 / width_);
        p[1] = in_bar ? 255 : static_cast<std::uint8_t>(y * 255 / height_);
        p[2] = in_bar ? 255 : 64;
        p[3] = 255;
      }
    }
    return px;
  }

  /// The next access unit as the recording tap hands it on.
  RecordingFrame next(bool force_key = false) {
    const std::uint64_t n = count_++;
    const Bytes px = picture(n);
    const std::uint64_t pts = start_us_ + n * 1'000'000 / 30;
    auto units = encoder_->encode({px, std::size_t{width_} * 4, pts}, force_key || n == 0);
    EXPECT_TRUE(units && units->size() == 1);
    if (!units || units->empty()) return {};
    return RecordingFrame{std::move(units->front().data), pts, width_, height_, units->front().keyframe};
  }

  std::uint64_t count() const { return count_; }

private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::unique_ptr<codec::VideoEncoder> encoder_;
  std::uint64_t count_ = 0;
  std::uint64_t start_us_ = 5'000'000;
};

}  // namespace tw::engine::testing
