#include "host/capture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "tw/common/utf8.hpp"

namespace tw::session {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

struct EncoderSetup {
  bool configured = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
};

}  // namespace

bool env_switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && common::valid_utf8(v);
}

void host_stream_loop(std::unique_ptr<capture::Capturer> capturer, std::unique_ptr<codec::VideoEncoder> encoder,
                      std::shared_ptr<CaptureControl> control, async::Sender<VideoPacket> frames,
                      std::uint32_t start_monitor) {
  const bool timing = env_switch_on("TW_SESSION_TIMING");
  if (control->stop.load()) return;

  const auto start = Clock::now();
  auto deadline = start;
  std::uint32_t current = start_monitor;
  std::optional<capture::CapturedFrame> last;  // the last encoded picture
  EncoderSetup setup;
  std::uint64_t counter = 0;
  double encode_ms_sum = 0;
  std::uint64_t encode_count = 0;

  // A failing grab or a still screen starts the next pass early, so the stop flag is looked at
  // on every pass, not only after an encode.
  while (!control->stop.load()) {
    if (auto m = control->take_pending_monitor()) {
      if (capturer->select_monitor(*m)) {
        last.reset();
        setup.configured = false;
        current = *m;
        control->shown_monitor.store(*m);
      }
    }
    const std::uint32_t fps = std::max<std::uint32_t>(control->target_fps.load(), 1);

    // The screen is not read before the frame's deadline: a grab takes the change it reports, so
    // a picture taken early and not sent would hide the last change until the screen moved again.
    // Waiting in short steps keeps the stop flag, keyframe requests and monitor switches prompt.
    const bool keyframe = control->keyframe_requested.load();
    const auto now = Clock::now();
    if (now < deadline && !keyframe) {
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, milliseconds(10)));
      continue;
    }

    // From the deadline on, wait for a change until the still screen's refresh is due; a
    // requested keyframe waits for none.
    const auto refresh_at = deadline + milliseconds(500);
    const auto timeout = keyframe ? Clock::duration(milliseconds(1))
                                  : std::clamp<Clock::duration>(refresh_at - now, milliseconds(1), milliseconds(100));
    const auto grab_started = Clock::now();
    auto grabbed = capturer->grab(timeout);
    if (!grabbed) {
      std::this_thread::sleep_for(milliseconds(50));
      continue;
    }

    std::optional<capture::CapturedFrame> fresh;
    if (!grabbed->has_value()) {
      // A still screen is refreshed about every half second, a requested keyframe comes at once.
      if (!control->keyframe_requested.load() && Clock::now() < refresh_at) continue;
      if (!last) continue;
    } else {
      fresh = std::move(**grabbed);
    }
    const capture::CapturedFrame& picture = fresh ? *fresh : *last;

    const auto taken = Clock::now();
    const auto pts_us = static_cast<std::uint64_t>(std::chrono::duration_cast<microseconds>(taken - start).count());
    // The next frame is due one interval after this grab began, so that the time a grab takes does
    // not stretch every frame interval; but at least half an interval after the picture, so that a
    // grab that waited long for a change is not followed at once by another.
    const auto interval = microseconds(1'000'000 / fps);
    deadline = std::max(grab_started + interval, taken + interval / 2);

    const std::uint32_t width = picture.width & ~1u;
    const std::uint32_t height = picture.height & ~1u;
    const std::uint32_t bitrate = control->target_bitrate.load();
    if (!setup.configured || width != setup.width || height != setup.height || fps != setup.fps) {
      if (!encoder->configure(width, height, fps, bitrate)) continue;
      control->keyframe_requested.store(true);
      setup = {true, width, height, fps, bitrate};
    } else if (bitrate != setup.bitrate) {
      encoder->set_bitrate(bitrate);
      setup.bitrate = bitrate;
    }

    const bool force = control->keyframe_requested.exchange(false);
    const auto encode_start = Clock::now();
    codec::FrameView view{picture.pixels(), picture.stride, pts_us, picture.format, picture.height, picture.picture};
    auto units = encoder->encode(view, force);
    if (!units) continue;
    if (timing) {
      encode_ms_sum += std::chrono::duration<double, std::milli>(Clock::now() - encode_start).count();
      if (++encode_count % 60 == 0) {
        std::printf("[host] avg encode (incl. colour conversion) %.1f ms over %llu frames\n",
                    encode_ms_sum / static_cast<double>(encode_count), static_cast<unsigned long long>(encode_count));
        std::fflush(stdout);
      }
    }

    if (fresh) last = std::move(fresh);

    for (auto& unit : *units) {
      ++counter;
      VideoPacket packet;
      packet.header = VideoHeader{counter,
                                  pts_us,
                                  static_cast<std::uint32_t>(unit.data.size()),
                                  static_cast<std::uint16_t>(width),
                                  static_cast<std::uint16_t>(height),
                                  static_cast<std::uint8_t>(current),
                                  unit.keyframe};
      packet.payload = std::move(unit.data);
      packet.enqueued = Clock::now();
      const std::uint64_t bytes = std::uint64_t{packet.header.length} + kVideoHeaderSize;
      switch (frames.try_send(std::move(packet))) {
        case async::TrySend::sent: control->encoded_bytes.fetch_add(bytes); break;
        case async::TrySend::full:
          control->dropped_frames.fetch_add(1);
          control->keyframe_requested.store(true);
          break;
        case async::TrySend::closed: return;
      }
    }
  }
}

}  // namespace tw::session
