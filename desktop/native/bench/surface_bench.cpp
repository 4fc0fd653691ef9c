// The video surface's costs in a real GTK window on a private Xvfb (1920x1080):
//  - BM_FrameToScreen: a 1920x1080 picture from `on_frame` (called on a thread of its own, as the
//    engine's tasks call it) until it is painted and the X server has it; shown 1:1 and fitted
//    into 1280x720. Median and 95th percentile in ms, with the paint alone (the window's frame
//    clock from before its paint to after it) and the `on_frame` call alone. Pictures come at
//    30 a second, as from a session: the toolkit paints at most once a refresh interval.
//  - BM_GlassToGlassThroughSurface: a second Xvfb (1920x1080) shows a picture that carries the
//    time it was drawn; a host session captures and encodes it at 30 frames a second, a viewer
//    session over loopback QUIC decodes it and hands it to the surface, shown 1:1, and the time is
//    read back from the surface's screen. Next to it, on the same pictures: the session
//    library's own figure (drawn to handed to the frame sink) and the surface's share (handed to
//    on the screen).
// Goals: painting under 4 ms; the surface adding under one frame interval (33 ms at 30 fps).
//
// For figures run it by hand for a while:  surface_bench --benchmark_min_time=10

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>  // before X11 headers, which define None

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "surface_test_support.hpp"
#include "tw/control_plane/ticket_issuer.hpp"
#include "tw/harness/timestamp_pattern.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/host.hpp"
#include "tw/transport/testing/quic_pair.hpp"

namespace tw::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 30);
const std::string kSession = "3e8a1c52-7b4d-4f60-9a2e-c1d0b9a8f7e6";

/// The viewer's screen, where GTK runs.
struct ViewerScreen {
  std::optional<capture::testing::XServer> x;
  std::string error;

  ViewerScreen() {
    auto server = capture::testing::XServer::start_xvfb(kWidth, kHeight);
    if (!server) {
      error = server.error().text();
      return;
    }
    x.emplace(std::move(*server));
    ::setenv("DISPLAY", x->display().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!gtk_init_check(nullptr, nullptr)) error = "GTK found no display";
  }
};

ViewerScreen& viewer_screen() {
  static ViewerScreen s;
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

/// Times each paint of the window that holds `widget`: from its frame clock's before-paint to its
/// after-paint, on the main thread.
class PaintTimer {
public:
  explicit PaintTimer(GtkWidget* widget) : clock_(gtk_widget_get_frame_clock(widget)) {
    if (clock_ == nullptr) return;
    g_object_ref(clock_);
    before_ = g_signal_connect(clock_, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                                 static_cast<PaintTimer*>(self)->start_ = std::chrono::steady_clock::now();
                               }),
                               this);
    after_ = g_signal_connect(clock_, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                                auto* t = static_cast<PaintTimer*>(self);
                                t->last_ms_ = ms_between(t->start_, std::chrono::steady_clock::now());
                              }),
                              this);
  }
  ~PaintTimer() {
    if (clock_ == nullptr) return;
    g_signal_handler_disconnect(clock_, before_);
    g_signal_handler_disconnect(clock_, after_);
    g_object_unref(clock_);
  }
  PaintTimer(const PaintTimer&) = delete;
  PaintTimer& operator=(const PaintTimer&) = delete;
  double last_ms() const { return last_ms_; }

private:
  GdkFrameClock* clock_;
  gulong before_ = 0, after_ = 0;
  std::chrono::steady_clock::time_point start_;
  double last_ms_ = 0;
};

/// Runs the main loop until `t`.
void pump_to(std::chrono::steady_clock::time_point t) {
  (void)pump_until([&] { return std::chrono::steady_clock::now() >= t; }, 1s);
}

