/*
 * Checks the viewer's video path from received frames to pictures, first in parts and then as a
 * running thread. FrameReorder gets made-up payloads and, where waiting matters, a clock moved by
 * hand; crop_picture gets pictures with numbered pixels. The receive loop tests feed real H.264
 * units to viewer_receive_loop through DecodeThread, which holds the far ends of its channels and
 * counts keyframe requests. One rule runs through most of them: after a lost or undecodable frame,
 * nothing is shown until a keyframe arrives.
 */
#include "viewer/video.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tw/codec/encoder.hpp"

namespace tw::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ReceivedFrame frame(std::uint64_t seq, bool key = false, std::size_t bytes = 10) {
  ReceivedFrame f;
  f.header.seq = seq;
  f.header.keyframe = key;
  f.payload.assign(bytes, static_cast<std::uint8_t>(seq));
  f.header.length = static_cast<std::uint32_t>(bytes);
  return f;
}

// Drives a FrameReorder through pushes and pops; every popped frame counts as decoded.
struct Reorder {
  FrameReorder r;
  // Moves only through at(), so time limits are tested exactly and without sleeping.
  Clock::time_point now = Clock::now();
  std::vector<std::uint64_t> out;
  int requests = 0;

  explicit Reorder(FrameReorder::Caps caps = {}) : r(caps) {}
  void push(ReceivedFrame f) {
    // Both push and pop can ask for a keyframe, push when a cap is exceeded and pop when a wait
    // runs out, so requests are counted in both places.
    if (r.push(std::move(f))) ++requests;
    drain();
  }
  void at(std::chrono::milliseconds later) {
    now += later;
    drain();
  }
  void drain() {
    for (;;) {
      auto next = r.pop(now, 150ms);
      if (next.request_keyframe) ++requests;
      if (!next.frame) {
        if (next.request_keyframe) continue;  // the decode loop drains again on its next round
        return;
      }
      out.push_back(next.frame->header.seq);
      r.decoded();
    }
  }
};

TEST(FrameReorder, PutsFramesBackInOrder) {
  Reorder t;
  t.push(frame(1, true));
  t.push(frame(3));
  t.push(frame(2));
  EXPECT_EQ(t.out, (std::vector<std::uint64_t>{1, 2, 3}));
  t.push(frame(2));  // already decoded: too late
  t.push(frame(4));
  EXPECT_EQ(t.out, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(t.requests, 0);
}

TEST(FrameReorder, MissingFrameWaitsThenSkipsToTheNextKeyframe) {
  Reorder t;
  for (std::uint64_t s : {1, 2, 4, 5}) t.push(frame(s, s == 1));
  EXPECT_EQ(t.out, (std::vector<std::uint64_t>{1, 2}));
  // The steps add up on the hand-moved clock: at 150 ms the viewer still waits for frame 3, at 151
  // ms it gives up.
  t.at(150ms);  // not yet more than the limit
  EXPECT_EQ(t.requests, 0);
  t.at(1ms);
  EXPECT_EQ(t.requests, 1);
  EXPECT_EQ(t.r.expected(), 6u) << "4 and 5 are not keyframes and were discarded";
  EXPECT_TRUE(t.r.waiting_for_keyframe());
  // Frame 6 has the expected number but is dropped all the same, because only a keyframe can
  // restart decoding.
  t.push(frame(6));
  t.push(frame(7, true));
  t.push(frame(8));
  EXPECT_EQ(t.out, (std::vector<std::uint64_t>{1, 2, 7, 8}));
}

TEST(FrameReorder, KeyframeAheadDropsWhatItMakesUseless) {
  Reorder t;
  for (std::uint64_t s = 1; s <= 5; ++s) t.push(frame(s, s == 1));
  t.push(frame(7));
  t.push(frame(8));
  EXPECT_EQ(t.r.pending(), 2u);
  // Frame 6 is missing, but keyframe 10 needs nothing before it. It plays at once, 7 and 8 are
  // released, and no request is needed.
  t.push(frame(10, true));
  EXPECT_EQ(t.out, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 10}));
  EXPECT_EQ(t.r.pending(), 0u);
  EXPECT_EQ(t.r.pending_bytes(), 0u);
  EXPECT_EQ(t.requests, 0);
}

TEST(FrameReorder, LaterCopyOfAFrameReplacesTheEarlier) {
  FrameReorder r;
  auto first = frame(2, false, 3);
  auto second = frame(2, false, 5);
  r.push(std::move(first));
  r.push(std::move(second));
  // The 3 bytes of the first copy must be taken off the total again; counting both would give 8.
  EXPECT_EQ(r.pending_bytes(), 5u);
  r.push(frame(1, true));
  auto one = r.pop(Clock::now(), 150ms);
  auto two = r.pop(Clock::now(), 150ms);
  ASSERT_TRUE(one.frame && two.frame);
  EXPECT_EQ(two.frame->payload.size(), 5u);
}

