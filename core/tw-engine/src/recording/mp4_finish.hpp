#pragma once
// A recording's MP4 stream made ready for players once the whole of it is known (playback and
// export). The recorder writes a stream that can be read while it grows: its moov states no
// length and nothing indexes its fragments, so some players take the first fragment's length for
// the whole and cannot seek past it. Here the stream keeps only whole fragments (a recording
// that stopped without being finished ends inside one), states its length (mvhd, tkhd and a mehd
// in mvex) and gains a fragment index (mfra with a tfra, ended by mfro).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "tw/common/result.hpp"

namespace tw::engine::recording {

/// A big-endian field of `width` bytes at `offset` of the finished stream, to be set to `value`.
struct Patch {
  std::uint64_t offset = 0;
  std::uint64_t value = 0;
  std::uint8_t width = 4;
  /// The field's bytes: the first `width` of these.
  std::array<std::uint8_t, 8> field() const;
  friend bool operator==(const Patch&, const Patch&) = default;
};

/// What to do with the bytes handed on once the stream has ended.
struct StreamEnd {
  /// The bytes handed on up to here form the finished stream; any after them are dropped.
  std::uint64_t keep = 0;
  /// Length fields to fill in, all inside the first `keep` bytes.
  std::vector<Patch> patches;
  /// Appended after the first `keep` bytes: the fragment index (empty when nothing is indexed).
  std::vector<std::uint8_t> index;
};

/// One random-access point of the index: the first sync sample of a fragment.
struct IndexEntry {
  std::uint64_t time = 0;         ///< presentation time, in the track's ticks
  std::uint64_t moof_offset = 0;  ///< of its fragment's moof in the finished stream
  std::uint32_t trun_number = 1;
  std::uint32_t sample_number = 1;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

/// Reads a recording's stream in pieces as it is decrypted and hands it on, rewriting only the
/// init segment (a mehd is added to mvex); `end` then says where to cut and what to fill in.
/// A stream whose init segment is not this writer's kind is handed on unchanged.
class StreamFinisher {
public:
  using Emit = std::function<Result<void>(std::span<const std::uint8_t>)>;

  explicit StreamFinisher(Emit emit);

  /// The next bytes of the stream. Fails only with the error of `emit`.
  Result<void> feed(std::span<const std::uint8_t> bytes);
  /// Once every byte has been fed.
  StreamEnd end() const;

  /// The entries the index holds so far (for tests).
  const std::vector<IndexEntry>& entries() const { return entries_; }

  /// The largest init segment and moof it reads; beyond them the stream is not this writer's.
  static constexpr std::size_t kMaxInit = 1 << 20;
  static constexpr std::size_t kMaxMoof = 1 << 18;

private:
  enum class Phase { init, boxes, unchanged, stopped };
  enum class Kind { moof, mdat, other };

  /// A parsed moof waiting for its mdat.
  struct Fragment {
    std::uint64_t moof_offset = 0;
    std::uint64_t end_time = 0;
    std::optional<IndexEntry> sync;
  };

  Result<void> out(std::span<const std::uint8_t> bytes);
  Result<void> take_init(std::span<const std::uint8_t> bytes);
  Result<void> walk(std::span<const std::uint8_t> bytes);
  /// ftyp and moov with the mehd added and the length fields noted; none when they are not of
  /// the kind this reads.
  std::optional<std::vector<std::uint8_t>> rewritten_init();
  std::optional<Fragment> parse_moof(std::span<const std::uint8_t> body) const;
  void commit(const Fragment& fragment);

  Emit emit_;
  Phase phase_ = Phase::init;
  std::vector<std::uint8_t> init_;
  std::uint64_t emitted_ = 0;

  // The init segment's facts.
  std::uint32_t movie_timescale_ = 0;
  std::uint32_t track_timescale_ = 0;
  std::uint32_t track_id_ = 0;
  std::uint32_t trex_duration_ = 0;
  std::uint32_t trex_flags_ = 0;
  std::vector<Patch> length_fields_;

  // The top-level box being read.
  std::uint8_t head_[8] = {};
  std::size_t head_len_ = 0;
  std::uint64_t left_ = 0;
  bool in_box_ = false;
  Kind kind_ = Kind::other;
  std::vector<std::uint8_t> moof_;
  std::uint64_t box_offset_ = 0;
  std::optional<Fragment> pending_;

  // The whole fragments so far.
  std::uint64_t keep_ = 0;
  std::uint64_t end_time_ = 0;
  std::vector<IndexEntry> entries_;
};

/// The finished stream of a whole stream held in memory.
std::vector<std::uint8_t> finish_stream(std::span<const std::uint8_t> stream);

/// Applies `end` to a stream held in memory whose bytes were all handed on by the finisher.
void apply_stream_end(std::vector<std::uint8_t>& stream, const StreamEnd& end);

}  // namespace tw::engine::recording
