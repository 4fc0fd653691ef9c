// One 1920x1080 picture read through each tier from a private Xvfb; and the capturer's own CPU
// time per grab when a 200 x 40 patch changed (converted alone) beside the same grab when the
// whole screen changed (converted whole).
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <vector>

#include "pixel_reader.hpp"
#include "tw/capture/capturer.hpp"
#include "tw/capture/testing/x_clients.hpp"
#include "tw/capture/testing/x_server.hpp"
#include "tw/x11support/x11_support.hpp"

namespace {

// Starts a private Xvfb, covers its screen with a pattern window and times read() alone, which is
// the fetch plus the conversion of every pixel. Server, window and reader are set up before the
// loop, so their cost stays out of the figure.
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
  // 1920 * 1080 * 4 = 8,294,400 bytes, the packed BGRA picture that read() fills. One buffer
  // serves all iterations, so allocation is not timed.
  std::vector<std::uint8_t> out(1920u * 1080u * 4u);
  for (auto _ : state) {
    if ((*reader)->read(DefaultRootWindow(d), 0, 0, out.data()) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}

// Milliseconds of CPU time used by the calling thread. The X server is another process and blocked
// waiting uses no CPU, so neither is counted.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void grab_after_change(benchmark::State& state, int x, int y, std::uint32_t w, std::uint32_t h) {
  auto server = tw::capture::testing::XServer::start_xvfb(1920, 1080);
  if (!server) {
    state.SkipWithError(server.error().text().c_str());
    return;
  }
  auto backdrop = tw::capture::testing::PatternWindow::show(server->display(), 0, 0, 1920, 1080);
  auto patch = tw::capture::testing::PatternWindow::show_solid(server->display(), x, y, w, h, 0x203040);
  auto cap = tw::capture::open_screen_capturer({server->display(), tw::capture::CaptureTier::shared_memory});
  // The first grab converts the whole picture whatever changed, so it is taken here, before
  // anything is measured.
  if (!backdrop || !patch || !cap || !(*cap)->grab(std::chrono::seconds(1))) {
    state.SkipWithError("X client or capturer failed");
    return;
  }
  std::uint32_t colour = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Multiplication binds tighter than the mask: the first fills are 0x010203, then 0x020406. The
    // factor is odd, so consecutive colours always differ within 24 bits. Painting happens while
    // the timer is paused.
    patch->fill(++colour * 0x010203 & 0xFFFFFF);
    state.ResumeTiming();
    const double before = thread_cpu_ms();
    auto frame = (*cap)->grab(std::chrono::seconds(1));
    cpu += thread_cpu_ms() - before;
    // An empty optional means that the timeout passed without a change being seen, which would
    // make the measured time meaningless.
    if (!frame || !*frame) state.SkipWithError("no picture after a change");
  }
  // kAvgIterations divides the sum by the iteration count, giving milliseconds per grab.
  state.counters["capturer_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

// The patch ends at (1800, 1040), inside the screen, and covers 8,000 of 2,073,600 pixels, about
// 0.4 percent.
void BM_GrabSmallChange1080p(benchmark::State& s) { grab_after_change(s, 1600, 1000, 200, 40); }
void BM_GrabWholeChange1080p(benchmark::State& s) { grab_after_change(s, 0, 0, 1920, 1080); }

void BM_CaptureShm1080p(benchmark::State& s) { read_frame(s, tw::capture::CaptureTier::shared_memory); }
void BM_CaptureGetImage1080p(benchmark::State& s) { read_frame(s, tw::capture::CaptureTier::get_image); }

// Figures: run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for medians.
BENCHMARK(BM_CaptureShm1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall-clock time is used because part of each read is spent waiting for the X server, which this
// process's CPU time would miss.
BENCHMARK(BM_CaptureGetImage1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabSmallChange1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrabWholeChange1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
