#include "recording/recorder_state.hpp"

#include <gtest/gtest.h>

#include "recording/store.hpp"
#include "recording_support.hpp"

namespace tw::engine::recording {
namespace {

using namespace tw::engine::testing;

const Bytes kSps = hex("6742c01e8c8d40");
const Bytes kPps = hex("68ce3c80");

/// An access unit in Annex B form: NAL units behind 4-byte start codes.
Bytes annexb(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

RecordingFrame key_unit(std::uint64_t time_us, std::uint32_t w = 320, std::uint32_t h = 240) {
  return {annexb({hex("09f0"), kSps, kPps, hex("658880abcdef")}), time_us, w, h, true};
}
RecordingFrame delta_unit(std::uint64_t time_us, std::uint32_t w = 320, std::uint32_t h = 240) {
  return {annexb({hex("419a")}), time_us, w, h, false};
}

class Mp4 : public RecordingDir {
protected:
  Recorder make() {
    auto r = create_recording(location_, "Desk", "123 456 789", NewRecordingId{1700000000, 0x00c0ffee});
    EXPECT_TRUE(r) << r.error().text();
    return std::move(*r);
  }
  Bytes stream() {
    auto plain = open_recording(location_, "1700000000-00c0ffee", kPlaybackLimit);
    EXPECT_TRUE(plain) << plain.error().text();
    return plain.value_or(Bytes{});
  }
  void record(Recorder& r, const RecordingFrame& f, AccessUnitOutcome want = AccessUnitOutcome::written) {
    auto got = r.record_access_unit(f);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want) << "frame at " << f.pts_us;
  }
};

// The boxes as their tables lay them out, worked out apart from this code.
const Bytes kInitSegment = hex(
    "00000020 66747970 69736f35 00000200 69736f3569736f366d70343161766331"  // ftyp
    "00000261 6d6f6f76"                                                       // moov
    "0000006c 6d766864 00000000 00000000 00000000 000003e8 00000000 00010000 0100 00000000000000000000"
    "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000"
    "000000000000000000000000000000000000000000000000 00000002"              // mvhd
    "000001c5 7472616b"                                                       // trak
    "0000005c 746b6864 00000003 00000000 00000000 00000001 00000000 00000000 0000000000000000"
    "0000 0000 0000 0000 00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000"
    "40000000 01400000 00f00000"                                              // tkhd, 320 x 240 in 16.16
    "00000161 6d646961"                                                       // mdia
    "00000020 6d646864 00000000 00000000 00000000 00015f90 00000000 55c4 0000"  // mdhd
    "00000029 68646c72 00000000 00000000 76696465 000000000000000000000000 5461726e7769636b00"  // hdlr
    "00000110 6d696e66"                                                       // minf
    "00000014 766d6864 00000001 0000 000000000000"                            // vmhd
    "00000024 64696e66 0000001c 64726566 00000000 00000001 0000000c 75726c20 00000001"  // dinf
    "000000d0 7374626c"                                                       // stbl
    "00000084 73747364 00000000 00000001"                                     // stsd
    "00000074 61766331 000000000000 0001 0000 0000 000000000000000000000000 0140 00f0"
    "00480000 00480000 00000000 0001"
    "0000000000000000000000000000000000000000000000000000000000000000 0018 ffff"  // avc1
    "0000001e 61766343 01 42 c0 1e ff e1 0007 6742c01e8c8d40 01 0004 68ce3c80"  // avcC
    "00000010 73747473 00000000 00000000"                                     // stts
    "00000010 73747363 00000000 00000000"                                     // stsc
    "00000014 7374737a 00000000 00000000 00000000"                            // stsz
    "00000010 7374636f 00000000 00000000"                                     // stco
    "00000028 6d766578 00000020 74726578 00000000 00000001 00000001 00000000 00000000 00000000");  // mvex

const Bytes kTwoSampleFragment = hex(
    "00000070 6d6f6f66"                                                       // moof, 88 + 12 × 2
    "00000010 6d666864 00000000 00000001"                                     // mfhd: sequence 1
    "00000058 74726166"                                                       // traf
    "00000010 74666864 00020000 00000001"                                     // tfhd: base is moof
    "00000014 74666474 01000000 0000000000000000"                             // tfdt: decode time 0
    "0000002c 7472756e 00000701 00000002 00000078"                            // trun: 2 samples, offset 120
    "00000bb7 0000000a 02000000"                                              //   2999 ticks, key
    "00000bb7 00000006 01010000"                                              //   2999 ticks, not key
    "00000018 6d646174 00000006 658880abcdef 00000002 419a");                 // mdat

TEST_F(Mp4, GoldenInitSegmentAndTwoSampleFragment) {
  Recorder r = make();
  record(r, key_unit(1'000'000));
  // A trailing zero byte belongs to no NAL unit.
  record(r, {annexb({hex("419a00")}), 1'033'333, 320, 240, false});
  auto info = r.finish();
  ASSERT_TRUE(info && *info) << (info ? "nothing recorded" : info.error().text());

  Bytes want = kInitSegment;
  want.insert(want.end(), kTwoSampleFragment.begin(), kTwoSampleFragment.end());
  EXPECT_EQ(stream(), want);
  const std::uint64_t size = fs::file_size(root_ / "recordings" / "1700000000-00c0ffee.twrec");
  EXPECT_EQ(**info, (RecordingInfo{"1700000000-00c0ffee", "Desk", "123456789", 1700000000, 66, size, 320, 240, true}));
  const Bytes text = read_file(root_ / "recordings" / "1700000000-00c0ffee.json");
  auto sidecar = deserialize_recording_info(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(*sidecar, **info);
}

TEST_F(Mp4, NothingIsWrittenBeforeAKeyFrameWithParameterSets) {
  Recorder r = make();
  for (int i = 0; i < 10; ++i) record(r, delta_unit(i * 33'333), AccessUnitOutcome::skipped);
  record(r, {annexb({kPps, hex("658880")}), 400'000, 320, 240, true}, AccessUnitOutcome::skipped);  // no SPS
  record(r, {annexb({hex("674200"), kPps, hex("658880")}), 433'333, 320, 240, true},
         AccessUnitOutcome::skipped);  // SPS of 3 bytes
  record(r, key_unit(466'666));
  record(r, {annexb({hex("09f0"), kSps, kPps}), 500'000, 320, 240, false}, AccessUnitOutcome::skipped);
  record(r, delta_unit(500'000));
  record(r, delta_unit(500'000, 640, 480), AccessUnitOutcome::size_changed);
  auto info = r.finish();
  ASSERT_TRUE(info && *info);
  const Bytes s = stream();
  ASSERT_EQ(Bytes(s.begin(), s.begin() + kInitSegment.size()), kInitSegment);
  const auto f = fragments(s);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].samples, (std::vector<TrunSample>{{3000, 10, 0x02000000}, {3000, 6, 0x01010000}}));
}

TEST_F(Mp4, SampleDurations) {
  Recorder r = make();
  const std::uint64_t t = 7'000'000;
  record(r, key_unit(t));
  record(r, delta_unit(t));                  // equal times: the first sample takes 3000
  record(r, delta_unit(t + 11));             // 11 µs is 0 ticks: the last duration again
  record(r, delta_unit(t + 11 + 1'000'000));  // one second: 90,000 ticks
  record(r, delta_unit(t + 5));              // time going back counts as 0: the last duration
  auto info = r.finish();
  ASSERT_TRUE(info && *info);
  const auto f = fragments(stream());
  ASSERT_EQ(f.size(), 1u);
  std::vector<std::uint32_t> durations;
  for (const auto& s : f[0].samples) durations.push_back(s.duration);
  EXPECT_EQ(durations, (std::vector<std::uint32_t>{3000, 3000, 90000, 90000, 90000}));
  EXPECT_EQ((*info)->duration_ms, (3000 + 3000 + 3 * 90000) * 1000 / 90000);
}

TEST_F(Mp4, FragmentsHoldSixtySamplesAndStartAtTheSampleBeforeAKeyFrame) {
  Recorder r = make();
  for (std::uint64_t n = 0; n < 305; ++n) {
    const std::uint64_t t = n * 1'000'000 / 30;
    record(r, n % 300 == 0 ? key_unit(t) : delta_unit(t));
  }
  ASSERT_TRUE(r.finish());
  const auto f = fragments(stream());
  std::vector<std::size_t> sizes;
  for (const auto& frag : f) sizes.push_back(frag.samples.size());
  // 0-239 in fours of 60; the key frame 300 cuts 240-298, so 299 opens the last fragment.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{60, 60, 60, 60, 59, 6}));
  std::uint64_t decode_time = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].sequence, i + 1);
    EXPECT_EQ(f[i].decode_time, decode_time);
    EXPECT_EQ(f[i].data_offset, 96 + 12 * f[i].samples.size());
    EXPECT_EQ(f[i].moof_size, 88 + 12 * f[i].samples.size());
    for (const auto& s : f[i].samples) decode_time += s.duration;
  }
  EXPECT_EQ(f[0].data_offset, 816u);
  EXPECT_EQ(f[0].moof_size, 808u);
  EXPECT_EQ(f[0].samples[0].flags, 0x02000000u);
  EXPECT_EQ(f[5].samples[0].flags, 0x01010000u);
  EXPECT_EQ(f[5].samples[1].flags, 0x02000000u);
}

TEST_F(Mp4, OneAccessUnitAndClosedRecorders) {
  Recorder r = make();
  record(r, key_unit(0));
  auto info = r.finish();
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->duration_ms, 33u);
  EXPECT_EQ(fragments(stream())[0].samples, (std::vector<TrunSample>{{3000, 10, 0x02000000}}));
  EXPECT_EQ(r.finish().error().text(), "recording closed");
  EXPECT_EQ(r.record_access_unit(key_unit(1)).error().text(), "recording closed");
}

TEST_F(Mp4, RecordingWithoutAcceptedFramesLeavesNoFiles) {
  Recorder r = make();
  ASSERT_TRUE(fs::exists(root_ / "recordings" / "1700000000-00c0ffee.twrec"));
  ASSERT_TRUE(fs::exists(root_ / "recordings" / "1700000000-00c0ffee.json"));
  record(r, delta_unit(0), AccessUnitOutcome::skipped);
  auto info = r.finish();
  ASSERT_TRUE(info);
  EXPECT_FALSE(*info);
  EXPECT_TRUE(fs::is_empty(root_ / "recordings"));
}

}  // namespace
}  // namespace tw::engine::recording
