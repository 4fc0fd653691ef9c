// Envelopes relayed between two PCs' signaling connections through the stand-in service on
// loopback, as the session flows exchange them: the sender builds and signs an envelope and queues
// it on its connection; the service relays it; the other side's receiver routes it to the
// session's subscription, where the flow checks the sender's signature.
//
//   round_trip: the viewer sends, the host checks and answers with an envelope of its own, the
//     viewer checks the answer. Counters rtt_median_us and rtt_p99_us over the run's round trips
//     (the time column is their mean).
//   burst: the viewer queues 100 envelopes at once and the host answers each; items_per_second
//     counts relayed envelopes, both ways.
//
// Each over plain ws and over wss with the test authority. By hand:
//   signaling_bench --benchmark_counters_tabular=true --benchmark_min_time=2

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "../tests/cp_fixture.hpp"
#include "../tests/path_peers.hpp"
#include "tw/engine/session_records.hpp"

namespace {

using namespace tw;
using namespace tw::engine;
namespace et = tw::engine::testing;
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(10);
constexpr int kBurst = 100;

struct Accounts : et::CpServiceTest {
  using CpServiceTest::two_accounts;
};

/// A body of the size the flows send (a candidate list).
std::string candidates_body() {
  return serialize_candidates(Candidates{{"192.168.1.20:50000", "203.0.113.7:50001", "10.0.0.4:50002"}});
}

/// The host's side: checks every envelope of the session with the viewer's key and answers it.
asio::awaitable<void> echo(et::PathPeer& host, CpSubscription& subscription, crypto::Ed25519PublicKey viewer_key,
                           std::string viewer_id) {
  const std::string body = candidates_body();
  for (;;) {
    auto message = co_await next_cp_message(subscription, std::chrono::hours(1));
    if (!message) co_return;
    if (!proto::verify_envelope(*message, viewer_key, unix_time())) co_return;
    auto answer = build_signed_envelope(*host.key, "peer.candidates", message->sid, host.device_id, viewer_id, body);
    if (!answer || !send_signed(host.signaling, std::move(*answer))) co_return;
  }
}

/// Two PCs signed in, enrolled and connected to one service, a session brokered between them, and
/// the host answering every envelope of it.
struct Pair {
  std::unique_ptr<control_plane::Service> service;
  std::unique_ptr<et::PathPeer> viewer;
  std::unique_ptr<et::PathPeer> host;
  et::Brokered session;
  std::string body = candidates_body();
  asio::cancellation_signal stop_echo;
  std::future<void> echo_done;
  std::string error;

  explicit Pair(bool tls) {
    auto config = Accounts::two_accounts();
    config.tls = tls;
    auto started = control_plane::Service::start(std::move(config));
    if (!started) {
      error = started.error().text();
      return;
    }
    service = std::move(*started);
    viewer = std::make_unique<et::PathPeer>(service->base_url(), service->ca_pem(), et::kAlice, et::kPassword);
    host = std::make_unique<et::PathPeer>(service->base_url(), service->ca_pem(), et::kBob, et::kPassword);
    if (!viewer->ok || !host->ok) {
      error = "could not sign in and enrol";
      return;
    }
    session = et::broker(*viewer, *host);
    if (!session.host_subscription || !session.viewer_subscription) {
      error = "the service did not broker the session";
      return;
    }
    echo_done =
        asio::co_spawn(host->io, echo(*host, *session.host_subscription, viewer->key->public_key(), viewer->device_id),
                       asio::bind_cancellation_slot(stop_echo.slot(), asio::use_future));
  }

  ~Pair() {
    if (echo_done.valid()) {
      host->on_thread([this] {
        stop_echo.emit(asio::cancellation_type::terminal);
        return true;
      });
      echo_done.wait();
    }
    // The subscriptions belong to their PCs' threads, which end with the PCs.
    session.viewer_subscription.reset();
    session.host_subscription.reset();
    host.reset();
    viewer.reset();
    if (service) service->stop();
  }

  /// Sends `count` envelopes and takes as many answers, on the viewer's thread; the time that took.
  asio::awaitable<std::optional<Steady::duration>> exchange(int count) {
    const auto host_key = host->key->public_key();
    const auto started = Steady::now();
    for (int i = 0; i < count; ++i) {
      auto envelope = build_signed_envelope(*viewer->key, "peer.candidates", session.session_id, viewer->device_id,
                                            host->device_id, body);
      if (!envelope || !send_signed(viewer->signaling, std::move(*envelope))) co_return std::nullopt;
    }
    for (int i = 0; i < count; ++i) {
      auto answer = co_await next_cp_message(*session.viewer_subscription, kWait);
      if (!answer || !proto::verify_envelope(*answer, host_key, unix_time())) co_return std::nullopt;
    }
    co_return Steady::now() - started;
  }
};

/// One pair per transport, made on first use and kept for every run of the benchmarks.
std::map<bool, std::unique_ptr<Pair>>& pairs() {
  static std::map<bool, std::unique_ptr<Pair>> made;
  return made;
}

Pair& pair(bool tls) {
  auto& slot = pairs()[tls];
  if (!slot) slot = std::make_unique<Pair>(tls);
  return *slot;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void round_trip(benchmark::State& state, bool tls) {
  Pair& p = pair(tls);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto took = p.viewer->run(p.exchange(1));
    if (!took) {
      state.SkipWithError("an envelope was lost or did not verify");
      return;
    }
    const double seconds = std::chrono::duration<double>(*took).count();
    state.SetIterationTime(seconds);
    us.push_back(seconds * 1e6);
  }
  state.counters["rtt_median_us"] = percentile(us, 0.5);
  state.counters["rtt_p99_us"] = percentile(us, 0.99);
}

void burst(benchmark::State& state, bool tls) {
  Pair& p = pair(tls);
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto took = p.viewer->run(p.exchange(kBurst));
    if (!took) {
      state.SkipWithError("an envelope was lost or did not verify");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
  state.SetItemsProcessed(state.iterations() * 2 * kBurst);
}

void register_all() {
  for (const bool tls : {false, true}) {
    const std::string scheme = tls ? "wss" : "ws";
    benchmark::RegisterBenchmark(("signaling/round_trip/" + scheme).c_str(), round_trip, tls)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("signaling/burst/" + scheme).c_str(), burst, tls)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  pairs().clear();
  benchmark::Shutdown();
  return 0;
}
