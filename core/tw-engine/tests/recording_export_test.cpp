// Recordings made by the recorder thread from real encoder output, exported, then read by
// ffprobe and decoded by ffmpeg.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "events/event_log.hpp"
#include "ffprobe.hpp"
#include "recording_support.hpp"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using namespace tw::engine::testing;

class Exported : public RecordingDir {
protected:
  /// Runs a recorder thread over the frames and returns every recording it left, narrowest first.
  std::vector<RecordingInfo> record(const std::function<void(session::RecordingTap&)>& feed) {
    auto recorder = create_recording(location_, "Office PC #2 (main)", "987 654 321");
    EXPECT_TRUE(recorder) << recorder.error().text();
    auto [tx, rx] = async::make_channel<RecordingFrame>(async::kUnbounded);
    auto events = std::make_shared<EventLog>();
    RecorderSlot slot;
    EXPECT_TRUE(slot.start({std::move(*recorder), location_, "s", std::move(rx), 0, {}, events}));
    session::RecordingTap tap;
    tap.fill(std::move(tx));
    feed(tap);
    tap.clear();
    EXPECT_TRUE(slot.take()->wait());
    EXPECT_EQ(events->drain().size(), 1u);
    auto listed = list_recording_infos(location_);
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.width < b.width; });
    return listed;
  }

  static void offer(session::RecordingTap& tap, const RecordingFrame& f) {
    session::VideoHeader header;
    header.pts_us = f.pts_us;
    header.length = static_cast<std::uint32_t>(f.data.size());
    header.width = static_cast<std::uint16_t>(f.width);
    header.height = static_cast<std::uint16_t>(f.height);
    header.keyframe = f.keyframe;
    tap.offer(header, f.data);
  }

  fs::path exported(const RecordingInfo& info) {
    auto path = export_recording_file(location_, info.id, root_ / "Videos" / "Tarnwick");
    EXPECT_TRUE(path) << path.error().text();
    return path.value_or(fs::path());
  }

  void expect_probe(const fs::path& mp4, std::uint32_t width, std::uint32_t height, int frames, double seconds) {
    auto p = probe(mp4);
    EXPECT_EQ(p["codec_name"], "h264");
    EXPECT_EQ(p["width"], std::to_string(width));
    EXPECT_EQ(p["height"], std::to_string(height));
    EXPECT_EQ(p["nb_read_frames"], std::to_string(frames));
    EXPECT_NEAR(std::stod(p["duration"].empty() ? "0" : p["duration"]), seconds, 0.002);
    EXPECT_EQ(p["size"], std::to_string(fs::file_size(mp4)));
    EXPECT_NE(p["format_name"].find("mp4"), std::string::npos);
  }
};

