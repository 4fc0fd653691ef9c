/*
 * Rewrites H.264 sequence parameter sets so that a decoder need not hold pictures back for
 * reordering. normalize_access_unit splits a unit and passes each SPS to rewrite_sps, which
 * removes the escaping, copies the fields through a BitReader and BitWriter pair, appends a fresh
 * VUI and escapes the result again. The copy is strictly sequential: a field read wrongly would
 * shift all those after it. Input that cannot be parsed yields an empty optional, and the original
 * SPS is then kept.
 */
#include "tw/codec/sps.hpp"

#include <algorithm>

#include "tw/codec/nal.hpp"

namespace tw::codec {

std::optional<bool> BitReader::read_bit() {
  if (position_ >= data_.size() * 8) return std::nullopt;
  // Bits are taken from the most significant end of each byte.
  const bool bit = (data_[position_ / 8] >> (7 - position_ % 8)) & 1;
  ++position_;
  return bit;
}

std::optional<std::uint32_t> BitReader::read_bits(unsigned count) {
  // The length is checked before any bit is consumed, so a refused read leaves the position
  // unchanged and the dereference below cannot hit an empty value.
  if (count > 32 || bits_left() < count) return std::nullopt;
  std::uint64_t value = 0;
  for (unsigned i = 0; i < count; ++i) value = value << 1 | (*read_bit() ? 1 : 0);
  return static_cast<std::uint32_t>(value);
}

// Unsigned Exp-Golomb: count the leading zeros, then read that many bits after the 1. For 00101
// there are two zeros and the tail 01, so the result is (4 - 1) + 1 = 4. Unlike read_bits, a
// failure here may already have consumed bits.
std::optional<std::uint32_t> BitReader::read_ue() {
  unsigned zeros = 0;
  for (;;) {
    const auto bit = read_bit();
    if (!bit) return std::nullopt;
    if (*bit) break;
    // With at most 31 zeros the largest result is 2^32 - 2, which fits the return type.
    if (++zeros >= 32) return std::nullopt;
  }
  const auto tail = read_bits(zeros);
  if (!tail) return std::nullopt;
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *tail);
}

std::optional<std::int32_t> BitReader::read_se() {
  const auto k = read_ue();
  if (!k) return std::nullopt;
  // Maps 1, 2, 3, 4 to 1, -1, 2, -2. Widening comes first because negating an unsigned 32-bit
  // value would wrap.
  const std::int64_t v = *k % 2 ? (std::int64_t{*k} + 1) / 2 : -(std::int64_t{*k} / 2);
  return static_cast<std::int32_t>(v);
}

void BitWriter::write_bit(bool bit) {
  // A zeroed byte is added at each byte boundary, so only 1 bits need setting and unfilled
  // positions stay 0.
  if (bits_ % 8 == 0) bytes_.push_back(0);
  if (bit) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
  ++bits_;
}

void BitWriter::write_bits(std::uint32_t value, unsigned count) {
  for (unsigned i = count; i-- > 0;) write_bit((value >> i) & 1);
}

// The inverse of read_ue: 4 becomes 5, binary 101 with n = 3, written as two zeros and then 101.
void BitWriter::write_ue(std::uint32_t value) {
  // 64 bits, because adding 1 to the largest 32-bit value would give 0, and the code would have no
  // 1 bit.
  const std::uint64_t v = std::uint64_t{value} + 1;
  unsigned n = 0;
  while ((v >> n) != 0) ++n;
  for (unsigned i = 1; i < n; ++i) write_bit(false);
  for (unsigned i = n; i-- > 0;) write_bit((v >> i) & 1);
}

