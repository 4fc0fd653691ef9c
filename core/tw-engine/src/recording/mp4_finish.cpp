/*
 * Turns a growing fragmented MP4 stream into a seekable one in a single pass, holding back only
 * the init segment. `feed` buffers ftyp and moov until `take_init` can rewrite them; after that
 * `walk` passes boxes straight through while `parse_moof` and `commit` gather the end time and
 * index entries. Moof offsets and the cut point count bytes already handed to the callback, so
 * they refer to the output, which the added mehd makes 16 bytes longer. Lengths are known only at
 * the end, so `end` returns a cut, patches and an index, which `apply_stream_end` carries out in
 * that order.
 */
#include "recording/mp4_finish.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace tw::engine::recording {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Does no bounds check: the caller makes sure that four bytes exist from `at`. The first byte is
// widened before its shift, since 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t be32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::uint64_t be64(Bytes b, std::size_t at) { return std::uint64_t{be32(b, at)} << 32 | be32(b, at + 4); }

// Writes the low `width` bytes of `value`, highest first: 0x0102 with width 4 gives 00 00 01 02.
// Higher bits are dropped silently, and `width` must not exceed 8, or the shift would reach 64.
void put_be(std::uint8_t* p, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  out.resize(out.size() + width);
  put_be(out.data() + out.size() - width, value, width);
}

// The test subtracts instead of adding, so it cannot wrap itself. An absurd duration then sticks
// at the maximum instead of turning into a small time.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

/// `value` × `to` / `from`, truncated, without overflowing on the way.
std::uint64_t rescale(std::uint64_t value, std::uint32_t to, std::uint32_t from) {
  // A 64-bit times a 32-bit number needs at most 96 bits. `from` must not be 0.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(value) * to / from;
  return scaled > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(scaled);
}

/// One box inside a span, with its offset there.
struct Box {
  // Points into the parsed buffer, as `bytes` does, so a Box must not outlive that buffer.
  std::string_view type;
  std::size_t offset = 0;
  Bytes bytes;  ///< the whole box
};

/// The boxes that follow one another in `bytes` from `from`; the walk ends at a box that does
/// not fit.
std::vector<Box> children(Bytes bytes, std::size_t from = 8) {
  std::vector<Box> out;
  for (std::size_t at = from; at + 8 <= bytes.size();) {
    const std::uint32_t size = be32(bytes, at);
    // A size below 8 would stall or misalign the walk, and the comparison with the remaining bytes
    // keeps each subspan inside the parent. Boxes found before a bad one are still returned.
    if (size < 8 || size > bytes.size() - at) break;
    out.push_back(
        {std::string_view(reinterpret_cast<const char*>(bytes.data() + at + 4), 4), at, bytes.subspan(at, size)});
    at += size;
  }
  return out;
}

// The pointer leads into `boxes`, so callers keep the list in a local variable for as long as they
// use the result.
const Box* first(const std::vector<Box>& boxes, std::string_view type) {
  const auto it = std::find_if(boxes.begin(), boxes.end(), [type](const Box& b) { return b.type == type; });
  return it == boxes.end() ? nullptr : &*it;
}

/// Where a full box of version 0 or 1 keeps a field that is 32 bits in one and 64 in the other:
/// its offset in the box and its width; none for another version or a box too short for it.
std::optional<std::pair<std::size_t, std::uint8_t>> versioned_field(const Box& box, std::size_t at_v0,
                                                                    std::size_t at_v1) {
  // Twelve bytes cover size, type, version and flags. For the mvhd duration the two offsets are 24
  // and 32, because version 1 widens the two dates in front of it from 4 to 8 bytes each.
  if (box.bytes.size() < 12) return std::nullopt;
  const std::uint8_t version = box.bytes[8];
  if (version > 1) return std::nullopt;
  const std::size_t at = version == 0 ? at_v0 : at_v1;
  const std::uint8_t width = version == 0 ? 4 : 8;
  if (at + width > box.bytes.size()) return std::nullopt;
  return std::pair{at, width};
}

