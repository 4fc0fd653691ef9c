/*
 * Builds the pieces of a fragmented MP4 with one H.264 track in memory. `init_segment` describes
 * the track once and comes first; then each fragment is a `fragment_head` followed by the data of
 * its samples, in the same order. `sample_data` turns an access unit into the form such a sample
 * needs. The NAL length size, the track id and the box sizes are agreed between these functions by
 * fixed numbers, so a change in one must be carried into the others.
 */
#include "recording/mp4_boxes.hpp"

#include <string_view>

#include "tw/codec/nal.hpp"

namespace tw::engine::recording {
namespace {

/// Big-endian box assembly into one growing buffer; `open` and `close` patch the size.
class Boxes {
public:
  // Writes a zero size to be patched by `close`. The result is an offset, not a pointer, because
  // the buffer may move as it grows.
  std::size_t open(std::string_view type) {
    const std::size_t at = out_.size();
    u32(0);
    ascii(type);
    return at;
  }
  // Version in the top byte, flags in the lower 24 bits: version 1 without flags is 01 00 00 00.
  std::size_t open_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    const std::size_t at = open(type);
    u32(std::uint32_t{version} << 24 | (flags & 0xFFFFFF));
    return at;
  }
  // The size runs from the box's own size field to the end of the buffer, so a box must be closed
  // after its last child and before its next sibling opens.
  void close(std::size_t at) {
    const auto size = static_cast<std::uint32_t>(out_.size() - at);
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void ascii(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // The identity transform: 1.0 is 0x00010000 in 16.16 format, but 0x40000000 in the last entry,
  // which is 2.30.
  void matrix() {
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
  }

  std::vector<std::uint8_t> take() { return std::move(out_); }

private:
  std::vector<std::uint8_t> out_;
};

}  // namespace

// Multiplies before dividing to keep fractions of a second, and rounds down. The cast keeps only
// the low 32 bits, so this suits durations rather than long running times.
std::uint32_t ticks_of(std::uint64_t microseconds) {
  return static_cast<std::uint32_t>(microseconds * kTrackTimescale / 1000000);
}

// `sps` and `pps` are bare NAL units without start codes, and `sps` needs at least four bytes, as
// three are read by index below.
std::vector<std::uint8_t> init_segment(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> sps,
                                       std::span<const std::uint8_t> pps) {
  Boxes b;
  const auto ftyp = b.open("ftyp");
  b.ascii("iso5");
  b.u32(512);
  b.ascii("iso5iso6mp41avc1");
  b.close(ftyp);

  const auto moov = b.open("moov");
  const auto mvhd = b.open_full("mvhd", 0, 0);
  b.u32(0);  // creation
  b.u32(0);  // modification
  // Units per second for the movie header; the samples are timed by the track's own scale in mdhd.
  b.u32(1000);
  b.u32(0);  // duration: the fragments tell it
  b.u32(0x00010000);
  b.u16(0x0100);
  b.zeros(10);
  b.matrix();
  b.zeros(24);
  b.u32(2);  // next track id
  b.close(mvhd);

  const auto trak = b.open("trak");
  // Flags 1 and 2 together: the track is enabled and used in the presentation.
  const auto tkhd = b.open_full("tkhd", 0, 3);
  b.u32(0);
  b.u32(0);
  b.u32(1);  // track id
  b.u32(0);
  b.u32(0);
  b.zeros(8);
  b.u16(0);  // layer
  b.u16(0);  // alternate group
  b.u16(0);  // volume
  b.u16(0);
  b.matrix();
  // 16.16 fixed point, so a width of 1920 is written as 0x07800000.
  b.u32((width & 0xFFFF) << 16);
  b.u32((height & 0xFFFF) << 16);
  b.close(tkhd);

  const auto mdia = b.open("mdia");
  const auto mdhd = b.open_full("mdhd", 0, 0);
  b.u32(0);
  b.u32(0);
  b.u32(kTrackTimescale);
  b.u32(0);
  // Three letters of five bits, each less 0x60: 21, 14 and 4 pack to 0x55C4.
  b.u16(0x55C4);  // "und"
  b.u16(0);
  b.close(mdhd);
  const auto hdlr = b.open_full("hdlr", 0, 0);
  b.u32(0);
  b.ascii("vide");
  b.zeros(12);
  b.ascii("Tarnwick");
  b.u8(0);
  b.close(hdlr);

  const auto minf = b.open("minf");
  const auto vmhd = b.open_full("vmhd", 0, 1);
  b.zeros(8);  // graphics mode and opcolor
  b.close(vmhd);
  const auto dinf = b.open("dinf");
  const auto dref = b.open_full("dref", 0, 0);
  b.u32(1);
  b.close(b.open_full("url ", 0, 1));  // media in this file
  b.close(dref);
  b.close(dinf);

  const auto stbl = b.open("stbl");
  const auto stsd = b.open_full("stsd", 0, 0);
  b.u32(1);
  const auto avc1 = b.open("avc1");
  b.zeros(6);
  b.u16(1);  // data reference index
  b.u16(0);
  b.u16(0);
  b.zeros(12);
  b.u16(static_cast<std::uint16_t>(width));
  b.u16(static_cast<std::uint16_t>(height));
  // 72 dpi in 16.16 format, horizontal and then vertical.
  b.u32(0x00480000);
  b.u32(0x00480000);
  b.u32(0);
  b.u16(1);  // frame count
  b.zeros(32);
  b.u16(0x0018);
  b.u16(0xFFFF);
  const auto avcc = b.open("avcC");
  b.u8(1);
  // Profile, compatibility and level, copied from behind the NAL header byte so that they agree
  // with the SPS.
  b.u8(sps[1]);
  b.u8(sps[2]);
  b.u8(sps[3]);
  // The low two bits hold the length size less one; `sample_data` must write lengths of that size.
  b.u8(0xFF);  // 4-byte NAL lengths
  b.u8(0xE1);  // one SPS
  b.u16(static_cast<std::uint16_t>(sps.size()));
  b.bytes(sps);
  b.u8(1);
  b.u16(static_cast<std::uint16_t>(pps.size()));
  b.bytes(pps);
  b.close(avcc);
  b.close(avc1);
  b.close(stsd);
  // The sample tables are required but stay empty, since the samples are listed in the fragments.
  for (std::string_view empty : {"stts", "stsc"}) {
    const auto box = b.open_full(empty, 0, 0);
    b.u32(0);
    b.close(box);
  }
  const auto stsz = b.open_full("stsz", 0, 0);
  b.u32(0);
  b.u32(0);
  b.close(stsz);
  const auto stco = b.open_full("stco", 0, 0);
  b.u32(0);
  b.close(stco);
  b.close(stbl);
  b.close(minf);
  b.close(mdia);
  b.close(trak);

  // Tells players to expect fragments. The defaults for duration, size and flags are zero because
  // each trun gives them per sample.
  const auto mvex = b.open("mvex");
  const auto trex = b.open_full("trex", 0, 0);
  b.u32(1);  // track id
  b.u32(1);  // sample description index
  b.u32(0);
  b.u32(0);
  b.u32(0);
  b.close(trex);
  b.close(mvex);
  b.close(moov);
  return b.take();
}

std::vector<std::uint8_t> fragment_head(std::uint32_t sequence, std::uint64_t decode_time,
                                        std::span<const Sample> samples) {
  const auto n = static_cast<std::uint32_t>(samples.size());
  Boxes b;
  const auto moof = b.open("moof");
  const auto mfhd = b.open_full("mfhd", 0, 0);
  b.u32(sequence);
  b.close(mfhd);
  const auto traf = b.open("traf");
  const auto tfhd = b.open_full("tfhd", 0, 0x020000);  // base offsets count from moof
  b.u32(1);
  b.close(tfhd);
  // Version 1 makes the decode time 64 bits wide.
  const auto tfdt = b.open_full("tfdt", 1, 0);
  b.u64(decode_time);
  b.close(tfdt);
  // The flags announce the data offset and, per sample, duration, size and flags; the fields below
  // must follow in that order.
  const auto trun = b.open_full("trun", 0, 0x000701);
  b.u32(n);
  // 88 bytes of moof boxes without entries, 12 per sample, and mdat's 8-byte header: two samples
  // give 120. A field added to any box above changes the 96.
  b.u32(96 + 12 * n);  // from moof's first byte to the first sample in mdat
  std::uint64_t mdat = 8;
  for (const Sample& s : samples) {
    b.u32(s.duration);
    b.u32(static_cast<std::uint32_t>(s.data.size()));
    // A key sample depends on no other; the rest depend on others and are marked as no sync point,
    // so players seek only to key samples.
    b.u32(s.key ? 0x02000000 : 0x01010000);
    mdat += s.data.size();
  }
  b.close(trun);
  b.close(traf);
  b.close(moof);
  // Written by hand, since `close` would count only the header: the samples are not in this buffer
  // but are appended by the caller.
  b.u32(static_cast<std::uint32_t>(mdat));
  b.ascii("mdat");
  return b.take();
}

std::vector<std::uint8_t> sample_data(std::span<const std::uint8_t> access_unit) {
  std::vector<std::uint8_t> out;
  // Headroom, as a three-byte start code becomes a four-byte length.
  out.reserve(access_unit.size() + 16);
  for (const codec::Nal& nal : codec::split_annexb(access_unit)) {
    // Leaves out SPS and PPS, which the avcC box already carries, and access unit delimiters. A
    // unit with nothing else gives an empty result.
    if (nal.nal_type == 7 || nal.nal_type == 8 || nal.nal_type == 9) continue;
    const auto len = static_cast<std::uint32_t>(nal.bytes.size());
    // Big-endian length in place of the start code: a NAL of 300 bytes gets 00 00 01 2C.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (24 - 8 * i)));
    out.insert(out.end(), nal.bytes.begin(), nal.bytes.end());
  }
  return out;
}

}  // namespace tw::engine::recording
