// What hosting costs this PC: the session harness hosts a 1920x1080 Xvfb display at 30 frames a
// second to a harness viewer over loopback, and the benchmark reads the host process's CPU time
// (user + system, every thread) per second of session while it draws on the display:
//  - BM_HostStillDesktop: a textured desktop that stays put but for a small patch (a clock-sized
//    200 x 40 area) repainted every frame;
//  - BM_HostFullMotion: the whole screen scrolling a textured picture 16 pixels every frame.
// Counters: host_cpu_pct (percent of one core), viewer_fps (pictures the viewer decoded per
// second). Each iteration is two seconds of session.
//
// For figures run it by hand:  tw-host-cost-bench --benchmark_min_time=10
// TW_HOST_COST_HARNESS names another harness program to host and view with (to compare builds).

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "harness_process.hpp"
#include "tw/capture/testing/x_server.hpp"

namespace {

using namespace std::chrono_literals;
using tw::capture::testing::XServer;
using tw::e2e::Child;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr auto kFrame = std::chrono::microseconds(1'000'000 / 30);

/// User + system time of every thread of a process, in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which sits in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

enum class Scene { idle, still, motion };

/// Draws the scenes on the display's root window from a thread of its own, one change a frame.
class Painter {
public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    const int screen = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    // A picture twice the screen's width: smooth colour fields under sharp-edged panels, roughly
    // what a desktop or a video shows an encoder.
    texture_ = XCreatePixmap(dpy_, root_, 2 * kWidth, kHeight, DefaultDepth(dpy_, screen));
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap, 0, nullptr,
                               2 * kWidth, kHeight, 32, 0);
    img->data = static_cast<char*>(std::malloc(std::size_t(img->bytes_per_line) * kHeight));
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < 2 * kWidth; ++x) {
        const double fx = x / 97.0, fy = y / 61.0;
        unsigned r = static_cast<unsigned>(127 + 100 * std::sin(fx) * std::cos(fy * 0.7));
        unsigned g = static_cast<unsigned>(127 + 100 * std::sin(fy + fx * 0.3));
        unsigned b = static_cast<unsigned>(127 + 100 * std::cos(fx * 0.5 - fy));
        if ((x / 160 + y / 120) % 5 == 0 && x % 160 > 12 && y % 120 > 12) r = g = b = 230 - (x % 160);
        XPutPixel(img, x, y, (r << 16) | (g << 8) | b);
      }
    }
    XPutImage(dpy_, texture_, gc_, img, 0, 0, 0, 0, 2 * kWidth, kHeight);
    XDestroyImage(img);
    XCopyArea(dpy_, texture_, root_, gc_, 0, 0, kWidth, kHeight, 0, 0);
    XSync(dpy_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~Painter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_ != nullptr) {
      XFreePixmap(dpy_, texture_);
      XFreeGC(dpy_, gc_);
      XCloseDisplay(dpy_);
    }
  }
  bool ok() const { return dpy_ != nullptr; }
  void show(Scene scene) { scene_ = scene; }

private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t n = 0; !stop_; ++n) {
      next += kFrame;
      std::this_thread::sleep_until(next);
      switch (scene_.load()) {
        case Scene::idle: break;
        case Scene::still:
          XSetForeground(dpy_, gc_, 0x203040 + (n % 64) * 0x030201);
          XFillRectangle(dpy_, root_, gc_, kWidth - 240, kHeight - 60, 200, 40);
          XSetForeground(dpy_, gc_, 0xF0F0F0);
          XFillRectangle(dpy_, root_, gc_, kWidth - 230 + static_cast<int>(n % 18) * 10, kHeight - 50, 8, 20);
          break;
        case Scene::motion:
          XCopyArea(dpy_, texture_, root_, gc_, static_cast<int>((n * 16) % kWidth), 0, kWidth, kHeight, 0, 0);
          break;
      }
      XFlush(dpy_);
    }
  }

  Display* dpy_;
  Window root_ = 0;
  GC gc_ = nullptr;
  Pixmap texture_ = 0;
  std::atomic<Scene> scene_{Scene::idle};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tw-host-cost-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

/// Xvfb, the painter, a harness host and a harness viewer, set up once for the process.
class Rig {
public:
  static Rig& get() {
    static Rig rig;
    return rig;
  }
  const std::string& error() const { return error_; }
  Painter& painter() { return *painter_; }
  pid_t host_pid() const { return host_->pid(); }

  /// The viewer's latest count of pictures a second.
  double viewer_fps() {
    while (auto line = viewer_->next_line(20ms)) {
      if (auto at = line->find(" fps="); at != std::string::npos) fps_ = std::stod(line->substr(at + 5));
    }
    return fps_;
  }

private:
  Rig() {
    auto x = XServer::start_xvfb(kWidth, kHeight);
    if (!x) {
      error_ = "Xvfb: " + x.error().text();
      return;
    }
    x_ = std::make_unique<XServer>(std::move(*x));
    painter_ = std::make_unique<Painter>(x_->display());
    if (!painter_->ok()) {
      error_ = "cannot open the display";
      return;
    }
    const auto host_port = std::to_string(tw::e2e::free_udp_port());
    const auto viewer_port = std::to_string(tw::e2e::free_udp_port());
    const std::string data = dir_.path + "/data";
    const char* other = std::getenv("TW_HOST_COST_HARNESS");
    const std::string harness = other != nullptr && *other != '\0' ? other : TW_HARNESS_PATH;
    host_ = std::make_unique<Child>(std::vector<std::string>{harness, "host", "--data", data, "--display",
                                                             x_->display(), "--listen", "127.0.0.1:" + host_port,
                                                             "--peer", "127.0.0.1:" + viewer_port, "--max-fps", "30"});
    if (!host_->wait_prefix("ready")) {
      error_ = "the host did not start:\n" + host_->transcript();
      return;
    }
    viewer_ = std::make_unique<Child>(std::vector<std::string>{harness, "viewer", "--data", data, "--bind",
                                                               "127.0.0.1:" + viewer_port, "--peer",
                                                               "127.0.0.1:" + host_port, "--stats"});
    if (!viewer_->wait_prefix("started")) error_ = "the viewer did not start:\n" + viewer_->transcript();
  }

  std::string error_;
  TempDir dir_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<Child> host_;
  std::unique_ptr<Child> viewer_;
  double fps_ = 0;
};

void host_cost(benchmark::State& state, Scene scene) {
  auto& rig = Rig::get();
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  rig.painter().show(scene);
  std::this_thread::sleep_for(1500ms);  // the encoder settles on the new picture
  double cpu = 0, wall = 0, fps = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds(rig.host_pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    cpu += process_cpu_seconds(rig.host_pid()) - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fps += rig.viewer_fps();
    ++rounds;
  }
  rig.painter().show(Scene::idle);
  state.counters["host_cpu_pct"] = wall > 0 ? 100 * cpu / wall : 0;
  state.counters["viewer_fps"] = rounds > 0 ? fps / static_cast<double>(rounds) : 0;
}

void BM_HostStillDesktop(benchmark::State& state) { host_cost(state, Scene::still); }
void BM_HostFullMotion(benchmark::State& state) { host_cost(state, Scene::motion); }

BENCHMARK(BM_HostStillDesktop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostFullMotion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