std::uint64_t read_field(Bytes b, std::pair<std::size_t, std::uint8_t> field) {
  return field.second == 4 ? be32(b, field.first) : be64(b, field.first);
}

// Set in the flags of a sample that depends on others; when the bit is clear, decoding can start
// at that sample.
constexpr std::uint32_t kNonSyncSample = 0x00010000;

}  // namespace

// A 4-byte value sits in bytes 0 to 3 and the rest stay zero. A width above 8 is cut to the size
// of the array.
std::array<std::uint8_t, 8> Patch::field() const {
  std::array<std::uint8_t, 8> bytes{};
  put_be(bytes.data(), value, std::min<std::size_t>(width, bytes.size()));
  return bytes;
}

StreamFinisher::StreamFinisher(Emit emit) : emit_(std::move(emit)) {}

// Counts before calling, so `emitted_` is the output offset just past `bytes` even when the
// callback fails. Empty pieces do not reach the callback.
Result<void> StreamFinisher::out(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  emitted_ += bytes.size();
  return emit_(bytes);
}

// Pieces may be split anywhere, even inside a box header, because partial state lives in members.
// Once stopped, further bytes are swallowed without an error: `keep_` no longer advances, so they
// would be cut anyway.
Result<void> StreamFinisher::feed(std::span<const std::uint8_t> bytes) {
  switch (phase_) {
    case Phase::init: return take_init(bytes);
    case Phase::boxes: return walk(bytes);
    case Phase::unchanged: return out(bytes);
    case Phase::stopped: return {};
  }
  return {};
}

