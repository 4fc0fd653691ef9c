// A connect by ID, from the engine's connect to the first decoded picture at the viewer's frame
// sink: two engines and the stand-in service on loopback, the host's pictures through the real
// encoder. Once in "ask" mode answered at once, once with the one-time password. By hand:
//   connect_bench --benchmark_counters_tabular=true
// Counters over the runs (TW_BENCH_RUNS, default 20), in milliseconds: p50 and p95 of the whole,
// and the medians of its stages: service (checks, keys, relay probe, the request and the host's
// answer through the service), path (transport and candidate exchange), handshake (QUIC and the
// path report), admission (Hello, the password exchange, Welcome) and first_frame (the rest, until
// the first picture reached the sink).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../tests/cp_fixture.hpp"
#include "engine/engine_parts.hpp"
#include "hosting/hosting.hpp"
#include "tw/common/testing/temp_dir.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/platform/testing/fakes.hpp"
#include "tw/session/viewer.hpp"
#include "viewing/viewing.hpp"

namespace {

using namespace tw;
using namespace tw::engine;
using namespace std::chrono_literals;
namespace et = tw::engine::testing;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Times whole connects between two engines that share one runtime and talk through a service
// started in the same process. connect_by_id does the set-up, the measured loop and the teardown,
// and register_all registers it once for each access mode. In the loop the connect runs as a
// coroutine on the viewer's engine while a second thread may answer for the host, and FirstFrames
// hands the picture's arrival time back to the benchmark thread. Both engines must report hosting
// before the first connect, and each run ends its session before the next starts.
struct Accounts : et::CpServiceTest {
  using CpServiceTest::two_accounts;
};

// Text that is not a number makes atoi return 0, which is raised to 1, so "abc", "0" and "-3" all
// give a single run. Only an unset variable gives 20.
int runs() {
  if (const char* v = std::getenv("TW_BENCH_RUNS")) return std::max(1, std::atoi(v));
  return 20;
}

// Takes a copy, so sorting leaves the caller's samples in run order. The rank is rounded to the
// nearest sample without interpolation: with 20 samples, q = 0.95 gives 18.05 + 0.5, index 18, and
// q = 0.5 gives index 10, the upper of the two middle ones. No samples give 0.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

/// When each session's first picture arrived.
class FirstFrames final : public session::FrameSink {
public:
  // emplace leaves an existing entry alone, so later pictures of a session neither move its time
  // nor wake the waiter.
  void on_frame(const std::string& id, const session::ViewerFrame&) override {
    std::lock_guard lock(mutex_);
    if (first_.emplace(id, Clock::now()).second) cv_.notify_all();
  }
  void on_end(const std::string&) override {}
  // The predicate is checked before sleeping, so a picture that came before this call is returned
  // at once with its real arrival time. Entries are never removed, so a reused ID would return the
  // old time.
  std::optional<Clock::time_point> wait(const std::string& id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return first_.contains(id); })) return std::nullopt;
    return first_.at(id);
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> first_;
};

// Tests the condition at least once and looks at the deadline only after a false result, so a
// condition that blocks can overrun the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Members are destroyed in reverse order, so this reference to the engine goes before the platform
// and the directory that the engine was given.
struct Pc {
  common::testing::TempDir dir{"tw-connect-bench"};
  std::shared_ptr<platform::testing::FakePlatform> platform = std::make_shared<platform::testing::FakePlatform>();
  std::shared_ptr<EngineParts> engine;
};

