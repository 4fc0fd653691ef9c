// One large file uploaded and downloaded over a real QUIC connection on loopback (hashing, disk
// writes and all), next to the bare stream throughput of the same connection. By hand:
//   files_quic_bench --benchmark_counters_tabular=true
// Size: TW_BENCH_FILE_MB (default 1024; 64 when CI is set, where the run is only a smoke test).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/quic_peers.hpp"
#include "../tests/test_util.hpp"

namespace {

using namespace tw::files;

std::uint64_t file_bytes() {
  if (const char* mb = std::getenv("TW_BENCH_FILE_MB")) return std::strtoull(mb, nullptr, 10) << 20;
  return std::getenv("CI") ? (std::uint64_t{64} << 20) : (std::uint64_t{1024} << 20);
}

struct World {
  test::TempDir host_dir, viewer_dir;
  std::unique_ptr<test::QuicPeers> q;
  std::uint64_t size = file_bytes();
  World() {
    ServerConfig c;
    c.data_dir = host_dir / "data";
    q = std::make_unique<test::QuicPeers>(c);
    std::ofstream out(viewer_dir / "source.bin", std::ios::binary);
    auto chunk = test::pattern(1 << 20, 9);
    for (std::uint64_t i = 0; i < size >> 20; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  ~World() { q.reset(); }
};

World& world() {
  static World w;
  return w;
}

void report(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MB"] = benchmark::Counter(static_cast<double>(bytes) * state.iterations() / 1e6,
                                              benchmark::Counter::kIsRate);
}

// The bare stream: the same bytes through one stream, nothing read from or written to disk.
void BM_BareStream(benchmark::State& state) {
  auto& w = world();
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
      for (std::uint64_t sent = 0; sent < w.size; sent += buf.size()) co_await s->send->write_all(buf);
      co_await s->send->finish();
    });
    if (received.get_future().get() != w.size) state.SkipWithError("short bare stream");
    w.q->host.call([&]() -> boost::asio::awaitable<void> {
      w.q->divert = nullptr;
      co_return;
    });
  }
  report(state, w.size);
}

void BM_Upload(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    TransferProgress progress;
    TransferFlags flags;
    auto r = w.q->viewer.call([&] {
      return upload_file(*w.q->connection, w.viewer_dir / "source.bin", w.host_dir.path(), "up.bin",
                         ConflictPolicy::overwrite, progress, flags);
    });
    if (!r) state.SkipWithError(files_error_text(r.error()).c_str());
  }
  report(state, w.size);
}

void BM_Download(benchmark::State& state) {
  auto& w = world();
  if (!std::filesystem::exists(w.host_dir / "up.bin")) std::filesystem::copy_file(w.viewer_dir / "source.bin", w.host_dir / "up.bin");
  for (auto _ : state) {
    TransferProgress progress;
    TransferFlags flags;
    auto r = w.q->viewer.call([&] {
      return download_file(*w.q->connection, w.host_dir / "up.bin", w.viewer_dir / "down.bin", ConflictPolicy::overwrite,
                           progress, flags);
    });
    if (!r) state.SkipWithError(files_error_text(r.error()).c_str());
  }
  report(state, w.size);
}

}  // namespace

BENCHMARK(BM_BareStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