TEST_F(Exported, PlaysInFfmpegWithTheRecordedPictures) {
  constexpr std::uint32_t kW = 320;
  constexpr std::uint32_t kH = 240;
  constexpr int kFrames = 75;
  TestEncoder encoder(kW, kH, 3'000'000);
  const auto recordings = record([&](session::RecordingTap& tap) {
    for (int i = 0; i < kFrames; ++i) offer(tap, encoder.next(i == 30));
  });
  ASSERT_EQ(recordings.size(), 1u);
  const fs::path mp4 = exported(recordings[0]);
  EXPECT_EQ(mp4.filename(), "Tarnwick Office PC 2 main " + std::to_string(recordings[0].started) + ".mp4");
  // 75 frames of 1/30 s on the 90 kHz clock: 74 measured gaps plus the last one repeated.
  expect_probe(mp4, kW, kH, kFrames, 2.5);
  EXPECT_EQ(recordings[0].duration_ms, 2499u);

  const Ran decoded =
      run_program({"ffmpeg", "-v", "error", "-i", mp4.string(), "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
  ASSERT_EQ(decoded.status, 0);
  const std::size_t picture = std::size_t{kW} * kH * 4;
  ASSERT_EQ(decoded.out.size(), picture * kFrames);
  for (int n = 0; n < kFrames; ++n) {
    const Bytes want = encoder.picture(n);
    double error = 0;
    for (std::size_t i = 0; i < picture; i += 4) {
      for (int c = 0; c < 3; ++c) {
        error += std::abs(int(static_cast<std::uint8_t>(decoded.out[n * picture + i + c])) - int(want[i + c]));
      }
    }
    // The moving bar makes each picture its own: a lost, repeated or reordered one is far off.
    EXPECT_LT(error / (kW * kH * 3), 4.0) << "picture " << n;
  }
}

TEST_F(Exported, EachSizeExportsAsItsOwnFile) {
  TestEncoder small(128, 96);
  TestEncoder large(192, 128);
  const auto recordings = record([&](session::RecordingTap& tap) {
    for (int i = 0; i < 20; ++i) offer(tap, small.next());
    for (int i = 0; i < 31; ++i) offer(tap, large.next());
  });
  ASSERT_EQ(recordings.size(), 2u);
  const std::uint32_t widths[] = {128, 192};
  const std::uint32_t heights[] = {96, 128};
  const int frames[] = {20, 31};
  for (std::size_t i = 0; i < 2; ++i) {
    // Both started in the same second under the same peer: exporting one after the other
    // replaces the file, so each is checked as it is exported.
    const fs::path mp4 = exported(recordings[i]);
    expect_probe(mp4, widths[i], heights[i], frames[i], recordings[i].duration_ms / 1000.0);
  }
}

TEST_F(Exported, GstreamerReadsTheWholeLength) {
  // Ten seconds with a key frame every three: GStreamer's MP4 reader took the first fragment's
  // two seconds for the whole when the stream did not state its length.
  TestEncoder encoder(160, 120, 500'000);
  const auto recordings = record([&](session::RecordingTap& tap) {
    for (int i = 0; i < 300; ++i) offer(tap, encoder.next(i % 90 == 0));
  });
  ASSERT_EQ(recordings.size(), 1u);
  const fs::path mp4 = exported(recordings[0]);
  const double seconds = recordings[0].duration_ms / 1000.0;
  EXPECT_NEAR(seconds, 10.0, 0.01);
  EXPECT_NEAR(discovered_seconds(mp4), seconds, 0.002);
  expect_probe(mp4, 160, 120, 300, seconds);
}

TEST_F(Exported, ARecordingThatNeverFinishedExportsItsWholeFragments) {
  // The recorder stops without finishing (the program ended): the container ends at a chunk,
  // inside a fragment.
  auto recorder = create_recording(location_, "Desk", "1");
  ASSERT_TRUE(recorder) << recorder.error().text();
  const std::string id = recorder->info().id;
  TestEncoder encoder(320, 240, 3'000'000);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(recorder->record_access_unit(encoder.next(i % 60 == 0)));
  { const Recorder dropped = std::move(*recorder); }
  const Bytes written = written_stream(location_, id);
  std::size_t whole = 0;
  for (const Box& b : boxes(written)) whole += b.bytes.size();
  ASSERT_LT(whole, written.size()) << "the stream ends inside a box";

  const RecordingInfo info = list_recording_infos(location_).at(0);
  EXPECT_FALSE(info.complete);
  const fs::path mp4 = exported(info);
  const Bytes exported_bytes = read_file(mp4);
  auto played = open_recording(location_, id, kPlaybackLimit);
  ASSERT_TRUE(played) << played.error().text();
  EXPECT_EQ(*played, exported_bytes) << "playback hands out the same stream";

  // Every sample the export keeps decodes without an error.
  std::size_t kept = 0;
  for (const auto& f : fragments(exported_bytes)) kept += f.samples.size();
  EXPECT_GT(kept, 60u);
  const Ran decoded = run_program({"ffmpeg", "-v", "error", "-i", mp4.string(), "-f", "null", "-"}, true);
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.out, "") << "ffmpeg's complaints";
  EXPECT_EQ(probe(mp4)["nb_read_frames"], std::to_string(kept));
}
}  // namespace
}  // namespace tw::engine