void connect_by_id(benchmark::State& state, bool ask) {
  auto config = Accounts::two_accounts();
  config.session_requests_per_minute = 0;
  auto started_service = control_plane::Service::start(std::move(config));
  if (!started_service) {
    state.SkipWithError(started_service.error().text().c_str());
    return;
  }
  auto& service = **started_service;
  control_plane::testing::HttpClient http(service.base_url(), service.ca_pem());
  // Declared before the two Pc objects so that it outlives them, since their engines run on its
  // handle.
  Runtime runtime(4, 2);
  Pc host, viewer;
  for (auto [pc, who] : {std::pair{&host, et::kAlice}, std::pair{&viewer, et::kBob}}) {
    EngineOptions o;
    o.data_dir = pc->dir / "data";
    o.version = "0.9.0";
    o.secure_store = *crypto::open_secure_store(pc->dir / "secure");
    o.platform = pc->platform;
    o.cp_tls.extra_roots_pem = service.ca_pem();
    o.loopback_candidates = true;
    o.signaling.diagnostic = [](std::string_view) {};
    auto engine = EngineParts::start(std::move(o), runtime.handle());
    if (!engine) {
      state.SkipWithError(engine.error().text().c_str());
      return;
    }
    pc->engine = *engine;
    const auto account = control_plane::testing::sign_in(http, who, et::kPassword);
    (void)pc->engine->attach_account(service.base_url(), account.access_token, account.user_id);
  }
  auto hosting = [](Pc& pc) {
    auto id = pc.engine->identity();
    return id && id->hosting;
  };
  // The results of attach_account are dropped, so a failed attach shows up here, as a timeout
  // after 20 s.
  if (!eventually([&] { return hosting(host) && hosting(viewer); })) {
    state.SkipWithError("the engines did not connect to the service");
    return;
  }
  const std::string host_id = *host.engine->identity()->public_id;
  (void)host.engine->apply_config_patch(
      *json::parse(ask ? R"({"access_mode":"ask"})" : R"({"access_mode":"password","require_confirm":false})"));
  auto sink = std::make_shared<FirstFrames>();
  // Installed before the first connect and kept for all runs; a picture that arrived without it
  // would have no time recorded.
  viewer.engine->set_frame_sink(sink);

  // The host's user answers every request at once.
  std::atomic<bool> answering{ask};
  // In password mode the flag starts false and the thread ends at once. Otherwise its 200 us sleep
  // can add a little to the measured wait for an answer. The thread uses the host's engine and
  // must be joined before this function returns, which is why failures in the loop below break
  // instead of returning.
  std::thread answerer([&] {
    while (answering.load()) {
      for (auto& e : host.engine->poll_events()) {
        if (auto* asked = std::get_if<event::Incoming>(&e.value)) {
          (void)host.engine->respond_incoming(asked->request, true, Permissions{.screen = true, .input = true}, false);
        }
      }
      std::this_thread::sleep_for(200us);
    }
  });

  std::vector<double> total, service_ms, path, handshake, admission, first_frame;
  // Events left over from earlier runs are thrown away first, so the SessionStarted found later
  // belongs to this connect.
  for (auto _ : state) {
    (void)viewer.engine->poll_events();
    ConnectArgs args{host_id, "full", ask ? std::nullopt : std::optional(host.engine->one_time_password())};
    ConnectTimings timings;
    std::promise<std::expected<void, ConnectError>> outcome;
    auto done = outcome.get_future();
    const auto begin = Clock::now();
    // The lambda captures nothing and takes everything as parameters, because a coroutine copies
    // its parameters into its frame, while captures would die with the temporary closure at the
    // end of this statement. Timings are read only after the future is ready, which orders those
    // reads after the coroutine's writes.
    viewer.engine->spawn([](std::shared_ptr<EngineParts> e, ConnectArgs a, ConnectTimings* t,
                            std::promise<std::expected<void, ConnectError>>* p) -> asio::awaitable<void> {
      p->set_value(co_await connect_to_device(e, std::move(a), t));
    }(viewer.engine, args, &timings, &outcome));
    if (done.wait_for(60s) != std::future_status::ready) {
      state.SkipWithError("the connect did not end");
      break;
    }
    if (auto connected = done.get(); !connected) {
      state.SkipWithError(("connect failed: " + connected.error().message).c_str());
      break;
    }
    // The connect's result carries no session ID, so it is taken from the viewer's event.
    std::string id;
    for (auto& e : viewer.engine->poll_events()) {
      if (auto* s = std::get_if<event::SessionStarted>(&e.value)) id = s->id;
    }
    const auto first = sink->wait(id, 20s);
    if (!first) {
      state.SkipWithError("no picture arrived");
      break;
    }
    const Ms whole = *first - begin;
    // The first-frame share is the remainder, so it also holds time that no stage claims: a whole
    // of 180 ms with stages of 150 ms gives 30 ms.
    const Ms stages = timings.service + timings.path + timings.handshake + timings.admission;
    total.push_back(whole.count());
    service_ms.push_back(Ms(timings.service).count());
    path.push_back(Ms(timings.path).count());
    handshake.push_back(Ms(timings.handshake).count());
    admission.push_back(Ms(timings.admission).count());
    first_frame.push_back((whole - stages).count());
    // Manual time is given in seconds, so 180 ms becomes 0.18. The disconnect and the waits below
    // stay out of the reported time.
    state.SetIterationTime(whole.count() / 1000);

    // Leave, and let the host end its side before the next run.
    auto leave = asio::co_spawn(runtime.handle().executor, disconnect_viewer(viewer.engine, id), asio::use_future);
    leave.wait_for(20s);
    eventually([&] { return host.engine->host_sessions().get().empty(); });
    // An idle host has its next one-time password's record ready, as it would long before a
    // person connects again.
    eventually([&] {
      // A record may exist but belong to another password, so only a match with the current one
      // ends the wait.
      const auto made = host.engine->one_time_record().get();
      return made && made->password == host.engine->one_time_password();
    });
  }
  // The thread has to stop before the shutdown below, because it keeps polling the host's engine.
  answering.store(false);
  answerer.join();
  state.counters["p50_ms"] = quantile(total, 0.5);
  state.counters["p95_ms"] = quantile(total, 0.95);
  state.counters["service_ms"] = quantile(service_ms, 0.5);
  state.counters["path_ms"] = quantile(path, 0.5);
  state.counters["handshake_ms"] = quantile(handshake, 0.5);
  state.counters["admission_ms"] = quantile(admission, 0.5);
  state.counters["first_frame_ms"] = quantile(first_frame, 0.5);

  // The shutdowns run on the runtime while this thread waits, one engine after the other, and the
  // service stays up until both waits are over.
  for (Pc* pc : {&viewer, &host}) {
    auto stop = asio::co_spawn(runtime.handle().executor, pc->engine->shutdown(), asio::use_future);
    stop.wait_for(30s);
  }
  service.stop();
}

// A fixed iteration count makes the library call connect_by_id once per entry, so set-up happens
// once and the quantiles cover all runs.
void register_all() {
  benchmark::RegisterBenchmark("connect/ask", connect_by_id, true)
      ->Iterations(runs())
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("connect/one_time_password", connect_by_id, false)
      ->Iterations(runs())
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

// Registration happens at run time, so it must come before RunSpecifiedBenchmarks, which sees only
// what is already registered.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
