// One registration and one login end to end, each beside a bare Argon2id stretch with the same
// parameters in the same iteration (so both see the same memory and load): the exchange should cost
// little more than its one stretch. Counters: argon2_ms and overhead_pct (from the fastest pair).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "tw/common/encoding.hpp"
#include "tw/crypto/pake.hpp"

namespace {

using tw::common::as_bytes;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kPassword = "correct horse battery";

double bare_argon2id_ms() {
  std::array<std::uint8_t, 64> in{}, out{};
  const std::uint8_t salt[crypto_pwhash_SALTBYTES] = {};
  const auto t0 = Clock::now();
  const int rc = crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(in.data()), in.size(), salt, 2,
                               19456u * 1024u, crypto_pwhash_ALG_ARGON2ID13);
  benchmark::DoNotOptimize(out);
  return rc == 0 ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : 0;
}

// Times `op` with manual timing next to a bare stretch; reports the fastest of each.
template <class Op>
void paired(benchmark::State& state, Op op) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  double best_bare = 1e9, best_op = 1e9;
  for (auto _ : state) {
    best_bare = std::min(best_bare, bare_argon2id_ms());
    const auto t0 = Clock::now();
    if (!op()) state.SkipWithError("exchange failed");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    best_op = std::min(best_op, ms);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["argon2_ms"] = best_bare;
  state.counters["overhead_pct"] = 100 * (best_op / best_bare - 1);
}

void Registration(benchmark::State& state) {
  paired(state, [] { return tw::crypto::register_password(as_bytes(kPassword)).has_value(); });
}
BENCHMARK(Registration)->Unit(benchmark::kMillisecond)->UseManualTime();

void Login(benchmark::State& state) {
  auto record = tw::crypto::register_password(as_bytes(kPassword));
  const std::array<std::uint8_t, 68> context{};
  paired(state, [&] {
    auto start = tw::crypto::viewer_login_start(as_bytes(kPassword));
    if (!start) return false;
    auto host = tw::crypto::host_login_start(*record, start->first, context);
    if (!host) return false;
    auto finish = tw::crypto::viewer_login_finish(std::move(start->second), as_bytes(kPassword), host->first, context);
    if (!finish) return false;
    return tw::crypto::host_login_finish(std::move(host->second), finish->first, context).has_value();
  });
}
BENCHMARK(Login)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
