// The host's video sender, its per-frame stream tasks and the audio thread.

#include <thread>

#include <boost/asio/post.hpp>

#include "host/internal.hpp"
#include "tw/session/protocol/video.hpp"

namespace tw::session::detail {

namespace {

using Clock = std::chrono::steady_clock;

/// A frame stream holds one permit from just before it is opened until the viewer has
/// acknowledged or stopped it.
constexpr std::size_t kInFlightFrames = 8;

/// Waits for the viewer to take the whole frame (or stop it); only complete frames count as
/// delivered.
asio::awaitable<void> video_stream_task(std::unique_ptr<transport::SendStream> stream,
                                        std::shared_ptr<async::Semaphore> permits,
                                        std::shared_ptr<CaptureControl> control, std::uint64_t bytes) {
  auto outcome = co_await stream->acknowledged_or_stopped();
  if (outcome && !outcome->has_value()) control->delivered_bytes.fetch_add(bytes);
  permits->release();
}

asio::awaitable<bool> send_frame(transport::Connection& connection, const VideoPacket& packet,
                                 std::unique_ptr<transport::SendStream>& out) {
  auto stream = co_await connection.open_uni();
  if (!stream) co_return false;
  const auto head = encode_video_header(packet.header);
  const bool write_head_ok = static_cast<bool>(co_await (*stream)->write_all(head));
  if (!write_head_ok) co_return false;
  const bool write_body_ok = static_cast<bool>(co_await (*stream)->write_all(packet.payload));
  if (!write_body_ok) co_return false;
  const bool finish_ok = static_cast<bool>(co_await (*stream)->finish());
  if (!finish_ok) co_return false;
  out = std::move(*stream);
  co_return true;
}

}  // namespace

asio::awaitable<void> video_sender(async::Receiver<VideoPacket> frames,
                                   std::shared_ptr<transport::Connection> connection,
                                   std::shared_ptr<CaptureControl> control, std::shared_ptr<async::TaskGroup> tasks) {
  auto permits = std::make_shared<async::Semaphore>(tasks->executor(), kInFlightFrames);
  bool dropped_since_keyframe = false;

  for (;;) {
    auto next = co_await frames.recv();
    if (!next) co_return;  // the capture thread has returned
    VideoPacket packet = std::move(*next);

    const bool permitted = co_await permits->acquire();
    if (!permitted) co_return;  // cancelled: nobody closes the semaphore
    control->queue_delay_us.store(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - packet.enqueued).count()));

    // Only the newest waiting frame goes on.
    for (;;) {
      auto status_newer_pair = frames.try_recv();
      auto status = std::move(std::get<0>(status_newer_pair));
      auto newer = std::move(std::get<1>(status_newer_pair));
      if (status != async::RecvStatus::item) break;
      control->dropped_frames.fetch_add(1);
      control->keyframe_requested.store(true);
      dropped_since_keyframe = true;
      packet = std::move(*newer);
    }
    // After a drop the viewer gets nothing until the next keyframe.
    if (dropped_since_keyframe && !packet.header.keyframe) {
      control->dropped_frames.fetch_add(1);
      permits->release();
      continue;
    }
    if (packet.header.keyframe) dropped_since_keyframe = false;

    std::unique_ptr<transport::SendStream> stream;
    const bool send_ok = static_cast<bool>(co_await send_frame(*connection, packet, stream));
    if (!send_ok) co_return;
    tasks->spawn(video_stream_task(std::move(stream), permits, control, std::uint64_t{packet.header.length} + 30));
  }
}

void host_audio_loop(std::shared_ptr<CaptureControl> control, platform::AudioPair audio,
                     std::shared_ptr<transport::Connection> connection, asio::any_io_executor executor) {
  const auto start = Clock::now();
  std::uint16_t seq = 0;
  while (!control->stop.load()) {
    auto samples = audio.source->read(std::chrono::milliseconds(50));
    if (!samples || samples->empty()) continue;
    auto packet = audio.encoder->encode(*samples);
    if (!packet) continue;
    const auto since = Clock::now() - start;
    const auto ms = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    auto datagram = encode_audio_datagram(seq, ms, *packet);
    // The connection belongs to its executor; a failed send is ignored.
    asio::post(executor, [connection, datagram = std::move(datagram)] { (void)connection->send_datagram(datagram); });
    ++seq;
  }
}

}  // namespace tw::session::detail
