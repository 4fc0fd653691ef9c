// What a recording costs: the recorder's CPU per second of 1080p30 video at 8 Mbit/s, and the
// export of a container next to a plain copy of the same file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "recording/recording.hpp"

namespace {

namespace fs = std::filesystem;
using tw::engine::RecordingFrame;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFps = 30;
constexpr std::size_t kBytesPerSecond = 8'000'000 / 8;
constexpr int kKeyEvery = 60;

/// A data directory of its own with the real secure store; removed at exit.
struct Place {
  fs::path root;
  tw::engine::RecordingsLocation location;

  Place() {
    root = fs::temp_directory_path() / ("tw-recording-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    location = tw::engine::recordings_location(root, tw::crypto::open_secure_store(root / "secure").value());
  }
  ~Place() { fs::remove_all(root); }
};

Place& place() {
  static Place p;
  return p;
}

/// Two seconds of access units shaped like the encoder's at 8 Mbit/s: a key frame with parameter
/// sets four times the size of the others, slice bytes without start codes in them.
const std::vector<RecordingFrame>& two_seconds() {
  static const std::vector<RecordingFrame> frames = [] {
    std::vector<RecordingFrame> out;
    std::mt19937 random(7);
    const std::size_t per_second = kBytesPerSecond;
    const std::size_t delta = per_second / (kFps + 3);  // a key frame counts as four
    for (int n = 0; n < 2 * kFps; ++n) {
      const bool key = n % kKeyEvery == 0;
      std::vector<std::uint8_t> au{0, 0, 0, 1, 0x09, 0xF0};
      if (key) {
        const std::uint8_t params[] = {0,    0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40,
                                       0x78, 0, 0, 0, 1,    0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
        au.insert(au.end(), std::begin(params), std::end(params));
      }
      au.insert(au.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)});
      const std::size_t body = key ? 4 * delta : delta;
      for (std::size_t i = 0; i < body; ++i) au.push_back(static_cast<std::uint8_t>(random() % 255 + 1));
      out.push_back(RecordingFrame{std::move(au), std::uint64_t(n) * 1'000'000 / kFps, kWidth, kHeight, key});
    }
    return out;
  }();
  return frames;
}

// One iteration is one second of video through the recorder's work: every access unit into the
// MP4 stream and the container, and the storage count every 120th frame.
void BM_RecorderSecondOf1080p30At8Mbps(benchmark::State& state) {
  const auto& frames = two_seconds();
  auto recorder = tw::engine::create_recording(place().location, "bench", "1");
  std::uint64_t number = 0;
  std::uint64_t second = 0;
  std::uint64_t used = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFps; ++i) {
      RecordingFrame frame = frames[(second % 2) * kFps + i];
      frame.pts_us += second / 2 * 2'000'000;
      auto written = recorder->record_access_unit(frame);
      if (!written) state.SkipWithError(written.error().text().c_str());
      if (++number % 120 == 0) used = tw::engine::recordings_bytes_used(place().location);
    }
    ++second;
  }
  benchmark::DoNotOptimize(used);
  (void)recorder->finish();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerSecond));
  // CPU time per iteration is CPU per second of video; as a share of one core:
  state.counters["core_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecorderSecondOf1080p30At8Mbps)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

/// A finished recording of `seconds` seconds at 8 Mbit/s.
const tw::engine::RecordingInfo& long_recording() {
  static const tw::engine::RecordingInfo info = [] {
    constexpr int kSeconds = 64;
    const auto& frames = two_seconds();
    auto recorder = tw::engine::create_recording(place().location, "bench", "1");
    for (int second = 0; second < kSeconds; ++second) {
      for (int i = 0; i < kFps; ++i) {
        RecordingFrame frame = frames[(second % 2) * kFps + i];
        frame.pts_us += std::uint64_t(second / 2) * 2'000'000;
        (void)recorder->record_access_unit(frame);
      }
    }
    return recorder->finish().value().value();
  }();
  return info;
}

void BM_Export(benchmark::State& state) {
  const auto& info = long_recording();
  const fs::path out = place().root / "export";
  for (auto _ : state) {
    auto path = tw::engine::export_recording_file(place().location, info.id, out);
    if (!path) state.SkipWithError(path.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * info.bytes));
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCopyOfTheContainer(benchmark::State& state) {
  const auto& info = long_recording();
  const fs::path from = place().location.folder / (info.id + ".twrec");
  const fs::path to = place().root / "copy.twrec";
  for (auto _ : state) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * info.bytes));
}
BENCHMARK(BM_PlainCopyOfTheContainer)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The rates of every repetition, by benchmark, for the comparison printed at the end.
std::map<std::string, std::vector<double>> g_rates;
std::vector<double> g_recorder_core_percent;

class Reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name().substr(0, run.benchmark_name().find('/'));
      if (const auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        g_rates[name].push_back(it->second);
      }
      if (const auto it = run.counters.find("core_percent"); it != run.counters.end()) {
        g_recorder_core_percent.push_back(it->second);
      }
    }
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/// "median (min to max)" of the rates in MB/s.
std::string summary(const std::vector<double>& rates) {
  char text[96];
  std::snprintf(text, sizeof text, "%.0f MB/s (%.0f to %.0f, %zu runs)", median(rates) / 1e6,
                *std::min_element(rates.begin(), rates.end()) / 1e6,
                *std::max_element(rates.begin(), rates.end()) / 1e6, rates.size());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!g_recorder_core_percent.empty()) {
    std::printf("the recorder takes %.2f %% of one core at 1080p30 and 8 Mbit/s (median; goal: under 1 %%)\n",
                median(g_recorder_core_percent));
  }
  // Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true for runs of
  // the two that alternate.
  const auto& exports = g_rates["BM_Export"];
  const auto& copies = g_rates["BM_PlainCopyOfTheContainer"];
  if (!exports.empty() && !copies.empty()) {
    std::printf("export %s; plain copy of the same container %s\n", summary(exports).c_str(), summary(copies).c_str());
    std::printf("export runs at %.2f of the plain copy's speed (medians; goal: at least 0.5)\n",
                median(exports) / median(copies));
  }
  benchmark::Shutdown();
  return 0;
}
