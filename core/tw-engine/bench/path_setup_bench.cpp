// A brokered session's path from "srv.session_ready" to an open QUIC connection, between two PCs
// on loopback with the stand-in service and its relay: once on the LAN path (loopback candidates)
// and once through the relay (no direct paths). Each run also measures the relay probe that comes
// before the session is brokered. By hand:
//   path_setup_bench --benchmark_counters_tabular=true
// The counters are medians over the runs (TW_BENCH_RUNS, default 20) in milliseconds: probe (the
// relay list and its probe, not cached), setup (ticket, socket, STUN, path manager, endpoint),
// candidates (the exchange over signaling), handshake (a usable path, QUIC, the acknowledgement)
// and total (ready to open, the viewer's view; the time column is its mean).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/cp_fixture.hpp"
#include "../tests/path_peers.hpp"
#include "paths/relays.hpp"

namespace {

using namespace tw;
using namespace tw::engine;
namespace et = tw::engine::testing;
using Ms = std::chrono::duration<double, std::milli>;

struct Accounts : et::CpServiceTest {
  using CpServiceTest::two_accounts;
};

int runs() {
  if (const char* v = std::getenv("TW_BENCH_RUNS")) return std::max(1, std::atoi(v));
  return 20;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

void path_setup(benchmark::State& state, bool direct) {
  auto config = Accounts::two_accounts();
  config.start_relay = true;
  config.session_requests_per_minute = 100000;
  auto service = control_plane::Service::start(std::move(config));
  if (!service) {
    state.SkipWithError(service.error().text().c_str());
    return;
  }
  {
    et::PathPeer viewer((*service)->base_url(), (*service)->ca_pem(), et::kAlice, et::kPassword);
    et::PathPeer host((*service)->base_url(), (*service)->ca_pem(), et::kBob, et::kPassword);
    if (!viewer.ok || !host.ok) {
      state.SkipWithError("could not sign in and enrol");
      return;
    }
    for (auto* p : {&viewer, &host}) {
      p->env.loopback_candidates = true;
      p->env.allow_direct = direct;
    }
    std::vector<double> probe, setup, candidates, handshake, total;
    for (auto _ : state) {
      RelayRttCache cache;  // a new one each run, so the list is fetched and probed every time
      const auto probe_start = std::chrono::steady_clock::now();
      auto rtts = viewer.run(probe_relays(cache, viewer.env.account));
      probe.push_back(Ms(std::chrono::steady_clock::now() - probe_start).count());
      benchmark::DoNotOptimize(rtts);

      auto b = et::broker(viewer, host);
      auto [v, h] = et::open_both(viewer, host, b);
      if (!v || !h) {
        state.SkipWithError((v ? h.error().text : v.error().text).c_str());
        break;
      }
      const auto& t = v->timings;
      setup.push_back(Ms(t.setup).count());
      candidates.push_back(Ms(t.candidates).count());
      handshake.push_back(Ms(t.connect).count());
      total.push_back(Ms(t.setup + t.candidates + t.connect).count());
      state.SetIterationTime(total.back() / 1000);
      et::release(viewer, v);
      et::release(host, h);
    }
    state.counters["probe_ms"] = median(probe);
    state.counters["setup_ms"] = median(setup);
    state.counters["candidates_ms"] = median(candidates);
    state.counters["handshake_ms"] = median(handshake);
    state.counters["total_ms"] = median(total);
  }
  (*service)->stop();
}

void register_all() {
  benchmark::RegisterBenchmark("path_setup/lan", path_setup, true)
      ->Iterations(runs())
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("path_setup/relay", path_setup, false)
      ->Iterations(runs())
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