Result<void> StreamFinisher::take_init(std::span<const std::uint8_t> bytes) {
  // Only the init segment is held; what follows it goes on from `bytes` unbuffered.
  for (;;) {
    // Grows as sizes become known: for a 24-byte ftyp and a 600-byte moov it is 8, then 32, then
    // 624. No more than this is taken, so `init_` ends exactly at the moov's end.
    std::size_t wanted = 8;
    bool known = true;
    bool whole = false;
    if (init_.size() >= 8) {
      const std::uint32_t ftyp = be32(init_, 0);
      known = std::memcmp(init_.data() + 4, "ftyp", 4) == 0 && ftyp >= 8 && ftyp <= kMaxInit;
      wanted = std::size_t{ftyp} + 8;
      if (known && init_.size() >= wanted) {
        const std::uint32_t moov = be32(init_, ftyp);
        // `ftyp` is already known to be within kMaxInit, so the subtraction cannot wrap and the
        // limit covers both boxes together.
        known = std::memcmp(init_.data() + ftyp + 4, "moov", 4) == 0 && moov >= 8 && moov <= kMaxInit - ftyp;
        wanted = std::size_t{ftyp} + moov;
        whole = init_.size() == wanted;
      }
    }
    std::optional<std::vector<std::uint8_t>> head;
    if (known && whole) {
      head = rewritten_init();
      known = head.has_value();
    }
    // The held bytes go out first and the unread rest after them, so the output equals the input.
    if (!known) {
      phase_ = Phase::unchanged;
      const std::vector<std::uint8_t> held = std::exchange(init_, {});
      if (auto r = out(held); !r) return r;
      return out(bytes);
    }
    if (head) {
      init_ = {};
      phase_ = Phase::boxes;
      if (auto r = out(*head); !r) return r;
      // From here the init segment alone is a valid cut: a recording that stops before its first
      // whole fragment still keeps it.
      keep_ = emitted_;
      return walk(bytes);
    }
    // The next call resumes with the same `init_`. If the stream ends here, nothing has been
    // emitted and `end` reports a `keep` of 0.
    if (bytes.empty()) return {};
    const std::size_t take = std::min(bytes.size(), wanted - init_.size());
    init_.insert(init_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
  }
}

std::optional<std::vector<std::uint8_t>> StreamFinisher::rewritten_init() {
  const std::size_t ftyp = be32(init_, 0);
  const std::size_t moov_size = be32(init_, ftyp);
  const Bytes moov(init_.data() + ftyp, moov_size);
  const auto boxes = children(moov);

  const Box* mvhd = first(boxes, "mvhd");
  const Box* mvex = first(boxes, "mvex");
  if (mvhd == nullptr || mvex == nullptr) return std::nullopt;
  const auto movie_duration = versioned_field(*mvhd, 24, 32);
  const auto movie_timescale = versioned_field(*mvhd, 20, 28);
  if (!movie_duration || !movie_timescale) return std::nullopt;
  // The timescale has 32 bits in both versions, so only the offset of the versioned field is used,
  // not its width. The same goes for the track id below.
  movie_timescale_ = be32(mvhd->bytes, movie_timescale->first);

  // The first track with a header and a media header is the recording's video.
  std::optional<std::pair<std::size_t, std::uint8_t>> track_duration;
  for (const Box& trak : boxes) {
    if (trak.type != "trak") continue;
    const auto inside = children(trak.bytes);
    const Box* header = first(inside, "tkhd");
    const Box* mdia = first(inside, "mdia");
    if (header == nullptr || mdia == nullptr) continue;
    const auto media = children(mdia->bytes);
    const Box* mdhd = first(media, "mdhd");
    if (mdhd == nullptr) continue;
    const auto id = versioned_field(*header, 20, 28);
    const auto duration = versioned_field(*header, 28, 36);
    const auto timescale = versioned_field(*mdhd, 20, 28);
    if (!id || !duration || !timescale) continue;
    // Adds up nested offsets (trak in moov, tkhd in trak, field in tkhd) to get a position within
    // the moov.
    track_duration = std::pair{trak.offset + header->offset + duration->first, duration->second};
    track_id_ = be32(header->bytes, id->first);
    track_timescale_ = be32(mdhd->bytes, timescale->first);
    break;
  }
  // A zero track timescale would make `end` divide by zero, and a zero movie timescale would turn
  // the stated length into 0.
  if (!track_duration || movie_timescale_ == 0 || track_timescale_ == 0) return std::nullopt;

  const auto extends = children(mvex->bytes);
  for (const Box& trex : extends) {
    // These defaults serve samples whose tfhd and trun state no duration or flags; without a
    // matching trex they stay 0.
    if (trex.type == "trex" && trex.bytes.size() >= 32 && be32(trex.bytes, 12) == track_id_) {
      trex_duration_ = be32(trex.bytes, 20);
      trex_flags_ = be32(trex.bytes, 28);
    }
  }
  // A mvex that states a length already is not this writer's.
  if (first(extends, "mehd") != nullptr) return std::nullopt;

  // Offsets in the moov as it will be written: the mehd goes first in mvex and moves what
  // follows it.
  constexpr std::size_t kMehdSize = 16;
  const std::size_t insert_at = mvex->offset + 8;
  // With a 24-byte ftyp and mvex at 500, `insert_at` is 508. A duration at 300 stays and gets
  // stream offset 324; one at 520 moves to 536 and gets 560. The mehd's own field lies behind 12
  // bytes of header, version and flags, at 24 + 508 + 12 = 544.
  auto moved = [&](std::size_t at) { return at >= insert_at ? at + kMehdSize : at; };
  length_fields_ = {
      {ftyp + moved(mvhd->offset + movie_duration->first), 0, movie_duration->second},
      {ftyp + moved(track_duration->first), 0, track_duration->second},
      {ftyp + insert_at + 12, 0, 4},
  };

  std::vector<std::uint8_t> head(init_.begin(), init_.begin() + static_cast<std::ptrdiff_t>(ftyp + moov_size));
  const std::uint8_t mehd[kMehdSize] = {0, 0, 0, kMehdSize, 'm', 'e', 'h', 'd', 0, 0, 0, 0, 0, 0, 0, 0};
  head.insert(head.begin() + static_cast<std::ptrdiff_t>(ftyp + insert_at), std::begin(mehd), std::end(mehd));
  // Both enclosing boxes grow by the mehd, or a reader would lose its place behind mvex. Their
  // size fields lie before the insertion point, so the old offsets still hold.
  put_be(head.data() + ftyp, moov_size + kMehdSize, 4);
  put_be(head.data() + ftyp + mvex->offset, mvex->bytes.size() + kMehdSize, 4);
  return head;
}

Result<void> StreamFinisher::walk(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && phase_ == Phase::boxes) {
    if (!in_box_) {
      // A header may arrive over several calls. None of it is emitted until all 8 bytes are there,
      // so `emitted_` is still the start of the box when `box_offset_` is taken.
      const std::size_t take = std::min(bytes.size(), sizeof head_ - head_len_);
      std::memcpy(head_ + head_len_, bytes.data(), take);
      head_len_ += take;
      bytes = bytes.subspan(take);
      if (head_len_ < sizeof head_) return {};
      head_len_ = 0;
      const std::uint32_t size = be32(Bytes(head_), 0);
      const std::string_view type(reinterpret_cast<const char*>(head_ + 4), 4);
      kind_ = type == "moof" ? Kind::moof : type == "mdat" ? Kind::mdat : Kind::other;
      // A size of 0 (to the end) or 1 (64 bits) is never written here; like a size below 8 or an
      // oversized moof it ends what can be followed.
      if (size < 8 || (kind_ == Kind::moof && size > kMaxMoof)) {
        phase_ = Phase::stopped;
        return {};
      }
      // Drops a fragment still waiting for its mdat, so that a later mdat is not credited to the
      // wrong moof.
      if (kind_ == Kind::moof) {
        pending_.reset();
        moof_.clear();
      }
      box_offset_ = emitted_;
      left_ = size - 8;
      in_box_ = true;
      if (auto r = out(Bytes(head_)); !r) return r;
    }
    // `left_` carries over between calls, so a large mdat passes through piece by piece; only a
    // moof is also copied.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
    if (kind_ == Kind::moof)
      moof_.insert(moof_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    if (auto r = out(bytes.first(take)); !r) return r;
    bytes = bytes.subspan(take);
    left_ -= take;
    if (left_ != 0) continue;
    in_box_ = false;
    if (kind_ == Kind::moof) {
      // The moof has already been emitted by now. If it cannot be read, `keep_` still marks the
      // end of the last whole fragment, and `end` cuts the moof off.
      pending_ = parse_moof(moof_);
      if (!pending_) phase_ = Phase::stopped;
    } else if (kind_ == Kind::mdat && pending_) {
      commit(*pending_);
      pending_.reset();
    }
  }
  return {};
}

std::optional<StreamFinisher::Fragment> StreamFinisher::parse_moof(std::span<const std::uint8_t> body) const {
  Fragment fragment;
  fragment.moof_offset = box_offset_;
  // `body` is the moof without its 8-byte header.
  for (const Box& traf : children(body, 0)) {
    if (traf.type != "traf") continue;
    const auto parts = children(traf.bytes);
    const Box* tfhd = first(parts, "tfhd");
    if (tfhd == nullptr || tfhd->bytes.size() < 16 || be32(tfhd->bytes, 12) != track_id_) continue;
    const std::uint32_t tfhd_flags = be32(tfhd->bytes, 8) & 0xFFFFFF;
    std::uint32_t default_duration = trex_duration_;
    std::uint32_t default_flags = trex_flags_;
    std::size_t at = 16;
    // Optional tfhd fields come in a fixed order, so those not needed must still be stepped over.
    // With flags 0x38 the default duration is at 16, the default size at 20 and the default flags
    // at 24.
    if (tfhd_flags & 0x01) at += 8;
    if (tfhd_flags & 0x02) at += 4;
    if (tfhd_flags & 0x08) {
      if (at + 4 > tfhd->bytes.size()) return std::nullopt;
      default_duration = be32(tfhd->bytes, at);
      at += 4;
    }
    if (tfhd_flags & 0x10) at += 4;
    if (tfhd_flags & 0x20) {
      if (at + 4 > tfhd->bytes.size()) return std::nullopt;
      default_flags = be32(tfhd->bytes, at);
    }

    // Without a tfdt the fragment goes on from where the last one ended.
    std::uint64_t time = end_time_;
    if (const Box* tfdt = first(parts, "tfdt")) {
      // The decode time starts at byte 12 in both versions; only its width differs.
      const auto decode_time = versioned_field(*tfdt, 12, 12);
      if (!decode_time) return std::nullopt;
      time = read_field(tfdt->bytes, *decode_time);
    }

    std::uint32_t trun_number = 0;
    for (const Box& trun : parts) {
      if (trun.type != "trun") continue;
      ++trun_number;
      const Bytes b = trun.bytes;
      if (b.size() < 16) return std::nullopt;
      const bool signed_offsets = b[8] == 1;
      const std::uint32_t flags = be32(b, 8) & 0xFFFFFF;
      const std::uint32_t count = be32(b, 12);
      std::size_t pos = 16;
      if (flags & 0x001) pos += 4;
      std::optional<std::uint32_t> first_flags;
      if (flags & 0x004) {
        if (pos + 4 > b.size()) return std::nullopt;
        first_flags = be32(b, pos);
        pos += 4;
      }
      const std::size_t per_sample =
          4 * (((flags & 0x100) != 0) + ((flags & 0x200) != 0) + ((flags & 0x400) != 0) + ((flags & 0x800) != 0));
      // Proves that the fields of all samples fit, which lets the loop read without further
      // checks. Dividing avoids an overflowing product: with 8 bytes per sample and 480 left,
      // `count` may be at most 60.
      if (pos > b.size() || (per_sample != 0 && count > (b.size() - pos) / per_sample)) return std::nullopt;
      // Samples without fields of their own are all alike after the first: two tell everything.
      const std::uint32_t walked = per_sample == 0 ? std::min<std::uint32_t>(count, 2) : count;
      for (std::uint32_t i = 0; i < walked; ++i) {
        std::uint32_t duration = default_duration;
        // The first-sample flags replace the default for sample 0 alone; a flags field in the
        // sample's own entry overrides both.
        std::uint32_t sample_flags = i == 0 && first_flags ? *first_flags : default_flags;
        std::int64_t offset = 0;
        if (flags & 0x100) {
          duration = be32(b, pos);
          pos += 4;
        }
        if (flags & 0x200) pos += 4;
        if (flags & 0x400) {
          sample_flags = be32(b, pos);
          pos += 4;
        }
        if (flags & 0x800) {
          const std::uint32_t raw = be32(b, pos);
          // The same bits differ by version: 0xFFFFF448 is -3000 in version 1 and 4294964296 in
          // version 0.
          offset = signed_offsets ? std::int64_t{static_cast<std::int32_t>(raw)} : std::int64_t{raw};
          pos += 4;
        }
        // Keeps only the first sync sample. Its presentation time is the decode time plus the
        // offset, held at 0: time 3000 with offset -4000 gives 0. Sample numbers count from 1.
        if (!fragment.sync && (sample_flags & kNonSyncSample) == 0) {
          const std::uint64_t shown = offset >= 0 ? saturating_add(time, static_cast<std::uint64_t>(offset))
                                                  : time - std::min(time, static_cast<std::uint64_t>(-offset));
          fragment.sync = IndexEntry{shown, fragment.moof_offset, trun_number, i + 1};
        }
        time = saturating_add(time, duration);
      }
      time = saturating_add(time, rescale(count - walked, default_duration, 1));
    }
    fragment.end_time = time;
    return fragment;
  }
  return std::nullopt;
}

// Runs once the last byte of the mdat has been emitted, so `emitted_` is the end of a whole
// fragment and becomes the new cut. The maximum keeps the length from shrinking when a later tfdt
// points back.
void StreamFinisher::commit(const Fragment& fragment) {
  keep_ = emitted_;
  end_time_ = std::max(end_time_, fragment.end_time);
  // At most two entries a second: enough to seek by, and the index stays small however short
  // the fragments are.
  if (fragment.sync &&
      (entries_.empty() || fragment.sync->time >= saturating_add(entries_.back().time, track_timescale_ / 2))) {
    // At 90000 ticks a second the minimum gap is 45000: after an entry at 0, a sync sample at
    // 30000 is passed over and one at 60000 is kept. Times in the index therefore do not go
    // backwards.
    entries_.push_back(*fragment.sync);
  }
}

StreamEnd StreamFinisher::end() const {
  StreamEnd end;
  switch (phase_) {
    case Phase::init: return end;
    case Phase::unchanged: end.keep = emitted_; return end;
    case Phase::boxes:
    case Phase::stopped: break;
  }
  end.keep = keep_;
  // mvhd, tkhd and mehd all state the length in the movie's timescale, so one value serves them:
  // 180000 ticks at 90000 become 2000 at a movie timescale of 1000.
  const std::uint64_t movie = rescale(end_time_, movie_timescale_, track_timescale_);
  for (Patch field : length_fields_) {
    field.value = field.width == 4 ? std::min<std::uint64_t>(movie, std::numeric_limits<std::uint32_t>::max()) : movie;
    end.patches.push_back(field);
  }
  if (entries_.empty()) return end;

  std::uint32_t largest_trun = 0;
  std::uint32_t largest_sample = 0;
  for (const IndexEntry& e : entries_) {
    largest_trun = std::max(largest_trun, e.trun_number);
    largest_sample = std::max(largest_sample, e.sample_number);
  }
  // The tfra states each width once for all its entries, so the largest number decides.
  auto width = [](std::uint32_t n) -> std::size_t { return n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : 4; };
  const std::size_t trun_width = width(largest_trun);
  const std::size_t sample_width = width(largest_sample);

  std::vector<std::uint8_t>& index = end.index;
  // Sizes precede the content and must match what is appended below. Two entries with one-byte
  // numbers take 24 + 2 × 19 = 62 bytes, and the mfra 8 + 62 + 16 = 86.
  const std::size_t tfra_size = 24 + entries_.size() * (8 + 8 + 1 + trun_width + sample_width);
  const std::size_t mfra_size = 8 + tfra_size + 16;
  append_be(index, mfra_size, 4);
  index.insert(index.end(), {'m', 'f', 'r', 'a'});
  append_be(index, tfra_size, 4);
  index.insert(index.end(), {'t', 'f', 'r', 'a', 1, 0, 0, 0});  // version 1: 64-bit times and offsets
  append_be(index, track_id_, 4);
  // Field widths less one, two bits each: traf number, trun number, sample number.
  append_be(index, (trun_width - 1) << 2 | (sample_width - 1), 4);
  append_be(index, entries_.size(), 4);
  for (const IndexEntry& e : entries_) {
    append_be(index, e.time, 8);
    append_be(index, e.moof_offset, 8);
    append_be(index, 1, 1);
    append_be(index, e.trun_number, trun_width);
    append_be(index, e.sample_number, sample_width);
  }
  index.insert(index.end(), {0, 0, 0, 16, 'm', 'f', 'r', 'o', 0, 0, 0, 0});
  // Repeats the mfra size in the last four bytes, so a reader can find the index from the end of
  // the stream.
  append_be(index, mfra_size, 4);
  return end;
}

// The cut comes first, so the index lands directly behind the last whole fragment. A patch that
// reaches past the cut is skipped.
void apply_stream_end(std::vector<std::uint8_t>& stream, const StreamEnd& end) {
  if (stream.size() > end.keep) stream.resize(static_cast<std::size_t>(end.keep));
  for (const Patch& p : end.patches) {
    if (p.offset + p.width <= stream.size())
      std::copy_n(p.field().begin(), p.width, stream.begin() + static_cast<std::ptrdiff_t>(p.offset));
  }
  stream.insert(stream.end(), end.index.begin(), end.index.end());
}

// A stream that ends inside its init segment gives an empty result.
std::vector<std::uint8_t> finish_stream(std::span<const std::uint8_t> stream) {
  std::vector<std::uint8_t> out;
  out.reserve(stream.size() + 64);
  StreamFinisher finisher([&out](std::span<const std::uint8_t> bytes) -> Result<void> {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  });
  (void)finisher.feed(stream);
  apply_stream_end(out, finisher.end());
  return out;
}

}  // namespace tw::engine::recording