void BM_FrameToScreen(benchmark::State& state) {
  auto& screen = viewer_screen();
  if (!screen.error.empty()) {
    state.SkipWithError(("set-up failed: " + screen.error).c_str());
    return;
  }
  const bool fit = state.range(0) != 0;
  SurfaceRig rig(kWidth, kHeight);
  if (fit) rig.place(kSession, 0, 0, 1280, 720, 1, true);
  else rig.place(kSession, 0, 0, kWidth, kHeight, 1, false);
  // Two pictures in turn, so every paint shows a change.
  const std::array<session::ViewerFrame, 2> frames{
      quadrants(kWidth, kHeight, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}, 2),
      quadrants(kWidth, kHeight, {0x102030, 0x405060, 0x708090, 0xA0B0C0}, 3)};
  // Warm-up: the first pictures allocate the surface's buffer and the toolkit's.
  for (const auto& f : frames) rig.show_frame(kSession, f);
  PaintTimer paint(rig.widget());
  asio::thread_pool engine_side(1);

  std::vector<double> total, painting, call;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto before = rig.surface->paint_count();
    std::atomic<std::int64_t> started{0}, returned{0};
    asio::post(engine_side, [&, frame = &frames[n++ % 2]] {
      started = std::chrono::steady_clock::now().time_since_epoch().count();
      rig.surface->on_frame(kSession, *frame);
      returned = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    if (!pump_until([&] { return rig.surface->paint_count() > before && returned != 0; }, 5s)) {
      state.SkipWithError("the picture was never painted");
      break;
    }
    gdk_display_sync(gdk_display_get_default());
    const auto on_screen = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::time_point t0{std::chrono::steady_clock::duration(started.load())};
    const std::chrono::steady_clock::time_point t1{std::chrono::steady_clock::duration(returned.load())};
    total.push_back(ms_between(t0, on_screen));
    painting.push_back(paint.last_ms());
    call.push_back(ms_between(t0, t1));
    state.PauseTiming();
    pump_to(t0 + kFrameInterval);
    state.ResumeTiming();
  }
  engine_side.join();
  state.counters["p50_ms"] = percentile(total, 0.5);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["paint_p50_ms"] = percentile(painting, 0.5);
  state.counters["paint_p95_ms"] = percentile(painting, 0.95);
  state.counters["on_frame_p50_ms"] = percentile(call, 0.5);
  state.counters["frames"] = static_cast<double>(total.size());
}
BENCHMARK(BM_FrameToScreen)->ArgName("fit")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Notes when each picture reached the frame sink, by the time drawn into it, then hands it on.
class TimedSink final : public session::FrameSink {
public:
  explicit TimedSink(std::shared_ptr<SurfaceState> surface) : surface_(std::move(surface)) {}
  void on_frame(const std::string& id, const session::ViewerFrame& frame) override {
    const auto handed = harness::now_us();
    const auto& p = *frame.picture;
    if (auto drawn = harness::read_pattern(p.data, p.width, p.height, std::size_t(p.width) * 4)) {
      std::lock_guard lock(mutex_);
      handed_[*drawn] = handed;
      if (handed_.size() > 256) handed_.erase(handed_.begin());
    }
    surface_->on_frame(id, frame);
  }
  void on_end(const std::string& id) override { surface_->on_end(id); }
  std::optional<std::uint64_t> handed(std::uint64_t drawn) {
    std::lock_guard lock(mutex_);
    auto it = handed_.find(drawn);
    if (it == handed_.end()) return std::nullopt;
    return it->second;
  }

private:
  std::shared_ptr<SurfaceState> surface_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> handed_;
};

/// The host's screen with the drawn time, a host session capturing it and a viewer session
/// handing its pictures to `sink`, on an I/O thread of their own.
class LiveSession {
public:
  ~LiveSession() {
    if (viewer_) {
      auto leave = asio::co_spawn(io_, session::viewer_leave(viewer_), asio::use_future);
      leave.wait_for(5s);
    }
    viewer_.reset();
    // The host session's threads post to this executor until it has ended: it must end before
    // the executor goes.
    if (host_ended_.valid()) host_ended_.wait_for(60s);
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  /// Empty on success, else what failed.
  std::string start(std::shared_ptr<session::FrameSink> sink) {
    auto x = capture::testing::XServer::start_xvfb(kWidth, kHeight);
    if (!x) return x.error().text();
    host_screen_.emplace(std::move(*x));
    auto drawer = harness::PatternDrawer::start(host_screen_->display(), 1ms);
    if (!drawer) return drawer.error().text();
    drawer_ = std::move(*drawer);
    auto started = asio::co_spawn(io_, run(std::move(sink)), asio::use_future);
    return started.get();
  }

private:
  asio::awaitable<std::string> run(std::shared_ptr<session::FrameSink> sink) {
    pair_ =
        transport::testing::make_pair(io_, host_key_, viewer_key_, viewer_key_.public_key(), host_key_.public_key());
    auto conns = co_await transport::testing::connect(*pair_);
    if (!conns.first || !conns.second) co_return "connection failed";
    platform_ = platform::new_linux_platform({.display = host_screen_->display()});
    auto media = platform_->open_host_media();
    if (!media) co_return media.error().text();
    auto config = session::default_host_config(kSession, proto::device_fingerprint(host_key_.public_key()), cp_.keys());
    config.max_fps = 30;
    host_ended_ =
        asio::co_spawn(io_, session::host_session(std::move(config), conns.first, std::move(*media)), asio::use_future);

    auto [frame_tx, frames] = async::make_channel<session::ViewerFrame>(session::kFrameChannelSize);
    auto [event_tx, events] = async::make_channel<session::SessionEvent>(session::kEventChannelSize);
    events_ = std::move(events);
    session::ViewerConfig vc;
    vc.ticket = cp_.issue(control_plane::TicketIssuer::claims_for(kSession, viewer_key_.public_key(),
                                                                  host_key_.public_key(), "surface-bench"));
    vc.session_id = kSession;
    auto starting = session::ViewerSession::start(conns.second, vc, codec::open_h264_decoder().value(),
                                                  std::move(frame_tx), std::move(event_tx));
    auto started = co_await std::move(starting);
    if (!started) co_return started.error().text();
    viewer_ = *started;
    asio::co_spawn(io_, session::forward_frames(std::move(frames), std::move(sink), kSession), asio::detached);
    co_return std::string();
  }

  std::optional<capture::testing::XServer> host_screen_;
  std::unique_ptr<harness::PatternDrawer> drawer_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  std::future<std::expected<session::HostSessionOutcome, session::SessionError>> host_ended_;
  crypto::SigningKey host_key_ = transport::testing::key_from(5);
  crypto::SigningKey viewer_key_ = transport::testing::key_from(6);
  control_plane::TicketIssuer cp_ = control_plane::TicketIssuer::generate();
  std::unique_ptr<transport::testing::Pair> pair_;
  std::shared_ptr<platform::Platform> platform_;
  std::shared_ptr<session::ViewerSession> viewer_;
  async::Receiver<session::SessionEvent> events_;
};

/// The time drawn into the picture at the surface's top-left corner on the screen.
std::optional<std::uint64_t> time_on_screen(int x, int y) {
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, harness::kPatternWidth, harness::kPatternHeight);
  if (shot == nullptr) return std::nullopt;
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  std::vector<std::uint8_t> bgra(std::size_t(harness::kPatternWidth) * harness::kPatternHeight * 4);
  for (int r = 0; r < harness::kPatternHeight; ++r)
    for (int c = 0; c < harness::kPatternWidth; ++c) {
      const guchar* p = pixels + r * stride + c * channels;
      auto* q = &bgra[(std::size_t(r) * harness::kPatternWidth + c) * 4];
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = 0xFF;
    }
  g_object_unref(shot);
  return harness::read_pattern(bgra, harness::kPatternWidth, harness::kPatternHeight,
                               std::size_t(harness::kPatternWidth) * 4);
}

