// One 1920x1080 picture read through each tier from a private Xvfb.
#include <benchmark/benchmark.h>

#include <vector>

#include "pixel_reader.hpp"
#include "tw/capture/testing/x_clients.hpp"
#include "tw/capture/testing/x_server.hpp"
#include "tw/x11support/x11_support.hpp"

namespace {

void read_frame(benchmark::State& state, tw::capture::CaptureTier tier) {
  auto server = tw::capture::testing::XServer::start_xvfb(1920, 1080);
  if (!server) {
    state.SkipWithError(server.error().text().c_str());
    return;
  }
  auto pattern = tw::capture::testing::PatternWindow::show(server->display(), 0, 0, 1920, 1080);
  auto dpy = tw::x11::open_display(server->display());
  if (!pattern || !dpy) {
    state.SkipWithError("X client failed");
    return;
  }
  Display* d = dpy->get();
  auto reader = tw::capture::x11::open_pixel_reader(d, DefaultScreen(d), tier, 1920, 1080);
  if (!reader) {
    state.SkipWithError(reader.error().text().c_str());
    return;
  }
  std::vector<std::uint8_t> out(1920u * 1080u * 4u);
  for (auto _ : state) {
    if ((*reader)->read(DefaultRootWindow(d), 0, 0, out.data()) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}

void BM_CaptureShm1080p(benchmark::State& s) { read_frame(s, tw::capture::CaptureTier::shared_memory); }
void BM_CaptureGetImage1080p(benchmark::State& s) { read_frame(s, tw::capture::CaptureTier::get_image); }

// Figures: run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for medians.
BENCHMARK(BM_CaptureShm1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureGetImage1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
