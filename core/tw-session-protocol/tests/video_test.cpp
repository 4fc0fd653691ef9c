/*
 * Pins the byte layout of the video header and of the mouse and audio datagrams, and the parsers'
 * refusals. Expected bytes are written out by hand, so an encoder and parser that drift together
 * still fail. The last test feeds sequence numbers through one stateful order check.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tw/session/protocol/video.hpp"

namespace tw::session {
namespace {

TEST(VideoHeader, EncodesAndParses) {
  const VideoHeader h{1, 0x0102030405060708, 16'777'216, 1920, 1080, 2, true};
  const auto b = encode_video_header(h);
  // Wire order differs from field order: after two 8-byte numbers come the 2 and the keyframe
  // flag, then width, height and size. All are big-endian, so 1920 is 0x07 0x80.
  const std::vector<std::uint8_t> want = {'T', 'W', 'V', '1', 0, 0, 0, 0,    0,    0,    0,    1,    1, 2, 3,
                                          4,   5,   6,   7,   8, 2, 1, 0x07, 0x80, 0x04, 0x38, 0x01, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), want);
  EXPECT_EQ(parse_video_header(b), h);
  // A longer buffer: only the first 30 bytes count.
  std::vector<std::uint8_t> more(b.begin(), b.end());
  more.push_back(0x65);
  EXPECT_EQ(parse_video_header(more), h);
}

TEST(VideoHeader, Refusals) {
  const auto good = encode_video_header(VideoHeader{});
  EXPECT_EQ(parse_video_header(std::span(good).first(29)).error().text(), "malformed message: bad video header");
  for (std::size_t i = 0; i < 4; ++i) {
    auto bad = good;
    bad[i] ^= 0x20;
    EXPECT_EQ(parse_video_header(bad).error().text(), "malformed message: bad video header") << i;
  }
  auto big = encode_video_header(VideoHeader{0, 0, 16'777'216, 0, 0, 0, false});
  // Byte 29 is the size's lowest, so this goes one past the largest size accepted.
  big[29] = 1;  // 16,777,217
  auto r = parse_video_header(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::too_large);
  EXPECT_EQ(r.error().size(), 16'777'217u);
  auto key = good;
  // Any nonzero flag byte, here 7, must read as a keyframe.
  key[21] = 7;
  EXPECT_TRUE(parse_video_header(key)->keyframe);
}

TEST(Datagrams, MouseAndAudio) {
  const auto m = encode_mouse_datagram(MouseDatagram{299, 65535, 0});
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.end()),
            (std::vector<std::uint8_t>{0xA1, 0x01, 0x2B, 0xFF, 0xFF, 0, 0}));
  EXPECT_EQ(parse_mouse_datagram(m), (MouseDatagram{299, 65535, 0}));
  // Unlike the video header, a mouse datagram must be exactly 7 bytes.
  std::vector<std::uint8_t> eight(m.begin(), m.end());
  eight.push_back(0);
  EXPECT_FALSE(parse_mouse_datagram(eight));
  auto audio_kind = m;
  audio_kind[0] = 0xA2;
  EXPECT_FALSE(parse_mouse_datagram(audio_kind));
  EXPECT_FALSE(parse_audio_datagram(audio_kind));  // 7 bytes: no payload

  const std::uint8_t payload[] = {9, 8};
  const auto a = encode_audio_datagram(65535, 0x01020304, payload);
  EXPECT_EQ(a, (std::vector<std::uint8_t>{0xA2, 0xFF, 0xFF, 1, 2, 3, 4, 9, 8}));
  const auto parsed = parse_audio_datagram(a);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->seq, 65535);
  EXPECT_EQ(std::vector<std::uint8_t>(parsed->payload.begin(), parsed->payload.end()),
            (std::vector<std::uint8_t>{9, 8}));
}

TEST(Datagrams, MouseOrderInWrapAroundArithmetic) {
  struct Step {
    std::uint16_t seq;
    bool newer;
  };
  // Newer means 1 to 32767 ahead modulo 65536: from 10, 65535 is 65525 ahead and refused, 32777 is
  // 32767 ahead and passes.
  const Step steps[] = {{9, true},     {5, false},    {9, false}, {10, true},    {65535, false},
                        {32777, true}, {65535, true}, {0, true},  {65535, false}};
  MouseOrder order;
  for (const auto& s : steps) {
    EXPECT_EQ(order.is_newer(s.seq), s.newer) << s.seq;
    // Refused numbers must not move the reference.
    if (s.newer) order.accept(s.seq);
  }
}

}  // namespace
}  // namespace tw::session
