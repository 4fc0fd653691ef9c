// One large file uploaded and downloaded over a real QUIC connection on loopback (hashing, disk
// writes and all), next to the bare stream throughput of the same connection; then many small
// files, two transfers at a time as the transfer list runs them, next to as many bare exchanges of
// the same size. Each case runs on the path sessions take (a `TransportSession` at each end,
// directly over the proven loopback candidate: "direct"; through the stand-in relay over UDP:
// "relay") and on the plain packet socket ("socket"), the second anchor. By hand:
//   files_quic_bench --benchmark_counters_tabular=true
// Sizes: TW_BENCH_FILE_MB (default 1024) and TW_BENCH_SMALL_FILES (default 10000 of 4 KiB); a smoke
// run (--benchmark_min_time below its default of 0.5 s, as CI passes, or CI set) moves 8 MiB and 50
// files, enough to take every path once.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../tests/quic_peers.hpp"
#include "../tests/test_util.hpp"
#include "tw/common/async/blocking_pool.hpp"
#include "tw/relay/relay.hpp"

namespace {

using namespace tw::files;

bool g_smoke = false;

// A smoke run asks for a short minimum time per case; every case here runs one iteration whatever
// that time, so the sizes are what make the run short.
bool smoke_run(int argc, char** argv) {
  if (std::getenv("CI")) return true;
  constexpr std::string_view flag = "--benchmark_min_time=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(flag)) return std::strtod(std::string(arg.substr(flag.size())).c_str(), nullptr) < 0.5;
  }
  return false;
}

std::uint64_t file_bytes() {
  if (const char* mb = std::getenv("TW_BENCH_FILE_MB")) return std::strtoull(mb, nullptr, 10) << 20;
  return g_smoke ? (std::uint64_t{8} << 20) : (std::uint64_t{1024} << 20);
}

std::size_t small_files() {
  if (const char* n = std::getenv("TW_BENCH_SMALL_FILES")) return std::strtoull(n, nullptr, 10);
  return g_smoke ? 50 : 10000;
}

constexpr std::size_t kSmallSize = 4096;

// The ways the two ends reach each other.
enum class Way { direct, relay, socket };
const char* name_of(Way w) { return w == Way::direct ? "direct" : w == Way::relay ? "relay" : "socket"; }

// The stand-in relay on a thread of its own.
struct RelayThread {
  test::Side side;
  std::shared_ptr<tw::relay::RelayServer> server =
      side.call([&]() -> boost::asio::awaitable<std::shared_ptr<tw::relay::RelayServer>> {
        co_return *tw::relay::RelayServer::start(side.io.get_executor(), {});
      });
  ~RelayThread() {
    side.call([&]() -> boost::asio::awaitable<void> {
      server->stop();
      co_return;
    });
  }
};