TEST(FrameReorder, DecodeFailureDiscardsUntilAKeyframe) {
  FrameReorder r;
  r.push(frame(1, true));
  ASSERT_TRUE(r.pop(Clock::now(), 150ms).frame);
  r.decode_failed();
  r.push(frame(2));
  r.push(frame(3));
  EXPECT_FALSE(r.pop(Clock::now(), 150ms).frame);
  r.push(frame(4, true));
  auto next = r.pop(Clock::now(), 150ms);
  ASSERT_TRUE(next.frame);
  EXPECT_EQ(next.frame->header.seq, 4u);
}

TEST(FrameReorder, HeldFramesAreCappedByCountAndBytes) {
  // The byte cap is far out of reach here, so the count decides: frames 3 to 6 fill the four
  // places and 7 is one too many.
  Reorder by_count(FrameReorder::Caps{4, 1u << 20});
  by_count.push(frame(1, true));
  for (std::uint64_t s = 3; s <= 6; ++s) by_count.push(frame(s));
  EXPECT_EQ(by_count.requests, 0);
  by_count.push(frame(7));
  EXPECT_EQ(by_count.requests, 1) << "a fifth held frame ends the wait for frame 2";
  EXPECT_EQ(by_count.r.pending(), 0u);
  by_count.push(frame(8, true));
  EXPECT_EQ(by_count.out, (std::vector<std::uint64_t>{1, 8}));

  // Now the bytes decide: 600 held bytes fit under 1000, but the second frame would make it 1200.
  Reorder by_bytes(FrameReorder::Caps{100, 1000});
  by_bytes.push(frame(1, true));
  by_bytes.push(frame(3, false, 600));
  EXPECT_EQ(by_bytes.requests, 0);
  by_bytes.push(frame(4, false, 600));
  EXPECT_EQ(by_bytes.requests, 1);
  EXPECT_EQ(by_bytes.r.pending_bytes(), 0u);
}

TEST(CropPicture, KeepsTheTopLeftOnlyWhenThePictureIsLarger) {
  auto picture = [](std::size_t w, std::size_t h, std::size_t bytes = 0) {
    auto p = std::make_shared<common::Picture>();
    p->width = w;
    p->height = h;
    p->data.resize(bytes != 0 ? bytes : w * h * 4);
    // All four bytes of a pixel hold its index, so any byte shows which source pixel it came from.
    for (std::size_t i = 0; i < p->data.size(); ++i) p->data[i] = static_cast<std::uint8_t>(i / 4);
    // The picture is const, so a crop shows as the caller's pointer leading to a different
    // picture.
    return std::shared_ptr<const common::Picture>(std::move(p));
  };
  struct Case {
    std::size_t pw, ph;
    std::uint32_t w, h;
    std::size_t out_w, out_h;
  };
  const Case cases[] = {
      {8, 6, 8, 4, 8, 4},  // larger: cropped
      {8, 4, 8, 6, 8, 4},  // smaller: kept
      {8, 6, 0, 4, 8, 6},  // no size in the header: kept
      {8, 6, 8, 6, 8, 6},  // equal
      {6, 6, 8, 4, 6, 6},  // narrower than the header: kept
  };
  for (const auto& c : cases) {
    auto p = picture(c.pw, c.ph);
    crop_picture(p, c.w, c.h);
    EXPECT_EQ(p->width, c.out_w);
    EXPECT_EQ(p->height, c.out_h);
    EXPECT_EQ(p->data.size(), c.out_w * c.out_h * 4);
  }
  auto p = picture(8, 6);
  crop_picture(p, 4, 2);
  // Rows are 4 pixels wide after the crop, so row 1 begins at byte 16. Copying the data without
  // skipping the cut-off right half would put pixel 4 there.
  EXPECT_EQ(p->data[4 * 4], 8) << "row 1 starts with pixel 8 of the original";
  // An 8 by 6 picture needs 192 bytes and this one has 10, so it must be left as it is rather than
  // read past its end.
  auto short_data = picture(8, 6, 10);
  crop_picture(short_data, 4, 2);
  EXPECT_EQ(short_data->width, 8u);
}

