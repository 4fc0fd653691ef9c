// Glass-to-glass latency on loopback: the host's X display (1920x1080, Xvfb) shows a picture that
// carries the time it was drawn; a host session captures and encodes it at 30 frames a second,
// a viewer session on the same machine receives and decodes it, and the benchmark reads the time
// back from each decoded picture. Each picture's age is split into capture (drawn to grabbed),
// encode (grabbed to encoded, colour conversion included), transport (encoded to received whole,
// QUIC over loopback through the path layer) and decode (received to handed over).
//
// For figures run it by hand for a while:  tw-session-latency-bench --benchmark_min_time=10

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tw/capture/testing/x_server.hpp"
#include "tw/harness/timestamp_pattern.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/host.hpp"
#include "tw/session/viewer.hpp"
#include "tw/control_plane/ticket_issuer.hpp"
#include "tw/transport/session.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace tw;

std::uint64_t us(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

/// When each encoded picture was grabbed and encoded, by presentation time.
struct HostTimes {
  struct Entry {
    std::uint64_t grabbed = 0;
    std::uint64_t encoded = 0;
  };
  std::mutex mutex;
  std::map<std::uint64_t, Entry> by_pts;
  std::uint64_t last_grab = 0;  // written and read by the capture thread only
};

class TimedCapturer final : public capture::Capturer {
public:
  TimedCapturer(std::unique_ptr<capture::Capturer> inner, std::shared_ptr<HostTimes> times)
      : inner_(std::move(inner)), times_(std::move(times)) {}
  std::vector<capture::MonitorInfo> monitors() const override { return inner_->monitors(); }
  Result<void> select_monitor(std::uint32_t index) override { return inner_->select_monitor(index); }
  Result<std::optional<capture::CapturedFrame>> grab(std::chrono::nanoseconds timeout) override {
    auto r = inner_->grab(timeout);
    if (r && *r) times_->last_grab = harness::now_us();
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
    times_->by_pts[frame.pts_us] = {times_->last_grab, done};
    if (times_->by_pts.size() > 4096) times_->by_pts.erase(times_->by_pts.begin());
    return r;
  }
  void set_bitrate(std::uint32_t bitrate) override { inner_->set_bitrate(bitrate); }

private:
  std::unique_ptr<codec::VideoEncoder> inner_;
  std::shared_ptr<HostTimes> times_;
};

struct Sample {
  double total, capture, encode, transport, decode;  // milliseconds
};

/// Xvfb, the drawer, a host and a viewer session over loopback, set up once for the process.
class Rig {
public:
  static Rig& get() {
    static Rig rig;
    return rig;
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  /// The next decoded picture that carries a readable time, measured.
  std::optional<Sample> next() {
    for (int tries = 0; tries < 100; ++tries) {
      auto [status, frame] = frames_.recv_for(2s);
      if (status != async::RecvStatus::item) return std::nullopt;
      const auto handed = harness::now_us();
      auto drawn = harness::read_pattern(frame->picture.data, frame->picture.width, frame->picture.height,
                                         frame->picture.width * 4);
      if (!drawn || *drawn > handed) continue;
      HostTimes::Entry host;
      {
        std::lock_guard lock(times_->mutex);
        auto it = times_->by_pts.find(frame->pts_us);
        if (it == times_->by_pts.end()) continue;
        host = it->second;
      }
      const auto received = us(frame->received_at);
      auto ms = [](std::uint64_t a, std::uint64_t b) { return b >= a ? double(b - a) / 1000.0 : 0.0; };
      return Sample{ms(*drawn, handed), ms(*drawn, host.grabbed), ms(host.grabbed, host.encoded),
                    ms(host.encoded, received), ms(received, handed)};
    }
    return std::nullopt;
  }

private:
  Rig() {
    auto x = capture::testing::XServer::start_xvfb(1920, 1080);
    if (!x) {
      error_ = x.error().text();
      return;
    }
    x_ = std::make_unique<capture::testing::XServer>(std::move(*x));
    auto drawer = harness::PatternDrawer::start(x_->display(), 1ms);
    if (!drawer) {
      error_ = drawer.error().text();
      return;
    }
    drawer_ = std::move(*drawer);
    thread_ = std::thread([this] { io_.run(); });
    auto started = asio::co_spawn(io_, start(), asio::use_future);
    if (!started.get()) return;
    ok_ = true;
  }
  ~Rig() {
    if (session_) {
      auto leave = asio::co_spawn(io_, session::viewer_leave(session_), asio::use_future);
      leave.wait_for(5s);
    }
    session_.reset();
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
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
    auto hb = transport::TransportSession::bind(ex, std::move(host_opts));
    auto host_ts = co_await std::move(hb);
    auto vb = transport::TransportSession::bind(ex, std::move(viewer_opts));
    auto viewer_ts = co_await std::move(vb);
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
    config.max_fps = 30;
    asio::co_spawn(ex, session::host_session(std::move(config), host_conn, std::move(*media)), asio::detached);

    auto frames = async::make_channel<session::ViewerFrame>(session::kFrameChannelSize);
    frames_ = std::move(frames.second);
    auto events = async::make_channel<session::SessionEvent>(session::kEventChannelSize);
    events_ = std::move(events.second);
    session::ViewerConfig vc;
    vc.ticket = cp.issue(control_plane::TicketIssuer::claims_for(sid_text, viewer_key->public_key(), host_key->public_key(), "bench"));
    vc.session_id = sid_text;
    auto start = session::ViewerSession::start(viewer_conn, vc, codec::open_h264_decoder().value(),
                                               std::move(frames.first), std::move(events.first));
    auto started = co_await std::move(start);
    if (!started) {
      error_ = started.error().text();
      co_return false;
    }
    session_ = *started;
    co_return true;
  }

  bool ok_ = false;
  std::string error_;
  std::unique_ptr<capture::testing::XServer> x_;
  std::unique_ptr<harness::PatternDrawer> drawer_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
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

void BM_GlassToGlass1080p30(benchmark::State& state) {
  auto& rig = Rig::get();
  if (!rig.ok()) {
    state.SkipWithError(("set-up failed: " + rig.error()).c_str());
    return;
  }
  // Settle: the first pictures include the encoder's start.
  for (int i = 0; i < 10; ++i) (void)rig.next();
  std::vector<double> total, capture, encode, transport, decode;
  for (auto _ : state) {
    auto s = rig.next();
    if (!s) {
      state.SkipWithError("no readable picture");
      return;
    }
    total.push_back(s->total);
    capture.push_back(s->capture);
    encode.push_back(s->encode);
    transport.push_back(s->transport);
    decode.push_back(s->decode);
  }
  state.counters["p50_ms"] = percentile(total, 0.5);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["capture_p50_ms"] = percentile(capture, 0.5);
  state.counters["encode_p50_ms"] = percentile(encode, 0.5);
  state.counters["transport_p50_ms"] = percentile(transport, 0.5);
  state.counters["decode_p50_ms"] = percentile(decode, 0.5);
  state.counters["frames"] = static_cast<double>(total.size());
}
BENCHMARK(BM_GlassToGlass1080p30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
