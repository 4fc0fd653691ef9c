// The recorder fed what a peer controls: a run of access units with their times, picture sizes
// and key flags, through the MP4 writer into a container. A new picture size goes on in a
// recording of its own, as the recorder thread does. Each recording is read back and finished
// for players, whole and cut short where the input says, and must hold whole boxes only, with
// an index that names its fragments.
//
// Input: a 2-byte cut point (a share of the stream, of 65,536), then access units, each
//   flags (1): bit 0 key frame; bit 1 the time goes back; bits 2-3 the size: 0 as before,
//              1 320 x 240, 2 given in the next 4 bytes (width, height), 3 1920 x 1080
//   time step (3, µs), [width (2), height (2)], length (2), Annex B bytes (length)
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recording/container.hpp"
#include "recording/mp4_finish.hpp"
#include "recording/recorder_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw::engine;
using Bytes = std::vector<std::uint8_t>;

/// Recordings per input at most: each one costs a few file operations.
constexpr int kRecordings = 4;

/// A folder of this run's own, in memory where the system offers it (every input writes and
/// renames files), removed when the run ends.
struct Folder {
  fs::path path;
  Folder() {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / ("tw-recorder-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& folder() {
  static const Folder f;
  return f.path;
}

const recording::RecordingKey& key() {
  static const recording::RecordingKey k(std::span<const std::uint8_t, 32>(std::array<std::uint8_t, 32>{7}));
  return k;
}

std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | b[at + i];
  return v;
}

void check(bool ok) {
  if (!ok) std::abort();
}

/// The top-level boxes of a stream, which must fill it exactly.
std::vector<std::pair<std::string, std::span<const std::uint8_t>>> whole_boxes(std::span<const std::uint8_t> s) {
  std::vector<std::pair<std::string, std::span<const std::uint8_t>>> out;
  std::size_t at = 0;
  while (at < s.size()) {
    check(s.size() - at >= 8);
    const std::uint32_t size = be(s, at, 4);
    check(size >= 8 && size <= s.size() - at);
    out.emplace_back(std::string(reinterpret_cast<const char*>(s.data() + at + 4), 4), s.subspan(at, size));
    at += size;
  }
  return out;
}

/// A finished stream: whole boxes, moofs each followed by an mdat, and an index whose entries
/// point at moofs and whose mfro gives its size.
void check_finished(std::span<const std::uint8_t> finished, std::size_t fragments) {
  const auto boxes = whole_boxes(finished);
  if (boxes.empty()) return;
  check(boxes.size() >= 2 && boxes[0].first == "ftyp" && boxes[1].first == "moov");
  std::size_t moofs = 0;
  for (std::size_t i = 2; i < boxes.size(); ++i) {
    if (boxes[i].first == "moof") {
      check(i + 1 < boxes.size() && boxes[i + 1].first == "mdat");
      ++moofs;
    }
  }
  check(moofs == fragments);
  if (boxes.back().first != "mfra") return;
  const auto mfra = boxes.back().second;
  check(be(mfra, mfra.size() - 4, 4) == mfra.size());
  check(be(mfra, 8 + 16, 4) == 0);  // one byte each for traf, trun and sample numbers
  const std::uint32_t entries = be(mfra, 8 + 20, 4);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = 8 + 24 + 19 * std::size_t{i};
    check(at + 19 <= mfra.size());
    const std::uint64_t moof = std::uint64_t{be(mfra, at + 8, 4)} << 32 | be(mfra, at + 12, 4);
    check(moof + 8 <= finished.size() &&
          std::string(reinterpret_cast<const char*>(finished.data() + moof + 4), 4) == "moof");
  }
}

/// Reads the recording back, checks what the writer left and what playback would hand out.
void check_recording(const fs::path& container, bool recorded, std::uint16_t cut) {
  const int fd = ::open(container.c_str(), O_RDONLY | O_CLOEXEC);
  if (!recorded) {
    // Nothing accepted: both files are gone.
    check(fd < 0 && !fs::exists(container.parent_path() / "f.json"));
    return;
  }
  check(fd >= 0);
  Bytes written;
  auto complete =
      recording::decrypt_recording_into(fd, key(), [&written](std::span<const std::uint8_t> p) -> tw::Result<void> {
        written.insert(written.end(), p.begin(), p.end());
        return {};
      });
  ::close(fd);
  check(complete && *complete);
  // A finished recording is whole boxes: ftyp, moov, then moof and mdat pairs.
  std::size_t fragments = 0;
  for (const auto& [type, box] : whole_boxes(written)) fragments += type == "moof";
  check_finished(recording::finish_stream(written), fragments);

  // Cut short, as a recording still being written or one that never finished.
  const std::size_t keep = written.size() * cut / 65536;
  const Bytes finished = recording::finish_stream(std::span(written).first(keep));
  std::size_t whole = 0;
  for (const auto& [type, box] : whole_boxes(finished)) whole += type == "moof";
  check(whole <= fragments);
  check_finished(finished, whole);
}

struct Recording {
  std::optional<Recorder::State> state;

  void start() {
    auto writer = recording::ChunkWriter::create(folder() / "f.twrec", key(), {1, 2, 3, 4});
    check(writer.has_value());
    state.emplace(std::move(*writer), RecordingInfo{"f", "peer", "1", 1, 0, 0, 0, 0, false}, folder());
  }

  void finish(std::uint16_t cut) {
    auto info = state->finish();
    check(info.has_value());
    check_recording(folder() / "f.twrec", info->has_value(), cut);
    state.reset();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (in.size() < 2) return 0;
  const auto cut = static_cast<std::uint16_t>(be(in, 0, 2));
  std::size_t at = 2;

  Recording recording;
  recording.start();
  int recordings = 1;
  std::uint64_t time = 5'000'000;
  std::uint32_t width = 320, height = 240;
  while (in.size() - at >= 6) {
    const std::uint8_t flags = in[at];
    const std::uint32_t step = be(in, at + 1, 3);
    at += 4;
    time = flags & 2 ? time - std::min<std::uint64_t>(time, step) : time + step;
    switch (flags >> 2 & 3) {
      case 1:
        width = 320;
        height = 240;
        break;
      case 3:
        width = 1920;
        height = 1080;
        break;
      case 2:
        if (in.size() - at < 4) return 0;
        width = be(in, at, 2);
        height = be(in, at + 2, 2);
        at += 4;
        break;
      default: break;
    }
    if (in.size() - at < 2) break;
    const std::size_t length = std::min<std::size_t>(be(in, at, 2), in.size() - at - 2);
    const AccessUnit unit{in.subspan(at + 2, length), time, width, height, (flags & 1) != 0};
    at += 2 + length;

    auto outcome = recording.state->record(unit);
    check(outcome.has_value());
    if (*outcome == AccessUnitOutcome::size_changed) {
      if (recordings == kRecordings) break;
      recording.finish(cut);
      recording.start();
      ++recordings;
      auto again = recording.state->record(unit);
      check(again.has_value() && *again != AccessUnitOutcome::size_changed);
    }
  }
  recording.finish(cut);
  return 0;
}