// Real H.264 units of a small moving picture, keyframes where asked.
std::vector<ReceivedFrame> encode_frames(int count, std::vector<int> keyframes = {}) {
  auto encoder = codec::new_h264_encoder();
  EXPECT_TRUE(encoder->configure(64, 48, 30, 500'000));
  std::vector<ReceivedFrame> out;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> px(64 * 48 * 4);
    for (std::size_t k = 0; k < px.size(); ++k) px[k] = static_cast<std::uint8_t>(k * 7 + i * 13);
    // Keyframes are given by sequence number, which starts at 1, while i starts at 0: asking for 6
    // forces the picture with i equal to 5.
    const bool force = std::find(keyframes.begin(), keyframes.end(), i + 1) != keyframes.end();
    auto units = encoder->encode(codec::FrameView{px, 64 * 4, std::uint64_t(i) * 33'000}, force);
    // Exactly one unit for each picture is required, since only the first is taken and numbers and
    // times come from i.
    EXPECT_TRUE(units && units->size() == 1);
    ReceivedFrame f;
    f.payload = units->front().data;
    f.header.length = static_cast<std::uint32_t>(f.payload.size());
    f.header.keyframe = units->front().keyframe;
    f.header.seq = static_cast<std::uint64_t>(i + 1);
    f.header.pts_us = std::uint64_t(i) * 33'000;
    f.header.width = 64;
    f.header.height = 48;
    out.push_back(std::move(f));
  }
  return out;
}

// The real decoder, failing on chosen frames (by presentation time) as a broken unit would.
class FailingDecoder final : public codec::VideoDecoder {
public:
  FailingDecoder(std::unique_ptr<codec::VideoDecoder> inner, std::vector<std::uint64_t> fail_pts)
      : inner_(std::move(inner)), fail_(std::move(fail_pts)) {}
  Result<std::vector<codec::DecodedFrame>> decode(std::span<const std::uint8_t> unit, std::uint64_t pts) override {
    // Counted before the failure check, so a unit that fails is still a call. The count is atomic
    // because the loop's thread raises it while the test reads it.
    ++calls;
    if (std::find(fail_.begin(), fail_.end(), pts) != fail_.end()) return fail("media foundation: broken");
    return inner_->decode(unit, pts);
  }
  std::atomic<int> calls{0};

private:
  std::unique_ptr<codec::VideoDecoder> inner_;
  std::vector<std::uint64_t> fail_;
};

struct DecodeThread {
  explicit DecodeThread(std::vector<std::uint64_t> fail_pts = {}, std::size_t frame_capacity = 8) {
    // Packets and recorded units have no limit, so the picture channel is the only one that can
    // fill up.
    auto [ptx, prx] = async::make_channel<ReceivedFrame>(async::kUnbounded);
    packets = std::move(ptx);
    auto [ftx, frx] = async::make_channel<ViewerFrame>(frame_capacity);
    frames = std::move(frx);
    auto [rtx, rrx] = async::make_channel<RecordedUnit>(async::kUnbounded);
    recorded = std::move(rrx);
    shared.stop = std::make_shared<std::atomic<bool>>(false);
    shared.rtt_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    shared.recording_tap = std::make_shared<RecordingTap>();
    shared.recording_tap->fill(std::move(rtx));
    // Captures this, so a DecodeThread must stay where it was built and outlive its thread.
    shared.request_keyframe = [this] { ++requests; };
    auto real = codec::open_h264_decoder();
    EXPECT_TRUE(real);
    auto dec = std::make_unique<FailingDecoder>(std::move(*real), std::move(fail_pts));
    // The loop's thread owns the decoder from here on. The pointer is good only while that thread
    // runs, so calls must be read before joining.
    decoder = dec.get();
    thread = std::thread(viewer_receive_loop, std::move(prx), std::move(dec), std::move(ftx), shared);
  }
  ~DecodeThread() {
    // The flag is shared with the loop's copy of shared, so setting it here reaches the thread.
    // Joining comes next because destroying a std::thread that is still joinable ends the program;
    // tests that have already joined skip it.
    shared.stop->store(true);
    if (thread.joinable()) thread.join();
  }
  void send(const ReceivedFrame& f) { ASSERT_EQ(packets.try_send(f), async::TrySend::sent); }
  std::vector<std::uint64_t> take(std::size_t n) {
    std::vector<std::uint64_t> seqs;
    while (seqs.size() < n) {
      auto [status, f] = frames.recv_for(5s);
      // A timeout or an ended channel returns what has come so far, so the comparison in the test
      // fails instead of hanging.
      if (status != async::RecvStatus::item) break;
      EXPECT_EQ(f->picture->width, 64u);
      EXPECT_EQ(f->picture->height, 48u);
      seqs.push_back(f->seq);
    }
    return seqs;
  }
  bool await_requests(int n) {
    const auto deadline = Clock::now() + 5s;
    while (requests.load() < n && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return requests.load() >= n;
  }

  async::Sender<ReceivedFrame> packets;
  async::Receiver<ViewerFrame> frames;
  async::Receiver<RecordedUnit> recorded;
  DecodeShared shared;
  std::atomic<int> requests{0};
  FailingDecoder* decoder = nullptr;
  std::thread thread;
};

TEST(ViewerReceiveLoop, DecodesOutOfOrderArrivalsInOrder) {
  auto units = encode_frames(6);
  DecodeThread t;
  for (int i : {0, 2, 1, 3, 5, 4}) t.send(units[i]);
  EXPECT_EQ(t.take(6), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.requests.load(), 0);
  // The recording tap saw every unit in decoding order, bytes unchanged.
  for (int i = 0; i < 6; ++i) {
    auto [status, unit] = t.recorded.recv_for(1s);
    ASSERT_EQ(status, async::RecvStatus::item);
    EXPECT_EQ(unit->data, units[i].payload);
    EXPECT_EQ(unit->pts_us, units[i].header.pts_us);
  }
}

TEST(ViewerReceiveLoop, LostFrameAsksForAKeyframeAndResumesAtIt) {
  auto units = encode_frames(8, {6});
  DecodeThread t;
  for (int i : {0, 1, 3, 4}) t.send(units[i]);  // frame 3 never comes
  EXPECT_EQ(t.take(2), (std::vector<std::uint64_t>{1, 2}));
  // The later frames are held back until the request is seen. Keyframe 6 arriving sooner would end
  // the wait for frame 3 by itself, and no request would be made.
  ASSERT_TRUE(t.await_requests(1));
  for (int i : {5, 6, 7}) t.send(units[i]);
  EXPECT_EQ(t.take(3), (std::vector<std::uint64_t>{6, 7, 8}));
  // The five calls are frames 1, 2, 6, 7 and 8.
  EXPECT_EQ(t.decoder->calls.load(), 5) << "frames 4 and 5 are discarded undecoded";
}

TEST(ViewerReceiveLoop, DecodeFailureAsksForAKeyframeAndSkipsUntilOne) {
  auto units = encode_frames(6, {5});
  // Makes frame 2 fail; the decoder is told times, not sequence numbers, so the frame is picked by
  // its presentation time.
  DecodeThread t({units[1].header.pts_us});
  for (const auto& u : units) t.send(u);
  EXPECT_EQ(t.take(3), (std::vector<std::uint64_t>{1, 5, 6}));
  EXPECT_EQ(t.requests.load(), 1);
  // The four are 1, 2, 5 and 6: frame 2 is recorded although it fails to decode, because a unit
  // reaches the tap before the decoder.
  EXPECT_EQ(t.recorded.size(), 4u) << "frames 3 and 4 are not recorded";
}

TEST(ViewerReceiveLoop, FullPictureChannelDropsPicturesNotFrames) {
  auto units = encode_frames(12);
  DecodeThread t({}, 8);
  for (const auto& u : units) t.send(u);
  // Every unit is decoded (and recorded) although nobody takes pictures.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(t.recorded.recv_for(5s).first, async::RecvStatus::item);
  // A recorded unit may not have reached the decoder yet, so the call count gets time to catch up.
  const auto deadline = Clock::now() + 5s;
  while (t.decoder->calls.load() < 12 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(t.decoder->calls.load(), 12);
  // Ending the packet channel lets the thread finish its last picture and stop (the decoder goes
  // with it), so nothing can reach the picture channel after the checks below.
  t.packets.reset();
  t.thread.join();
  // The first eight pictures fill the channel and those of frames 9 to 12 are dropped: a full
  // channel loses the newest, not the oldest.
  EXPECT_EQ(t.take(8), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_NE(t.frames.recv_for(100ms).first, async::RecvStatus::item);
  EXPECT_EQ(t.requests.load(), 0) << "a lost picture leaves decoding intact";
}

TEST(ViewerReceiveLoop, EndsWhenStoppedOrWhenEitherChannelEnds) {
  {
    DecodeThread t;
    // In each of the three cases the check is that join returns; a loop that missed its signal
    // would hang the test.
    t.shared.stop->store(true);
    t.thread.join();
  }
  {
    DecodeThread t;
    t.packets.reset();
    t.thread.join();
  }
  {
    auto units = encode_frames(1);
    DecodeThread t;
    t.frames.close();
    // The loop finds out that nobody takes pictures when it has one to deliver, so a unit is sent
    // after closing.
    t.send(units[0]);
    t.thread.join();
  }
}

}  // namespace
}  // namespace tw::session
