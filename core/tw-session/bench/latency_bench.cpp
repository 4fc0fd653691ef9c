// Glass-to-glass latency on loopback: the host's X display (1920x1080, Xvfb) shows pictures that
// carry the time they were drawn; a host session captures and encodes them at 30 or 60 frames a
// second, a viewer session on the same machine receives and decodes them, and the benchmark reads
// the times back from the decoded pictures at the viewer's frame sink.
//
// The screen is in continuous motion: a time stamp redrawn every millisecond. Events come on top
// of it, each a time stamp drawn once at a random moment (100 to 200 ms apart), so that an event
// meets the capture cycle anywhere, as input does. An event's latency runs from its draw to the
// first picture at the sink that shows it, split into the wait for the next capture (drawn to the
// grab's start), capture (the grab), encode (grabbed to encoded, colour conversion included),
// network (encoded to received whole, QUIC over loopback through the path layer) and decode
// (received to handed over). Beside it, the same pictures' age by the millisecond stamp: that
// figure starts at the last redraw before the grab, so it leaves the wait out.
//
// For figures run it by hand for a while:  tw-session-latency-bench --benchmark_min_time=30

#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tw/capture/testing/x_server.hpp"
#include "tw/control_plane/ticket_issuer.hpp"
#include "tw/harness/timestamp_pattern.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/host.hpp"
#include "tw/session/viewer.hpp"
#include "tw/transport/session.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tw;