struct World {
  test::TempDir host_dir, viewer_dir;
  std::unique_ptr<RelayThread> relay;
  std::unique_ptr<test::QuicPeers> q;
  Way way = Way::socket;
  std::uint64_t size = file_bytes();
  std::size_t small = small_files();
  World() {
    std::ofstream out(viewer_dir / "source.bin", std::ios::binary);
    auto chunk = test::pattern(1 << 20, 9);
    for (std::uint64_t i = 0; i < size >> 20; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::string content = test::pattern(kSmallSize, 3);
    for (const auto& dir : {host_dir / "small", viewer_dir / "small"}) {
      std::filesystem::create_directories(dir);
      for (std::size_t i = 0; i < small; ++i) std::ofstream(dir + "/" + std::to_string(i), std::ios::binary) << content;
    }
    std::filesystem::create_directories(host_dir / "up");
    std::filesystem::create_directories(viewer_dir / "down");
  }
  ~World() {
    q.reset();
    relay.reset();
  }
  // The two ends joined the given way; the files on disk stay from one way to the next.
  void join(Way w) {
    if (q && way == w) return;
    q.reset();
    relay.reset();
    way = w;
    ServerConfig c;
    c.data_dir = host_dir / "data";
    if (w == Way::socket) {
      q = std::make_unique<test::QuicPeers>(c);
      return;
    }
    tw::transport::testing::SessionRoute route;
    if (w == Way::relay) {
      relay = std::make_unique<RelayThread>();
      route.relay = relay->server->udp_endpoint();
    }
    q = std::make_unique<test::QuicPeers>(c, route);
  }
};

Way g_way = Way::direct;

World& world() {
  static World w;
  w.join(g_way);
  return w;
}

// The process's CPU seconds so far, every thread's, user and system.
double process_cpu() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

// Wall and CPU seconds per iteration of each case that ran, for the ratios printed after the run.
// On a machine shared with other work the CPU figures are the steadier ones: both ends run in
// this process, so its CPU is everything a transfer costs.
std::map<std::string, double> g_seconds;
std::map<std::string, double> g_cpu;

// Times the iterations of one case from its construction to `done`.
class Clock {
public:
  explicit Clock(std::string name) : name_(name + "/" + name_of(g_way)) {}
  void done(benchmark::State& state) {
    if (state.iterations() == 0) return;
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    const double n = static_cast<double>(state.iterations());
    g_seconds[name_] = d.count() / n;
    g_cpu[name_] = (process_cpu() - cpu_) / n;
    state.counters["cpu_s"] = g_cpu[name_];
  }

private:
  std::string name_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  double cpu_ = process_cpu();
};

void report(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MB"] =
      benchmark::Counter(static_cast<double>(bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// The bare stream: the same bytes through one stream, nothing read from or written to disk.
void BM_BareStream(benchmark::State& state) {
  auto& w = world();
  Clock clock("BareStream");
  for (auto _ : state) {
    std::promise<std::uint64_t> received;
    w.q->host.call([&]() -> boost::asio::awaitable<void> {
      w.q->divert = [&](tw::transport::BiStream s) {
        auto sink = [&, s = std::move(s)]() mutable -> boost::asio::awaitable<void> {
          std::vector<std::uint8_t> buf(kChunkSize);
          std::uint64_t got = 0;
          for (;;) {
            auto n = co_await s.recv->read_some(buf);
            if (!n || *n == 0) break;
            got += *n;
          }
          received.set_value(got);
        };
        boost::asio::co_spawn(w.q->host.io, std::move(sink), boost::asio::detached);
      };
      co_return;
    });
    w.q->viewer.call([&]() -> boost::asio::awaitable<void> {
      auto s = co_await w.q->connection->connection().open_bi();
      std::vector<std::uint8_t> buf(kChunkSize, 0x5a);
      for (std::uint64_t sent = 0; sent < w.size; sent += buf.size()) {
        co_await s->send->write_all(buf);
      }
      co_await s->send->finish();
    });
    if (received.get_future().get() != w.size) state.SkipWithError("short bare stream");
    w.q->host.call([&]() -> boost::asio::awaitable<void> {
      w.q->divert = nullptr;
      co_return;
    });
  }
  clock.done(state);
  report(state, w.size);
}

void BM_Upload(benchmark::State& state) {
  auto& w = world();
  Clock clock("Upload");
  for (auto _ : state) {
    TransferProgress progress;
    TransferFlags flags;
    auto r = w.q->viewer.call([&] {
      return upload_file(*w.q->connection, w.viewer_dir / "source.bin", w.host_dir.path(), "up.bin",
                         ConflictPolicy::overwrite, progress, flags);
    });
    if (!r) state.SkipWithError(files_error_text(r.error()).c_str());
  }
  clock.done(state);
  report(state, w.size);
}

void BM_Download(benchmark::State& state) {
  auto& w = world();
  Clock clock("Download");
  for (auto _ : state) {
    TransferProgress progress;
    TransferFlags flags;
    auto r = w.q->viewer.call([&] {
      // The upload's source, so that both directions read the same file in the same state.
      return download_file(*w.q->connection, w.viewer_dir / "source.bin", w.viewer_dir / "down.bin",
                           ConflictPolicy::overwrite, progress, flags);
    });
    if (!r) state.SkipWithError(files_error_text(r.error()).c_str());
  }
  clock.done(state);
  report(state, w.size);
}

// ---- Many small files, two at a time (the transfer list's two permits)

void report_files(benchmark::State& state, std::size_t files) {
  state.counters["files"] =
      benchmark::Counter(static_cast<double>(files) * state.iterations(), benchmark::Counter::kIsRate);
  report(state, files * kSmallSize);
}

// Runs `one(i)` for every small file on two lanes of the viewer's thread; false when one failed.
template <class One>
bool two_lanes(World& w, One one) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto lane = [&]() -> boost::asio::awaitable<void> {
    for (std::size_t i; (i = next.fetch_add(1)) < w.small;) {
      if (!co_await one(i)) failed = true;
    }
  };
  auto a = boost::asio::co_spawn(w.q->viewer.io, lane(), boost::asio::use_future);
  auto b = boost::asio::co_spawn(w.q->viewer.io, lane(), boost::asio::use_future);
  a.get();
  b.get();
  return !failed;
}

// The anchor: as many exchanges on fresh streams, each carrying one file's bytes to the host and
// a short answer back, nothing read from or written to disk.
void BM_SmallBareExchanges(benchmark::State& state) {
  auto& w = world();
  Clock clock("SmallBareExchanges");
  w.q->host.call([&]() -> boost::asio::awaitable<void> {
    w.q->divert = [&](tw::transport::BiStream s) {
      auto answer = [&, s = std::move(s)]() mutable -> boost::asio::awaitable<void> {
        std::vector<std::uint8_t> buf(kSmallSize);
        std::size_t got = 0;
        for (;;) {
          auto n = co_await s.recv->read_some(buf);
          if (!n || *n == 0) break;
          got += *n;
        }
        const std::uint8_t ok[1] = {got == kSmallSize ? std::uint8_t{1} : std::uint8_t{0}};
        if (co_await s.send->write_all(ok)) {
          (void)co_await s.send->finish();
        }
      };
      boost::asio::co_spawn(w.q->host.io, std::move(answer), boost::asio::detached);
    };
    co_return;
  });
  for (auto _ : state) {
    bool ok = two_lanes(w, [&](std::size_t) -> boost::asio::awaitable<bool> {
      auto s = co_await w.q->connection->connection().open_bi();
      if (!s) co_return false;
      std::vector<std::uint8_t> buf(kSmallSize, 0x5a);
      if (!co_await s->send->write_all(buf)) co_return false;
      if (!co_await s->send->finish()) co_return false;
      std::uint8_t answer[1] = {0};
      auto n = co_await s->recv->read_some(answer);
      co_return n&&* n == 1 && answer[0] == 1;
    });
    if (!ok) state.SkipWithError("a bare exchange failed");
  }
  w.q->host.call([&]() -> boost::asio::awaitable<void> {
    w.q->divert = nullptr;
    co_return;
  });
  clock.done(state);
  report_files(state, w.small);
}

// The second anchor: each file's own disk work as a transfer's receiver does it (create, write,
// force to storage, rename), two at a time on the blocking pool, no network.
void BM_SmallSyncsAlone(benchmark::State& state) {
  auto& w = world();
  Clock clock("SmallSyncsAlone");
  const std::string dir = w.host_dir / "syncs";
  std::filesystem::create_directories(dir);
  const std::string content = test::pattern(kSmallSize, 5);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  for (auto _ : state) {
    bool ok = two_lanes(w, [&](std::size_t i) -> boost::asio::awaitable<bool> {
      auto job = tw::async::run_blocking([&, i]() -> bool {
        Fs fs;
        const std::string target = dir + "/" + std::to_string(i);
        auto f = fs.open_rw_create(target + ".twpart");
        return f && f->set_len(0) && f->write_all(bytes) && f->sync() && fs.rename(target + ".twpart", target);
      });
      co_return co_await std::move(job);
    });
    if (!ok) state.SkipWithError("a file could not be written");
  }
  clock.done(state);
  report_files(state, w.small);
}

void BM_SmallUploads(benchmark::State& state) {
  auto& w = world();
  Clock clock("SmallUploads");
  for (auto _ : state) {
    bool ok = two_lanes(w, [&](std::size_t i) -> boost::asio::awaitable<bool> {
      TransferProgress progress;
      TransferFlags flags;
      co_return (co_await upload_file(*w.q->connection, w.viewer_dir / ("small/" + std::to_string(i)),
                                      w.host_dir / "up", std::to_string(i), ConflictPolicy::overwrite, progress, flags))
          .has_value();
    });
    if (!ok) state.SkipWithError("an upload failed");
  }
  clock.done(state);
  report_files(state, w.small);
}

void BM_SmallDownloads(benchmark::State& state) {
  auto& w = world();
  Clock clock("SmallDownloads");
  for (auto _ : state) {
    bool ok = two_lanes(w, [&](std::size_t i) -> boost::asio::awaitable<bool> {
      TransferProgress progress;
      TransferFlags flags;
      co_return (co_await download_file(*w.q->connection, w.host_dir / ("small/" + std::to_string(i)),
                                        w.viewer_dir / ("down/" + std::to_string(i)), ConflictPolicy::overwrite,
                                        progress, flags))
          .has_value();
    });
    if (!ok) state.SkipWithError("a download failed");
  }
  clock.done(state);
  report_files(state, w.small);
}

// Each way's cases together, so that its two ends are set up once.
void register_all() {
  struct Case {
    const char* name;
    void (*run)(benchmark::State&);
  };
  const Case cases[] = {{"BareStream", BM_BareStream},
                        {"Upload", BM_Upload},
                        {"Download", BM_Download},
                        {"SmallBareExchanges", BM_SmallBareExchanges},
                        {"SmallSyncsAlone", BM_SmallSyncsAlone},
                        {"SmallUploads", BM_SmallUploads},
                        {"SmallDownloads", BM_SmallDownloads}};
  for (Way way : {Way::direct, Way::relay, Way::socket}) {
    for (const auto& c : cases) {
      benchmark::RegisterBenchmark((std::string("BM_") + c.name + "/" + name_of(way)).c_str(),
                                   [way, run = c.run](benchmark::State& state) {
                                     g_way = way;
                                     run(state);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
}

void print_ratio(const std::string& way, const char* what, const char* name, const char* anchor, const char* goal) {
  auto a = g_seconds.find(std::string(name) + "/" + way), b = g_seconds.find(std::string(anchor) + "/" + way);
  if (a == g_seconds.end() || b == g_seconds.end()) return;
  const double cpu_a = g_cpu[std::string(name) + "/" + way], cpu_b = g_cpu[std::string(anchor) + "/" + way];
  std::printf("%s, %s: %.2fx of the %s (%.0f ms against %.0f ms; goal %s); CPU %.0f ms against %.0f ms\n", way.c_str(),
              what, b->second / a->second,
              std::string(anchor) == "BareStream"        ? "bare stream"
              : std::string(anchor) == "SmallSyncsAlone" ? "syncs alone"
                                                         : "bare exchanges",
              a->second * 1e3, b->second * 1e3, goal, cpu_a * 1e3, cpu_b * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  g_smoke = smoke_run(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto files = static_cast<double>(small_files());
  for (const char* way : {"direct", "relay", "socket"}) {
    print_ratio(way, "upload", "Upload", "BareStream", ">= 0.8x");
    print_ratio(way, "download", "Download", "BareStream", ">= 0.8x");
    print_ratio(way, "small uploads", "SmallUploads", "SmallBareExchanges", ">= 2000 files/s");
    print_ratio(way, "small downloads", "SmallDownloads", "SmallBareExchanges", ">= 2000 files/s");
    print_ratio(way, "small uploads", "SmallUploads", "SmallSyncsAlone", "the floor of a sync per file");
    print_ratio(way, "small downloads", "SmallDownloads", "SmallSyncsAlone", "the floor of a sync per file");
    for (const char* name : {"SmallBareExchanges", "SmallSyncsAlone", "SmallUploads", "SmallDownloads"})
      if (auto it = g_seconds.find(std::string(name) + "/" + way); it != g_seconds.end())
        std::printf("%s, %s: %.0f files per second (transfers: goal >= 2000)\n", way, name, files / it->second);
  }
  // Bare stream on the session path against the plain socket's: what the path costs.
  auto direct = g_seconds.find("BareStream/direct"), socket = g_seconds.find("BareStream/socket");
  if (direct != g_seconds.end() && socket != g_seconds.end())
    std::printf("bare stream on the direct session path: %.2fx of the plain socket's\n",
                socket->second / direct->second);
  return 0;
}