/// The surface showing a live session 1:1, set up once for the process.
struct GlassRig {
  SurfaceRig rig{kWidth, kHeight};
  std::shared_ptr<TimedSink> sink;
  LiveSession live;
  std::string error;

  GlassRig() {
    rig.place(kSession, 0, 0, kWidth, kHeight, 1, false);
    sink = std::make_shared<TimedSink>(rig.surface);
    error = live.start(sink);
  }
  static GlassRig& get() {
    static GlassRig g;
    return g;
  }
};

void BM_GlassToGlassThroughSurface(benchmark::State& state) {
  auto& screen = viewer_screen();
  if (!screen.error.empty()) {
    state.SkipWithError(("set-up failed: " + screen.error).c_str());
    return;
  }
  auto& glass = GlassRig::get();
  if (!glass.error.empty()) {
    state.SkipWithError(("set-up failed: " + glass.error).c_str());
    return;
  }
  auto& rig = glass.rig;
  auto& sink = glass.sink;
  const auto [ox, oy] = rig.origin();

  std::uint64_t last = 0;
  // The next picture on the screen that carries a readable time not seen before, measured.
  auto next = [&]() -> std::optional<std::array<double, 3>> {
    for (int tries = 0; tries < 100; ++tries) {
      const auto before = rig.surface->paint_count();
      if (!pump_until([&] { return rig.surface->paint_count() > before; }, 2s)) return std::nullopt;
      gdk_display_sync(gdk_display_get_default());
      const auto shown = harness::now_us();
      const auto drawn = time_on_screen(ox, oy);
      if (!drawn || *drawn == last || *drawn > shown) continue;
      last = *drawn;
      const auto handed = sink->handed(*drawn);
      if (!handed || *handed < *drawn || *handed > shown) continue;
      auto ms = [](std::uint64_t a, std::uint64_t b) { return double(b - a) / 1000.0; };
      return std::array<double, 3>{ms(*drawn, shown), ms(*drawn, *handed), ms(*handed, shown)};
    }
    return std::nullopt;
  };
  // Settle: the first pictures include the encoder's start.
  for (int i = 0; i < 10; ++i) (void)next();

  std::vector<double> total, library, surface;
  for (auto _ : state) {
    auto s = next();
    if (!s) {
      state.SkipWithError("no readable picture on the screen");
      return;
    }
    total.push_back((*s)[0]);
    library.push_back((*s)[1]);
    surface.push_back((*s)[2]);
  }
  state.counters["p50_ms"] = percentile(total, 0.5);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["session_p50_ms"] = percentile(library, 0.5);
  state.counters["session_p95_ms"] = percentile(library, 0.95);
  state.counters["surface_p50_ms"] = percentile(surface, 0.5);
  state.counters["surface_p95_ms"] = percentile(surface, 0.95);
  state.counters["frames"] = static_cast<double>(total.size());
}
BENCHMARK(BM_GlassToGlassThroughSurface)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tw::shell

BENCHMARK_MAIN();