std::uint64_t us(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

/// When each encoded picture was grabbed and encoded, by presentation time.
struct HostTimes {
  struct Entry {
    std::uint64_t grab_started = 0;
    std::uint64_t grabbed = 0;
    std::uint64_t encoded = 0;
  };
  std::mutex mutex;
  std::map<std::uint64_t, Entry> by_pts;
  std::uint64_t last_grab_start = 0, last_grab = 0;  // written and read by the capture thread only
};

class TimedCapturer final : public capture::Capturer {
public:
  TimedCapturer(std::unique_ptr<capture::Capturer> inner, std::shared_ptr<HostTimes> times)
      : inner_(std::move(inner)), times_(std::move(times)) {}
  std::vector<capture::MonitorInfo> monitors() const override { return inner_->monitors(); }
  Result<void> select_monitor(std::uint32_t index) override { return inner_->select_monitor(index); }
  Result<std::optional<capture::CapturedFrame>> grab(std::chrono::nanoseconds timeout) override {
    const auto started = harness::now_us();
    auto r = inner_->grab(timeout);
    if (r && *r) {
      times_->last_grab_start = started;
      times_->last_grab = harness::now_us();
    }
    return r;
  }
  std::vector<capture::RawMonitor> raw_monitors() const override { return inner_->raw_monitors(); }
  std::uint32_t current_monitor() const override { return inner_->current_monitor(); }

private:
  std::unique_ptr<capture::Capturer> inner_;
  std::shared_ptr<HostTimes> times_;
};

class TimedEncoder final : public codec::VideoEncoder {
public:
  TimedEncoder(std::unique_ptr<codec::VideoEncoder> inner, std::shared_ptr<HostTimes> times)
      : inner_(std::move(inner)), times_(std::move(times)) {}
  Result<void> configure(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bitrate) override {
    return inner_->configure(w, h, fps, bitrate);
  }
  Result<std::vector<codec::EncodedFrame>> encode(const codec::FrameView& frame, bool force) override {
    auto r = inner_->encode(frame, force);
    const auto done = harness::now_us();
    std::lock_guard lock(times_->mutex);
    times_->by_pts[frame.pts_us] = {times_->last_grab_start, times_->last_grab, done};
    if (times_->by_pts.size() > 4096) times_->by_pts.erase(times_->by_pts.begin());
    return r;
  }
  void set_bitrate(std::uint32_t bitrate) override { inner_->set_bitrate(bitrate); }

private:
  std::unique_ptr<codec::VideoEncoder> inner_;
  std::shared_ptr<HostTimes> times_;
};

struct Sample {
  double total, wait, capture, encode, network, decode;  // milliseconds, from the event
  double stamp;                                          // the same picture's age by the millisecond stamp
};

// The event stamp's top row: below the millisecond stamp, a block apart.
constexpr int kEventTop = harness::kPatternHeight + harness::kBlock;

/// Xvfb, the drawers, a host and a viewer session over loopback at one frame rate.
class Rig {
public:
  /// The rig for `fps`; one at a time, so a rig for another rate replaces it.
  static Rig& get(std::uint32_t fps) {
    static std::unique_ptr<Rig> rig;
    if (!rig || rig->fps_ != fps) {
      rig.reset();
      rig.reset(new Rig(fps));
    }
    return *rig;
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int unreadable() const { return unreadable_; }
  std::uint64_t pictures() const { return pictures_; }

  /// The next event, measured at the first decoded picture that shows it.
  std::optional<Sample> next_event() {
    for (int tries = 0; tries < 200; ++tries) {
      auto [status, frame] = frames_.recv_for(2s);
      if (status != async::RecvStatus::item) return std::nullopt;
      const auto handed = harness::now_us();
      ++pictures_;
      const common::Picture& pic = *frame->picture;
      const std::size_t stride = pic.width * 4;
      const auto stamp = harness::read_pattern(pic.data, pic.width, pic.height, stride);
      if (pic.height <= static_cast<std::size_t>(kEventTop)) return std::nullopt;
      const auto event = harness::read_pattern(std::span(pic.data).subspan(kEventTop * stride), pic.width,
                                               pic.height - kEventTop, stride);
      if (!event) {
        ++unreadable_;  // torn or smeared: the event shows in a later picture, counted from its draw
        continue;
      }
      if (*event == last_event_ || *event > handed) continue;
      const bool first = last_event_ == 0;
      last_event_ = *event;
      if (first) continue;  // drawn before the session started
      HostTimes::Entry host;
      {
        std::lock_guard lock(times_->mutex);
        auto it = times_->by_pts.find(frame->pts_us);
        if (it == times_->by_pts.end()) continue;
        host = it->second;
      }
      const auto received = us(frame->received_at);
      auto ms = [](std::uint64_t a, std::uint64_t b) { return b >= a ? double(b - a) / 1000.0 : 0.0; };
      return Sample{ms(*event, handed),
                    ms(*event, host.grab_started),
                    ms(std::max(*event, host.grab_started), host.grabbed),
                    ms(host.grabbed, host.encoded),
                    ms(host.encoded, received),
                    ms(received, handed),
                    stamp && *stamp <= handed ? ms(*stamp, handed) : -1.0};
    }
    return std::nullopt;
  }

  ~Rig() {
    drawers_.clear();
    if (session_) {
      auto leave = asio::co_spawn(io_, session::viewer_leave(session_), asio::use_future);
      leave.wait_for(5s);
    }
    session_.reset();
    // The host session's threads post to this executor until it has ended: it must end before
    // the executor goes.
    if (host_ended_.valid()) host_ended_.wait_for(60s);
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

private:
  explicit Rig(std::uint32_t fps) : fps_(fps) {
    auto x = capture::testing::XServer::start_xvfb(1920, 1080);
    if (!x) {
      error_ = x.error().text();
      return;
    }
    x_ = std::make_unique<capture::testing::XServer>(std::move(*x));
    auto motion = harness::PatternDrawer::start(x_->display(), 1ms);
    auto events = harness::PatternDrawer::start_events(x_->display(), kEventTop, 100ms, 200ms);
    if (!motion || !events) {
      error_ = !motion ? motion.error().text() : events.error().text();
      return;
    }
    drawers_.push_back(std::move(*motion));
    drawers_.push_back(std::move(*events));
    thread_ = std::thread([this] { io_.run(); });
    auto started = asio::co_spawn(io_, start(), asio::use_future);
    if (!started.get()) return;
    ok_ = true;
  }

  asio::awaitable<bool> start() {
    using namespace asio::experimental::awaitable_operators;
    auto ex = io_.get_executor();
    auto host_key = std::make_shared<const crypto::SigningKey>(crypto::SigningKey::generate().value());
    auto viewer_key = std::make_shared<const crypto::SigningKey>(crypto::SigningKey::generate().value());
    auto cp = control_plane::TicketIssuer::generate();
    const std::string sid_text = "0f5e3d2c-1b4a-4968-8776-a5b4c3d2e1f0";
    const auto sid = proto::parse_session_uuid(sid_text).value();
    auto host_opts = transport::TransportOptions::make(host_key, proto::Role::host, sid, viewer_key->public_key());
    auto viewer_opts = transport::TransportOptions::make(viewer_key, proto::Role::viewer, sid, host_key->public_key());
    host_opts.bind = {asio::ip::make_address("127.0.0.1"), 0};
    viewer_opts.bind = {asio::ip::make_address("127.0.0.1"), 0};
    host_opts.loopback_candidates = viewer_opts.loopback_candidates = true;
    host_opts.on_path_event = viewer_opts.on_path_event = [](const transport::PathEvent&) {};
    auto host_ts = co_await transport::TransportSession::bind(ex, std::move(host_opts));
    auto viewer_ts = co_await transport::TransportSession::bind(ex, std::move(viewer_opts));
    if (!host_ts || !viewer_ts) {
      error_ = "transport bind failed";
      co_return false;
    }
    host_ts_ = std::move(*host_ts);
    viewer_ts_ = std::move(*viewer_ts);
    const auto host_candidates = host_ts_->local_candidates();
    const auto viewer_candidates = viewer_ts_->local_candidates();
    host_ts_->add_remote_candidates(viewer_candidates);
    viewer_ts_->add_remote_candidates(host_candidates);
    auto accept = host_ts_->accept();
    auto connect = viewer_ts_->connect();
    auto pair = co_await (std::move(accept) && std::move(connect));
    if (!std::get<0>(pair) || !std::get<1>(pair)) {
      error_ = "connection failed";
      co_return false;
    }
    auto host_conn = *std::get<0>(pair);
    auto viewer_conn = *std::get<1>(pair);

    platform::LinuxPlatformOptions popts;
    popts.display = x_->display();
    platform_ = platform::new_linux_platform(popts);
    auto media = platform_->open_host_media();
    if (!media) {
      error_ = media.error().text();
      co_return false;
    }
    times_ = std::make_shared<HostTimes>();
    media->capturer = std::make_unique<TimedCapturer>(std::move(media->capturer), times_);
    media->encoder = std::make_unique<TimedEncoder>(std::move(media->encoder), times_);
    auto config = session::default_host_config(sid_text, proto::device_fingerprint(host_key->public_key()), cp.keys());
    config.max_fps = fps_;
    host_ended_ =
        asio::co_spawn(ex, session::host_session(std::move(config), host_conn, std::move(*media)), asio::use_future);

    auto frames = async::make_channel<session::ViewerFrame>(session::kFrameChannelSize);
    frames_ = std::move(frames.second);
    auto events = async::make_channel<session::SessionEvent>(session::kEventChannelSize);
    events_ = std::move(events.second);
    session::ViewerConfig vc;
    vc.ticket = cp.issue(
        control_plane::TicketIssuer::claims_for(sid_text, viewer_key->public_key(), host_key->public_key(), "bench"));
    vc.session_id = sid_text;
    auto started = co_await session::ViewerSession::start(viewer_conn, vc, codec::open_h264_decoder().value(),
                                                          std::move(frames.first), std::move(events.first));
    if (!started) {
      error_ = started.error().text();
      co_return false;
    }
    session_ = *started;
    co_return true;
  }

  std::uint32_t fps_;
  bool ok_ = false;
  std::string error_;
  int unreadable_ = 0;
  std::uint64_t pictures_ = 0;
  std::uint64_t last_event_ = 0;
  std::unique_ptr<capture::testing::XServer> x_;
  std::vector<std::unique_ptr<harness::PatternDrawer>> drawers_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::future<std::expected<session::HostSessionOutcome, session::SessionError>> host_ended_;
  std::unique_ptr<transport::TransportSession> host_ts_, viewer_ts_;
  std::shared_ptr<platform::Platform> platform_;
  std::shared_ptr<HostTimes> times_;
  std::shared_ptr<session::ViewerSession> session_;
  async::Receiver<session::ViewerFrame> frames_;
  async::Receiver<session::SessionEvent> events_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_GlassToGlass1080p(benchmark::State& state) {
  auto& rig = Rig::get(static_cast<std::uint32_t>(state.range(0)));
  if (!rig.ok()) {
    state.SkipWithError(("set-up failed: " + rig.error()).c_str());
    return;
  }
  // Settle: the first pictures include the encoder's start.
  for (int i = 0; i < 3; ++i) (void)rig.next_event();
  std::vector<double> total, wait, capture, encode, network, decode, stamp;
  const int unreadable0 = rig.unreadable();
  const auto pictures0 = rig.pictures();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto s = rig.next_event();
    if (!s) {
      state.SkipWithError("no event reached the viewer");
      return;
    }
    total.push_back(s->total);
    wait.push_back(s->wait);
    capture.push_back(s->capture);
    encode.push_back(s->encode);
    network.push_back(s->network);
    decode.push_back(s->decode);
    if (s->stamp >= 0) stamp.push_back(s->stamp);
  }
  state.counters["p50_ms"] = percentile(total, 0.5);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["wait_p50_ms"] = percentile(wait, 0.5);
  state.counters["capture_p50_ms"] = percentile(capture, 0.5);
  state.counters["encode_p50_ms"] = percentile(encode, 0.5);
  state.counters["network_p50_ms"] = percentile(network, 0.5);
  state.counters["decode_p50_ms"] = percentile(decode, 0.5);
  // The earlier measure, from the last redraw before the grab, on the same pictures.
  state.counters["stamp_p50_ms"] = percentile(stamp, 0.5);
  state.counters["events"] = static_cast<double>(total.size());
  state.counters["unreadable_pictures"] = static_cast<double>(rig.unreadable() - unreadable0);
  // The rate pictures reached the sink at, against the rate asked for.
  state.counters["pictures_per_s"] = static_cast<double>(rig.pictures() - pictures0) /
                                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
// 30 frames a second, and 60: the settings' default.
BENCHMARK(BM_GlassToGlass1080p)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
