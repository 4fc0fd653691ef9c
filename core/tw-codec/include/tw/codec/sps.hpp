#pragma once
/// Rewriting of sequence parameter sets so that a decoder outputs every picture at once, and the
/// exp-Golomb bit reader and writer it is built on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tw::codec {

/// Reads an RBSP most significant bit first.
class BitReader {
public:
  explicit BitReader(std::span<const std::uint8_t> rbsp) : data_(rbsp) {}

  std::optional<bool> read_bit();
  /// `count` ≤ 32 bits as an unsigned value, first bit most significant.
  std::optional<std::uint32_t> read_bits(unsigned count);
  /// Unsigned exp-Golomb; none at the end of the data or at 32 or more leading zero bits.
  std::optional<std::uint32_t> read_ue();
  /// Signed exp-Golomb (code number k maps to (k + 1) / 2 for odd k, −k / 2 for even k).
  std::optional<std::int32_t> read_se();

  std::size_t bits_left() const { return data_.size() * 8 - position_; }

private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
};

/// Appends bits to a growing byte buffer, most significant bit first.
class BitWriter {
public:
  void write_bit(bool bit);
  void write_bits(std::uint32_t value, unsigned count);
  /// Values up to 4,294,967,294, the largest `read_ue` gives.
  void write_ue(std::uint32_t value);
  void write_se(std::int32_t value);

  std::size_t bit_count() const { return bits_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
  std::vector<std::uint8_t> bytes_;
  std::size_t bits_ = 0;
};

/// Reads one bit and writes it; false when the reader is exhausted.
bool copy_bit(BitReader& in, BitWriter& out);

/// The SPS unit (header byte first, escaped payload) with every decoding field kept bit for bit
/// up to the frame cropping, and its VUI replaced by one holding only a bitstream restriction:
/// no reordering and a decoded picture buffer of max(reference frames, `min_dec_buffering`, 1).
/// None when the unit is not an SPS, is truncated, or carries scaling lists.
std::optional<std::vector<std::uint8_t>> rewrite_sps(std::span<const std::uint8_t> nal,
                                                     std::uint32_t min_dec_buffering);

/// The access unit again with 4-byte start codes and every SPS rewritten (left as it is when it
/// cannot be rewritten). Bytes before the first start code and trailing zeros are not carried over.
std::vector<std::uint8_t> normalize_access_unit(std::span<const std::uint8_t> access_unit);

/// Whether the decoder gets the normalised form of this unit: only when it carries both an SPS
/// and a PPS; any other unit goes to the decoder exactly as received.
bool needs_normalizing(std::span<const std::uint8_t> access_unit);

}  // namespace tw::codec