void BitWriter::write_se(std::int32_t value) {
  const std::int64_t v = value;
  write_ue(static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

bool copy_bit(BitReader& in, BitWriter& out) {
  const auto bit = in.read_bit();
  if (!bit) return false;
  out.write_bit(*bit);
  return true;
}

namespace {

bool copy_bits(BitReader& in, BitWriter& out, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    if (!copy_bit(in, out)) return false;
  return true;
}

// Returns the value as well as copying it, since some fields decide which fields follow.
std::optional<std::uint32_t> copy_ue(BitReader& in, BitWriter& out) {
  const auto v = in.read_ue();
  if (v) out.write_ue(*v);
  return v;
}

bool copy_se(BitReader& in, BitWriter& out) {
  const auto v = in.read_se();
  if (v) out.write_se(*v);
  return v.has_value();
}

// Profiles whose SPS carries chroma format, bit depths and scaling-list fields.
bool has_chroma_fields(std::uint32_t profile_idc) {
  constexpr std::uint32_t kProfiles[] = {44, 83, 86, 100, 110, 118, 122, 128, 134, 135, 138, 139, 244};
  return std::find(std::begin(kProfiles), std::end(kProfiles), profile_idc) != std::end(kProfiles);
}

// The fields of the SPS up to and including the frame cropping, copied; the number of
// reference frames on success.
std::optional<std::uint32_t> copy_sps_fields(BitReader& in, BitWriter& out) {
  const auto profile_idc = in.read_bits(8);
  if (!profile_idc) return std::nullopt;
  out.write_bits(*profile_idc, 8);
  if (!copy_bits(in, out, 16)) return std::nullopt;  // constraint flags, reserved bits, level_idc
  if (!copy_ue(in, out)) return std::nullopt;        // seq_parameter_set_id
  if (has_chroma_fields(*profile_idc)) {
    const auto chroma_format_idc = copy_ue(in, out);
    if (!chroma_format_idc) return std::nullopt;
    if (*chroma_format_idc == 3 && !copy_bit(in, out)) return std::nullopt;  // separate_colour_plane_flag
    if (!copy_ue(in, out) || !copy_ue(in, out)) return std::nullopt;         // bit depths
    if (!copy_bit(in, out)) return std::nullopt;                             // qpprime_y_zero_transform_bypass_flag
    const auto scaling_matrix = in.read_bit();
    // Refusing here abandons the whole rewrite; whatever is already in the writer is dropped by
    // the caller.
    if (!scaling_matrix || *scaling_matrix) return std::nullopt;  // scaling lists are not rewritten
    out.write_bit(false);
  }
  if (!copy_ue(in, out)) return std::nullopt;  // log2_max_frame_num_minus4
  // Type 0 carries one further field and type 1 a list of signed offsets; other values add nothing
  // to the stream.
  const auto poc_type = copy_ue(in, out);
  if (!poc_type) return std::nullopt;
  if (*poc_type == 0) {
    if (!copy_ue(in, out)) return std::nullopt;
  } else if (*poc_type == 1) {
    if (!copy_bit(in, out) || !copy_se(in, out) || !copy_se(in, out)) return std::nullopt;
    const auto cycle = copy_ue(in, out);
    if (!cycle) return std::nullopt;
    for (std::uint32_t i = 0; i < *cycle; ++i)
      if (!copy_se(in, out)) return std::nullopt;  // ends at the data's end for absurd counts
  }
  const auto ref_frames = copy_ue(in, out);
  if (!ref_frames) return std::nullopt;
  if (!copy_bit(in, out)) return std::nullopt;                      // gaps_in_frame_num_value_allowed_flag
  if (!copy_ue(in, out) || !copy_ue(in, out)) return std::nullopt;  // picture size in macroblocks
  const auto frame_mbs_only = in.read_bit();
  if (!frame_mbs_only) return std::nullopt;
  out.write_bit(*frame_mbs_only);
  if (!*frame_mbs_only && !copy_bit(in, out)) return std::nullopt;  // mb_adaptive_frame_field_flag
  if (!copy_bit(in, out)) return std::nullopt;                      // direct_8x8_inference_flag
  const auto cropping = in.read_bit();
  if (!cropping) return std::nullopt;
  out.write_bit(*cropping);
  // Four crop offsets, copied unchanged so that the visible picture size stays the same.
  if (*cropping) {
    for (int i = 0; i < 4; ++i)
      if (!copy_ue(in, out)) return std::nullopt;
  }
  // The reader now stands at the VUI flag. The source's own VUI is not read, so its timing and
  // colour details do not reach the output.
  return ref_frames;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> rewrite_sps(std::span<const std::uint8_t> nal,
                                                     std::uint32_t min_dec_buffering) {
  // One header byte plus at least four payload bytes; the low five bits of the header hold the
  // type.
  if (nal.size() < 5 || (nal[0] & 0x1F) != kNalSps) return std::nullopt;
  const std::vector<std::uint8_t> rbsp = remove_emulation_prevention(nal.subspan(1));
  if (rbsp.size() < 4) return std::nullopt;
  BitReader in(rbsp);
  BitWriter out;
  const auto ref_frames = copy_sps_fields(in, out);
  if (!ref_frames) return std::nullopt;

  // A VUI that says nothing but "no picture waits for reordering".
  out.write_bit(true);  // vui_parameters_present_flag
  // Eight absent parts, from aspect ratio to picture structure. With both HRD flags 0, the
  // low-delay flag does not exist in the syntax and must not be written.
  for (int i = 0; i < 8; ++i) out.write_bit(false);
  out.write_bit(true);  // bitstream_restriction_flag
  out.write_bit(true);  // motion_vectors_over_pic_boundaries_flag
  out.write_ue(0);      // max_bytes_per_pic_denom
  out.write_ue(0);      // max_bits_per_mb_denom
  out.write_ue(16);     // log2_max_mv_length_horizontal
  out.write_ue(16);     // log2_max_mv_length_vertical
  out.write_ue(0);      // max_num_reorder_frames
  // The buffer may not be smaller than the number of reference frames: 4 references with a minimum
  // of 1 give 4, and 0 references give 1.
  out.write_ue(std::max({*ref_frames, min_dec_buffering, std::uint32_t{1}}));  // max_dec_frame_buffering
  // RBSP trailing bits.
  out.write_bit(true);
  while (out.bit_count() % 8 != 0) out.write_bit(false);

  std::vector<std::uint8_t> result;
  // Escaping is done afresh because the new bits can form zero runs in other places than the
  // source did.
  const std::vector<std::uint8_t> escaped = add_emulation_prevention(out.bytes());
  result.reserve(1 + escaped.size());
  // The header byte is kept outside the escaping, with its reference bits unchanged.
  result.push_back(nal[0]);
  result.insert(result.end(), escaped.begin(), escaped.end());
  return result;
}

// Every unit gets a four-byte start code and loses its trailing zeros, so the output can differ
// from the input even when no SPS was rewritten.
std::vector<std::uint8_t> normalize_access_unit(std::span<const std::uint8_t> access_unit) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  std::vector<std::uint8_t> out;
  out.reserve(access_unit.size() + 16);
  for (const Nal& nal : split_annexb(access_unit)) {
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    std::optional<std::vector<std::uint8_t>> rewritten;
    if (nal.nal_type == kNalSps) rewritten = rewrite_sps(nal.bytes, 1);
    if (rewritten) out.insert(out.end(), rewritten->begin(), rewritten->end());
    else out.insert(out.end(), nal.bytes.begin(), nal.bytes.end());
  }
  return out;
}

// True only when the same access unit holds both an SPS and a PPS, in either order.
bool needs_normalizing(std::span<const std::uint8_t> access_unit) {
  bool sps = false, pps = false;
  for (const Nal& nal : split_annexb(access_unit)) {
    sps = sps || nal.nal_type == kNalSps;
    pps = pps || nal.nal_type == kNalPps;
  }
  return sps && pps;
}

}  // namespace tw::codec
