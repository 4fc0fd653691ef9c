/*
 * Puts received frames back in sequence order, decodes them and hands the pictures on. The receive
 * loop pushes one frame at a time into the reorder buffer, then pops until nothing is ready, since
 * one late frame can release a run of held ones. A gap is left by the missing frame arriving, a
 * newer keyframe, an expired wait or a full buffer; the last two skip ahead and drop frames until
 * a keyframe. The loop reports each decode result back to the buffer, because that starts or ends
 * the same dropping.
 */
#include "viewer/video.hpp"

#include <cstring>

namespace tw::session {

using std::chrono::milliseconds;

bool FrameReorder::push(ReceivedFrame frame) {
  const auto seq = frame.header.seq;
  if (frame.header.keyframe && seq > expected_) {
    // A keyframe ahead of the gap: everything older than it is no longer needed.
    expected_ = seq;
    while (!pending_.empty() && pending_.begin()->first < seq) erase(pending_.begin());
    gap_since_.reset();
  } else if (seq < expected_) {
    return false;  // too late
  }
  // A duplicate replaces the held copy; erasing it first keeps `pending_bytes_` equal to the
  // payloads held.
  if (auto it = pending_.find(seq); it != pending_.end()) erase(it);
  pending_bytes_ += frame.payload.size();
  pending_.emplace(seq, std::move(frame));

  if (pending_.size() > caps_.frames || pending_bytes_ > caps_.bytes) {
    if (pending_.begin()->first == expected_) return false;  // the next pop drains them
    skip_to_oldest();
    return true;
  }
  return false;
}

FrameReorder::Next FrameReorder::pop(Clock::time_point now, std::chrono::nanoseconds threshold) {
  for (;;) {
    if (pending_.empty()) {
      gap_since_.reset();
      return {};
    }
    auto first = pending_.begin();
    if (first->first == expected_) {
      pending_bytes_ -= first->second.payload.size();
      ReceivedFrame frame = std::move(first->second);
      pending_.erase(first);
      ++expected_;
      gap_since_.reset();
      // `expected_` has already moved past the dropped frame, so dropping opens no new gap.
      if (waiting_for_keyframe_ && !frame.header.keyframe) continue;  // neither recorded nor decoded
      return {std::move(frame), false};
    }
    // The wait is timed from the first pop that sees the gap, and later pops keep that start.
    if (!gap_since_) gap_since_ = now;
    if (now - *gap_since_ > threshold) {
      skip_to_oldest();
      return {std::nullopt, true};
    }
    return {};
  }
}

void FrameReorder::skip_to_oldest() {
  expected_ = pending_.begin()->first;
  waiting_for_keyframe_ = true;
  gap_since_.reset();
}

void FrameReorder::erase(std::map<std::uint64_t, ReceivedFrame>::iterator it) {
  pending_bytes_ -= it->second.payload.size();
  pending_.erase(it);
}

void crop_picture(std::shared_ptr<const common::Picture>& picture, std::uint32_t width, std::uint32_t height) {
  const std::size_t w = width;
  const std::size_t h = height;
  if (!picture || w == 0 || h == 0) return;
  const std::size_t pw = picture->width;
  const std::size_t ph = picture->height;
  // A 1920x1088 picture with a 1920x1080 header loses its bottom 8 rows; a picture smaller than
  // the header is left as it is.
  if ((pw == w && ph == h) || pw < w || ph < h || picture->data.size() < pw * ph * 4) return;
  auto out = std::make_shared<common::Picture>();
  out->data.resize(w * h * 4);
  out->width = w;
  out->height = h;
  for (std::size_t r = 0; r < h; ++r) {
    std::memcpy(out->data.data() + r * w * 4, picture->data.data() + r * pw * 4, w * 4);
  }
  picture = std::move(out);
}

void viewer_receive_loop(async::Receiver<ReceivedFrame> packets, std::unique_ptr<codec::VideoDecoder> decoder,
                         async::Sender<ViewerFrame> frames, DecodeShared shared) {
  FrameReorder reorder;
  while (!shared.stop->load()) {
    auto [status, packet] = packets.recv_for(milliseconds(50));
    if (status == async::RecvStatus::closed) return;
    if (packet && reorder.push(std::move(*packet))) shared.request_keyframe();

    for (;;) {
      // A round trip of 40 ms gives 2 * 40 + 150 = 230 ms. It is read again for each pop, so a new
      // estimate applies to a wait already running.
      const auto threshold = 2 * milliseconds(shared.rtt_ms->load()) + milliseconds(150);
      auto next = reorder.pop(std::chrono::steady_clock::now(), threshold);
      if (next.request_keyframe) shared.request_keyframe();
      if (!next.frame) break;

      const ReceivedFrame& q = *next.frame;
      shared.recording_tap->offer(q.header, q.payload);
      auto pictures = decoder->decode(q.payload, q.header.pts_us);
      if (!pictures) {
        shared.request_keyframe();
        reorder.decode_failed();
        continue;
      }
      reorder.decoded();
      for (auto& decoded : *pictures) {
        crop_picture(decoded.picture, q.header.width, q.header.height);
        ViewerFrame out{std::move(decoded.picture), q.received_at, q.header.seq, q.header.pts_us, q.header.keyframe};
        // Only a closed channel ends the thread; after any other result it goes on with the next
        // picture.
        if (frames.try_send(std::move(out)) == async::TrySend::closed) return;
      }
    }
  }
}

}  // namespace tw::session
