/*
 * Feeds small hand-made H.264 access units to a recorder and checks the fragmented MP4 that comes
 * out, first as the writer left it in the container, then as the finisher hands it to players. The
 * fixture opens a recorder under a fixed id, the tests push frames through it and close it, and
 * only then read the stream back. Two golden streams pin the exact bytes. The other tests parse
 * boxes to check sample durations, fragment cuts, total lengths and the key frame index, also for
 * streams cut short or fed in pieces.
 */
#include "recording/recorder_state.hpp"

#include <gtest/gtest.h>

#include "recording/mp4_finish.hpp"

#include "recording/store.hpp"
#include "recording_support.hpp"

namespace tw::engine::recording {
namespace {

using namespace tw::engine::testing;

// The SPS goes into avcC whole, and its bytes 1 to 3 (42 c0 1e) are repeated there as profile,
// compatibility and level. Changing it or the PPS changes avcC and the size of each box around it
// in both golden streams.
const Bytes kSps = hex("6742c01e8c8d40");
const Bytes kPps = hex("68ce3c80");

/// An access unit in Annex B form: NAL units behind 4-byte start codes.
Bytes annexb(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& nal : nals) {
    // The start code is four bytes, the same width as the length that replaces it in mdat, so a
    // sample's size there equals the Annex B size of the NAL units it keeps.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// Access unit delimiter, SPS, PPS and a 6-byte IDR slice. Just the slice reaches mdat, behind a
// 4-byte length, so this unit is a sample of 10 bytes; the parameter sets live in avcC instead.
RecordingFrame key_unit(std::uint64_t time_us, std::uint32_t w = 320, std::uint32_t h = 240) {
  return {annexb({hex("09f0"), kSps, kPps, hex("658880abcdef")}), time_us, w, h, true};
}
// A single 2-byte non-IDR slice, which makes a sample of 4 + 2 = 6 bytes. The sizes 10 and 6 in
// the expected tables come from these two helpers.
RecordingFrame delta_unit(std::uint64_t time_us, std::uint32_t w = 320, std::uint32_t h = 240) {
  return {annexb({hex("419a")}), time_us, w, h, false};
}

class Mp4 : public RecordingDir {
protected:
  // The fixed start time and random part give the id "1700000000-00c0ffee", from which the tests
  // build the file names. The code is passed with spaces on purpose: the finished info is expected
  // to hold "123456789".
  Recorder make() {
    auto r = create_recording(location_, "Desk", "123 456 789", NewRecordingId{1700000000, 0x00c0ffee});
    EXPECT_TRUE(r) << r.error().text();
    return std::move(*r);
  }
  /// The writer's own bytes, as they stand in the container (playback and export finish them).
  Bytes stream() { return written_stream(location_, "1700000000-00c0ffee"); }
  // Pushes one frame and checks its outcome, which is a successful result even when the frame is
  // skipped or has another size. The helper returns void because ASSERT_TRUE needs that, and a
  // fatal failure leaves the helper, not the test that called it.
  void record(Recorder& r, const RecordingFrame& f, AccessUnitOutcome want = AccessUnitOutcome::written) {
    auto got = r.record_access_unit(f);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want) << "frame at " << f.pts_us;
  }
};

// The boxes as their tables lay them out, worked out apart from this code.
const Bytes kInitSegment =
    hex("00000020 66747970 69736f35 00000200 69736f3569736f366d70343161766331"  // ftyp
        "00000261 6d6f6f76"                                                     // moov
        "0000006c 6d766864 00000000 00000000 00000000 000003e8 00000000 00010000 0100 00000000000000000000"
        "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000"
        "000000000000000000000000000000000000000000000000 00000002"  // mvhd
        "000001c5 7472616b"                                          // trak
        "0000005c 746b6864 00000003 00000000 00000000 00000001 00000000 00000000 0000000000000000"
        "0000 0000 0000 0000 00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000"
        "40000000 01400000 00f00000"                                                // tkhd, 320 x 240 in 16.16
        "00000161 6d646961"                                                         // mdia
        "00000020 6d646864 00000000 00000000 00000000 00015f90 00000000 55c4 0000"  // mdhd
        "00000029 68646c72 00000000 00000000 76696465 000000000000000000000000 5461726e7769636b00"  // hdlr
        "00000110 6d696e66"                                                                         // minf
        "00000014 766d6864 00000001 0000 000000000000"                                              // vmhd
        "00000024 64696e66 0000001c 64726566 00000000 00000001 0000000c 75726c20 00000001"          // dinf
        "000000d0 7374626c"                                                                         // stbl
        "00000084 73747364 00000000 00000001"                                                       // stsd
        "00000074 61766331 000000000000 0001 0000 0000 000000000000000000000000 0140 00f0"
        "00480000 00480000 00000000 0001"
        "0000000000000000000000000000000000000000000000000000000000000000 0018 ffff"                   // avc1
        "0000001e 61766343 01 42 c0 1e ff e1 0007 6742c01e8c8d40 01 0004 68ce3c80"                     // avcC
        "00000010 73747473 00000000 00000000"                                                          // stts
        "00000010 73747363 00000000 00000000"                                                          // stsc
        "00000014 7374737a 00000000 00000000 00000000"                                                 // stsz
        "00000010 7374636f 00000000 00000000"                                                          // stco
        "00000028 6d766578 00000020 74726578 00000000 00000001 00000001 00000000 00000000 00000000");  // mvex

// Worked example of the sizes: moof is 88 + 12 × 2 = 112 bytes (0x70), and the samples start after
// mdat's 8-byte header, at 120 (0x78) from the start of moof. The 33,333 µs between the frames are
// 2999.97 ticks of 1/90000 s, cut to 2999. The last sample has no successor and repeats that
// duration.
const Bytes kTwoSampleFragment =
    hex("00000070 6d6f6f66"                                        // moof, 88 + 12 × 2
        "00000010 6d666864 00000000 00000001"                      // mfhd: sequence 1
        "00000058 74726166"                                        // traf
        "00000010 74666864 00020000 00000001"                      // tfhd: base is moof
        "00000014 74666474 01000000 0000000000000000"              // tfdt: decode time 0
        "0000002c 7472756e 00000701 00000002 00000078"             // trun: 2 samples, offset 120
        "00000bb7 0000000a 02000000"                               //   2999 ticks, key
        "00000bb7 00000006 01010000"                               //   2999 ticks, not key
        "00000018 6d646174 00000006 658880abcdef 00000002 419a");  // mdat

// Pins the writer's output byte for byte. The first frame comes at 1 s, yet the decode time in
// tfdt is 0: times in the stream count from the first written sample.
TEST_F(Mp4, GoldenInitSegmentAndTwoSampleFragment) {
  Recorder r = make();
  record(r, key_unit(1'000'000));
  // A trailing zero byte belongs to no NAL unit.
  record(r, {annexb({hex("419a00")}), 1'033'333, 320, 240, false});
  // The result has two layers: the outer one carries an error, the inner one is empty when no
  // frame was written. Both must be checked before the info is used.
  auto info = r.finish();
  ASSERT_TRUE(info && *info) << (info ? "nothing recorded" : info.error().text());

  Bytes want = kInitSegment;
  want.insert(want.end(), kTwoSampleFragment.begin(), kTwoSampleFragment.end());
  EXPECT_EQ(stream(), want);
  // The size in the info is that of the container file on disk, not of the MP4 stream inside it,
  // so it is read from the file rather than worked out.
  const std::uint64_t size = fs::file_size(root_ / "recordings" / "1700000000-00c0ffee.twrec");
  // The 66 is 5998 ticks × 1000 / 90000 = 66.6 ms, rounded down.
  EXPECT_EQ(**info, (RecordingInfo{"1700000000-00c0ffee", "Desk", "123456789", 1700000000, 66, size, 320, 240, true}));
  const Bytes text = read_file(root_ / "recordings" / "1700000000-00c0ffee.json");
  // The JSON file beside the container must say the same as what finish() returned, so the two
  // cannot drift apart unnoticed.
  auto sidecar = deserialize_recording_info(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(*sidecar, **info);
}

// A stream can start only at a frame that is marked as key and brings usable parameter sets, since
// the init segment is built from them. Skipped frames must leave no trace in the samples or their
// timing.
TEST_F(Mp4, NothingIsWrittenBeforeAKeyFrameWithParameterSets) {
  Recorder r = make();
  for (int i = 0; i < 10; ++i) record(r, delta_unit(i * 33'333), AccessUnitOutcome::skipped);
  record(r, {annexb({kPps, hex("658880")}), 400'000, 320, 240, true}, AccessUnitOutcome::skipped);  // no SPS
  record(r, {annexb({hex("674200"), kPps, hex("658880")}), 433'333, 320, 240, true},
         AccessUnitOutcome::skipped);  // SPS of 3 bytes
  record(r, key_unit(466'666));
  // Once writing has begun, a unit with nothing but a delimiter and parameter sets is still
  // skipped, as it holds no picture. It shares its time with the next frame, which is written as
  // usual.
  record(r, {annexb({hex("09f0"), kSps, kPps}), 500'000, 320, 240, false}, AccessUnitOutcome::skipped);
  record(r, delta_unit(500'000));
  // A frame of another size is reported to the caller and not written, because the init segment
  // already states 320 x 240. The recorder stays usable: finish() succeeds and the fragment holds
  // two samples.
  record(r, delta_unit(500'000, 640, 480), AccessUnitOutcome::size_changed);
  auto info = r.finish();
  ASSERT_TRUE(info && *info);
  const Bytes s = stream();
  ASSERT_EQ(Bytes(s.begin(), s.begin() + kInitSegment.size()), kInitSegment);
  const auto f = fragments(s);
  ASSERT_EQ(f.size(), 1u);
  // The gap from 466,666 to 500,000 µs is 33,334 µs, or 3000 ticks. The difference has to be
  // converted, not the two times: 41,999 and 45,000 ticks, each rounded down first, would give
  // 3001.
  EXPECT_EQ(f[0].samples, (std::vector<TrunSample>{{3000, 10, 0x02000000}, {3000, 6, 0x01010000}}));
}

// A sample's duration is the gap to the next one. Where that gap comes to no ticks, the previous
// duration is used again, or 3000 (1/30 s) if there is none yet, so no sample ends up with a
// length of zero.
TEST_F(Mp4, SampleDurations) {
  Recorder r = make();
  const std::uint64_t t = 7'000'000;
  record(r, key_unit(t));
  record(r, delta_unit(t));                   // equal times: the first sample takes 3000
  record(r, delta_unit(t + 11));              // 11 µs is 0 ticks: the last duration again
  record(r, delta_unit(t + 11 + 1'000'000));  // one second: 90,000 ticks
  record(r, delta_unit(t + 5));               // time going back counts as 0: the last duration
  auto info = r.finish();
  ASSERT_TRUE(info && *info);
  const auto f = fragments(stream());
  ASSERT_EQ(f.size(), 1u);
  std::vector<std::uint32_t> durations;
  for (const auto& s : f[0].samples) durations.push_back(s.duration);
  // Two frames take the 3000 default, the third gets the one-second gap, and the fourth and the
  // last repeat 90,000. The sum is 276,000 ticks, or 3066 ms.
  EXPECT_EQ(durations, (std::vector<std::uint32_t>{3000, 3000, 90000, 90000, 90000}));
  EXPECT_EQ((*info)->duration_ms, (3000 + 3000 + 3 * 90000) * 1000 / 90000);
}

// A fragment closes at 60 samples or ahead of a key frame, whichever comes first. The key frame is
// then the second sample of its fragment, not the first, and the finisher's index has to allow for
// that.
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
  // Running sum of the durations so far. Each fragment's decode time must equal it exactly, or
  // players would see gaps or overlaps between fragments.
  std::uint64_t decode_time = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].sequence, i + 1);
    EXPECT_EQ(f[i].decode_time, decode_time);
    // The samples begin right behind moof and the 8-byte mdat header, so this offset is always the
    // moof size plus 8: for 60 samples 808 and 816.
    EXPECT_EQ(f[i].data_offset, 96 + 12 * f[i].samples.size());
    EXPECT_EQ(f[i].moof_size, 88 + 12 * f[i].samples.size());
    for (const auto& s : f[i].samples) decode_time += s.duration;
  }
  EXPECT_EQ(f[0].data_offset, 816u);
  EXPECT_EQ(f[0].moof_size, 808u);
  // 0x02000000 marks a sample that depends on no other, 0x01010000 one that does and is no sync
  // point. The last fragment therefore opens with a dependent sample (299) and has its key frame
  // (300) second.
  EXPECT_EQ(f[0].samples[0].flags, 0x02000000u);
  EXPECT_EQ(f[5].samples[0].flags, 0x01010000u);
  EXPECT_EQ(f[5].samples[1].flags, 0x02000000u);
}

// With a single frame there is no gap to measure, so it takes the default 3000 ticks, 33 ms. After
// finish() both calls report an error instead of touching the closed file.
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

// Both files exist as soon as the recorder is created. If no frame was accepted, finish() removes
// them and returns an empty info, which is success and not an error.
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

// ---- the stream finished for players ----

// The golden stream above as playback and export hand it out: 66 ms long (5998 ticks) in mvhd,
// tkhd and a mehd that opens mvex, and an index of its one fragment.
const Bytes kFinishedTwoSampleStream =
    hex("00000020 66747970 69736f35 00000200 69736f3569736f366d70343161766331"  // ftyp
        "00000271 6d6f6f76"                                                     // moov, 16 bytes more
        "0000006c 6d766864 00000000 00000000 00000000 000003e8 00000042 00010000 0100 00000000000000000000"
        "00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000"
        "000000000000000000000000000000000000000000000000 00000002"  // mvhd: 66 ms
        "000001c5 7472616b"                                          // trak
        "0000005c 746b6864 00000003 00000000 00000000 00000001 00000000 00000042 0000000000000000"
        "0000 0000 0000 0000 00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000"
        "40000000 01400000 00f00000"                                                                // tkhd: 66 ms
        "00000161 6d646961"                                                                         // mdia
        "00000020 6d646864 00000000 00000000 00000000 00015f90 00000000 55c4 0000"                  // mdhd
        "00000029 68646c72 00000000 00000000 76696465 000000000000000000000000 5461726e7769636b00"  // hdlr
        "00000110 6d696e66"                                                                         // minf
        "00000014 766d6864 00000001 0000 000000000000"                                              // vmhd
        "00000024 64696e66 0000001c 64726566 00000000 00000001 0000000c 75726c20 00000001"          // dinf
        "000000d0 7374626c"                                                                         // stbl
        "00000084 73747364 00000000 00000001"                                                       // stsd
        "00000074 61766331 000000000000 0001 0000 0000 000000000000000000000000 0140 00f0"
        "00480000 00480000 00000000 0001"
        "0000000000000000000000000000000000000000000000000000000000000000 0018 ffff"  // avc1
        "0000001e 61766343 01 42 c0 1e ff e1 0007 6742c01e8c8d40 01 0004 68ce3c80"    // avcC
        "00000010 73747473 00000000 00000000"                                         // stts
        "00000010 73747363 00000000 00000000"                                         // stsc
        "00000014 7374737a 00000000 00000000 00000000"                                // stsz
        "00000010 7374636f 00000000 00000000"                                         // stco
        "00000038 6d766578 00000010 6d656864 00000000 00000042"                       // mvex, mehd: 66 ms
        "00000020 74726578 00000000 00000001 00000001 00000000 00000000 00000000"     // trex
        // the fragment unchanged, now at 657 (0x291)
        "00000070 6d6f6f66 00000010 6d666864 00000000 00000001 00000058 74726166"
        "00000010 74666864 00020000 00000001 00000014 74666474 01000000 0000000000000000"
        "0000002c 7472756e 00000701 00000002 00000078 00000bb7 0000000a 02000000 00000bb7 00000006 01010000"
        "00000018 6d646174 00000006 658880abcdef 00000002 419a"
        "00000043 6d667261"                                      // mfra
        "0000002b 74667261 01000000 00000001 00000000 00000001"  // tfra: track 1, one entry
        "0000000000000000 0000000000000291 01 01 01"             //   time 0, moof 657, sample 1
        "00000010 6d66726f 00000000 00000043");                  // mfro: mfra's size

/// What a finished stream states about itself, read apart from the finisher.
struct Finished {
  std::vector<std::string> types;  ///< its top-level boxes
  std::uint32_t mvhd = 0, tkhd = 0;
  // Stays empty when mvex does not open with a mehd, which keeps a missing box apart from a stated
  // length of 0 ms.
  std::optional<std::uint32_t> mehd;
  std::vector<IndexEntry> index;
  std::uint32_t mfro = 0;
};

// Walks the boxes with its own fixed offsets, counted from the end of each 8-byte box header, so a
// mistake in the finisher is not repeated here. It relies on tkhd coming first in trak, and on
// tfra and then mfro in mfra; at() throws if a child is missing.
Finished read_finished(std::span<const std::uint8_t> stream) {
  Finished f;
  std::size_t covered = 0;
  for (const Box& top : boxes(stream)) {
    f.types.push_back(top.type);
    covered += top.bytes.size();
    if (top.type == "moov") {
      for (const Box& b : boxes(top.payload())) {
        // The duration follows version and flags, two dates and the timescale, 4 bytes each, hence
        // 16. In tkhd a track id and a reserved field stand before it instead of the timescale,
        // hence 20.
        if (b.type == "mvhd") f.mvhd = be32(b.payload(), 16);
        if (b.type == "trak") f.tkhd = be32(boxes(b.payload()).at(0).payload(), 20);
        if (b.type == "mvex" && boxes(b.payload()).at(0).type == "mehd") {
          f.mehd = be32(boxes(b.payload()).at(0).payload(), 4);
        }
      }
    }
    if (top.type == "mfra") {
      const auto parts = boxes(top.payload());
      const auto tfra = parts.at(0).payload();
      EXPECT_EQ(be32(tfra, 0), 0x01000000u) << "version 1";
      EXPECT_EQ(be32(tfra, 8), 0u) << "one byte each for traf, trun and sample numbers";
      // Entries start after 16 bytes of fields and take 19 bytes each: 8 for the time, 8 for the
      // moof offset, and one each for the traf, trun and sample numbers.
      for (std::uint32_t i = 0, n = be32(tfra, 12); i < n; ++i) {
        const auto e = tfra.subspan(16 + 19 * i, 19);
        EXPECT_EQ(e[16], 1) << "traf";
        f.index.push_back({std::uint64_t{be32(e, 0)} << 32 | be32(e, 4), std::uint64_t{be32(e, 8)} << 32 | be32(e, 12),
                           e[17], e[18]});
      }
      f.mfro = be32(parts.at(1).payload(), 4);
    }
  }
  EXPECT_EQ(covered, stream.size()) << "whole boxes only";
  return f;
}

// Pins the finished bytes and checks that opening the recording gives the same. The inserted mehd
// moves the fragment by 16 bytes: the writer's moof stands at 32 + 609 = 641, the finished one at
// 657, which is what the index must name.
TEST_F(Mp4, FinishedStreamStatesItsLengthAndIndexesItsFragments) {
  Recorder r = make();
  record(r, key_unit(1'000'000));
  record(r, delta_unit(1'033'333));
  ASSERT_TRUE(r.finish());
  const Bytes written = stream();
  EXPECT_EQ(finish_stream(written), kFinishedTwoSampleStream);
  // What the recordings scheme and the export hand out.
  auto played = open_recording(location_, "1700000000-00c0ffee", kPlaybackLimit);
  ASSERT_TRUE(played) << played.error().text();
  EXPECT_EQ(*played, kFinishedTwoSampleStream);
}

// Cuts the written stream at every possible length, as if writing had stopped there, and checks
// that the finisher keeps the whole fragments before the cut and describes exactly those.
TEST_F(Mp4, FinishedStreamKeepsWholeFragmentsOnly) {
  // Three fragments, cut before the key frames at 1 s and 2 s; 75 access units at 30 fps.
  Recorder r = make();
  for (std::uint64_t n = 0; n < 75; ++n) {
    const std::uint64_t t = n * 1'000'000 / 30;
    record(r, n % 30 == 0 ? key_unit(t) : delta_unit(t));
  }
  ASSERT_TRUE(r.finish());
  const Bytes written = stream();
  const auto top = boxes(written);
  // ftyp, moov and three pairs of moof and mdat, of 29, 30 and 16 samples. So fragment i has its
  // moof at index 2 + 2i and its mdat at 3 + 2i, which the loop below uses.
  ASSERT_EQ(top.size(), 8u);
  const std::size_t init_end = top[2].offset;
  const auto all = fragments(written);

  for (std::size_t n = 0; n <= written.size(); ++n) {
    SCOPED_TRACE("first " + std::to_string(n) + " bytes");
    const Bytes finished = finish_stream(std::span(written).first(n));
    // Without a whole moov there is nothing to play, so the result is empty rather than a broken
    // head.
    if (n < init_end) {
      EXPECT_TRUE(finished.empty()) << "nothing whole";
      continue;
    }
    // The fragments whose mdat ends within the first n bytes.
    std::size_t whole = 0;
    while (whole < 3 && top[3 + 2 * whole].offset + top[3 + 2 * whole].bytes.size() <= n) ++whole;
    std::vector<std::string> types{"ftyp", "moov"};
    std::uint64_t ticks = 0;
    std::vector<IndexEntry> index;
    for (std::size_t i = 0; i < whole; ++i) {
      types.insert(types.end(), {"moof", "mdat"});
      // The key frame is the first sample of the first fragment and the second of the others.
      const std::uint32_t key = i == 0 ? 0 : 1;
      ASSERT_EQ(all[i].samples[key].flags, 0x02000000u);
      // When the key frame is second, its time is the fragment's decode time plus the first
      // sample's duration. The offset adds the 16 bytes of mehd, and sample numbers count from 1.
      index.push_back(
          {all[i].decode_time + (key == 0 ? 0 : all[i].samples[0].duration), top[2 + 2 * i].offset + 16, 1, key + 1});
      for (const auto& s : all[i].samples) ticks += s.duration;
    }
    // A cut that leaves the init segment alone gives a valid stream with no mfra and a length of 0
    // in mvhd, tkhd and mehd.
    if (whole > 0) types.push_back("mfra");
    const Finished f = read_finished(finished);
    EXPECT_EQ(f.types, types);
    EXPECT_EQ(f.mvhd, ticks * 1000 / 90000);
    EXPECT_EQ(f.tkhd, f.mvhd);
    EXPECT_EQ(f.mehd, f.mvhd);
    EXPECT_EQ(f.index, index);
    const std::size_t index_size = whole > 0 ? boxes(finished).back().bytes.size() : 0;
    if (whole > 0) {
      EXPECT_EQ(f.mfro, index_size);
    }
    // The kept fragments are the writer's bytes, 16 bytes further on.
    EXPECT_TRUE(std::equal(finished.begin() + static_cast<std::ptrdiff_t>(init_end + 16),
                           finished.end() - static_cast<std::ptrdiff_t>(index_size),
                           written.begin() + static_cast<std::ptrdiff_t>(init_end)));
  }

  // Fed in pieces of any size, as the container's chunks arrive, the result is the same.
  const Bytes whole = finish_stream(written);
  // Pieces of 1 byte split every box header across calls, while 4096 exceeds this stream's 2291
  // bytes and feeds it in one go.
  for (std::size_t piece : {1, 7, 100, 4096}) {
    Bytes out;
    StreamFinisher finisher([&out](std::span<const std::uint8_t> b) -> Result<void> {
      out.insert(out.end(), b.begin(), b.end());
      return {};
    });
    for (std::size_t at = 0; at < written.size(); at += piece) {
      ASSERT_TRUE(finisher.feed(std::span(written).subspan(at, std::min(piece, written.size() - at))));
    }
    // The bytes passed to the sink are not yet the finished stream. What end() returns has to be
    // applied to them, after the last feed, before they match.
    apply_stream_end(out, finisher.end());
    EXPECT_EQ(out, whole) << "pieces of " << piece;
  }
}

// Key frames come every 0.2 s, but entries must lie at least half a second apart. After 0 the one
// at 0.4 s is too near and 0.6 s is kept, and so on to 3.0 s; the last key frame, at 3.4 s, is too
// near again.
TEST_F(Mp4, FinishedIndexHoldsAtMostTwoEntriesASecond) {
  // At 25 fps a key frame every 5 access units (0.2 s), each opening a fragment: the index keeps
  // those at 0, 0.6, 1.2 ... 3.0 s.
  Recorder r = make();
  for (std::uint64_t n = 0; n < 90; ++n) record(r, n % 5 == 0 ? key_unit(n * 40'000) : delta_unit(n * 40'000));
  ASSERT_TRUE(r.finish());
  const Bytes written = stream();
  ASSERT_EQ(fragments(written).size(), 18u);
  const Bytes finished = finish_stream(written);
  const Finished f = read_finished(finished);
  ASSERT_EQ(f.index.size(), 6u);
  for (std::size_t i = 0; i < f.index.size(); ++i) {
    // 0.6 s at 90,000 ticks a second is 54,000.
    EXPECT_EQ(f.index[i].time, i * 54000);
    // Each entry names a key frame of the fragment it points at.
    const auto moof = boxes(std::span(finished).subspan(static_cast<std::size_t>(f.index[i].moof_offset))).at(0);
    ASSERT_EQ(moof.type, "moof");
    const Fragment fragment = fragments(moof.bytes).at(0);
    EXPECT_EQ(fragment.samples.at(f.index[i].sample_number - 1).flags, 0x02000000u);
  }
}

// Input that the finisher cannot or need not complete must come out byte for byte as it went in,
// not empty as a cut fragmented stream does.
TEST_F(Mp4, StreamsOfAnotherKindPassUnchanged) {
  // A moov without mvex (not fragmented), one with a mehd already, and bytes that are no MP4.
  Bytes plain_movie = kInitSegment;
  // mvex is the last box in moov and 0x28 bytes long, so cutting the tail removes it whole. The
  // moov size must follow: it stands behind the 32-byte ftyp, and its low two bytes are at 34 and
  // 35.
  plain_movie.resize(plain_movie.size() - 0x28);
  plain_movie[34] = 0x02;
  plain_movie[35] = 0x39;  // moov 0x261 - 0x28
  plain_movie.insert(plain_movie.end(), kTwoSampleFragment.begin(), kTwoSampleFragment.end());
  Bytes with_mehd = kInitSegment;
  with_mehd.resize(with_mehd.size() - 0x28);
  const Bytes mvex =
      hex("00000038 6d766578 00000010 6d656864 00000000 00000bb8"
          "00000020 74726578 00000000 00000001 00000001 00000000 00000000 00000000");
  with_mehd.insert(with_mehd.end(), mvex.begin(), mvex.end());
  // The size is now 0x239 without the old mvex plus 0x38 for the new one, 0x271. The mehd already
  // states 3000 ms (0xbb8), which must survive.
  with_mehd[34] = 0x02;
  with_mehd[35] = 0x71;
  Bytes other(300);
  // The first four bytes, 00 01 02 03, read as a box size of 66,051, far more than the 300 bytes
  // there are.
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::uint8_t>(i);
  for (const Bytes& s : {plain_movie, with_mehd, other}) EXPECT_EQ(finish_stream(s), s);
}

}  // namespace
}  // namespace tw::engine::recording
