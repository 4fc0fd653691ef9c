// What the front end's polling costs an idle engine: engine_poll_events every 300 ms (empty, and
// with a full log of 512 events) and engine_identity every 15 s, each with its JSON encoding.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "control_plane/cp_signaling.hpp"
#include "engine/engine_parts.hpp"
#include "events/event_log.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/platform/testing/fakes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw::engine;

// Measures engine calls together with the JSON encoding of their results, on one engine that all
// three benchmarks share through bench_engine. The engine lives in a fresh temporary directory
// with signaling switched off, so BM_Identity puts the enrolment and signaling handle in place
// itself. That state stays in the engine afterwards, and by registration order the two polling
// benchmarks come first.
class BenchEngine {
public:
  BenchEngine() {
    std::string pattern = (fs::temp_directory_path() / "tw-engine-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir_ copies
    // the resulting path before the string goes away.
    dir_ = ::mkdtemp(pattern.data());
    EngineOptions o;
    o.data_dir = dir_ / "data";
    o.version = "0.9.0";
    o.secure_store = *tw::crypto::open_secure_store(dir_ / "secure");
    o.platform = std::make_shared<tw::platform::testing::FakePlatform>();
    o.signaling.enabled = false;  // the slots are set by hand here
    engine_ = *EngineParts::start(std::move(o), runtime_.handle());
  }
  // Blocks until the shutdown coroutine has finished, which needs runtime_ still alive, and drops
  // the engine before deleting its directory. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  ~BenchEngine() {
    boost::asio::co_spawn(runtime_.handle().executor, engine_->shutdown(), boost::asio::use_future).get();
    engine_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  EngineParts& engine() { return *engine_; }

private:
  fs::path dir_;
  Runtime runtime_;
  std::shared_ptr<EngineParts> engine_;
};

// Built on the first call, which each benchmark makes before its timed loop, and destroyed at
// program exit.
BenchEngine& bench_engine() {
  static BenchEngine e;
  return e;
}

void BM_PollEventsEmpty(benchmark::State& state) {
  EngineParts& engine = bench_engine().engine();
  for (auto _ : state) {
    auto events = engine.poll_events();
    std::string json = serialize_engine_events(events);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_PollEventsEmpty)->Unit(benchmark::kMicrosecond);

void BM_PollEvents512(benchmark::State& state) {
  EngineParts& engine = bench_engine().engine();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Polling empties the log, so it is refilled for every iteration with the clock paused. The
    // varying field cycles from 12 to 18 (i = 6 gives 18, i = 7 gives 12 again), always two
    // digits, which keeps the encoded size steady.
    state.PauseTiming();
    for (std::uint32_t i = 0; i < EventLog::kCapacity; ++i)
      engine.events()->push(
          {event::SessionStats{"5f0c6d0e-3a4b-4c5d-8e9f-0a1b2c3d4e5f", "direct", 12 + i % 7, 60, 1920, 1080}});
    state.ResumeTiming();
    auto events = engine.poll_events();
    std::string json = serialize_engine_events(events);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PollEvents512)->Unit(benchmark::kMicrosecond);

// The set-up stays outside the loop and may run several times, as the library can call the
// function again while choosing an iteration count; each call sets the slots afresh.
void BM_Identity(benchmark::State& state) {
  EngineParts& engine = bench_engine().engine();
  (void)engine.attach_account("https://cp.example", "token", "user");
  auto key = tw::crypto::SigningKey::generate();
  engine.device().set(std::make_shared<const DeviceEnrolment>(
      DeviceEnrolment{"0b6f2d9e-6c1a-4f7e-9d3b-2a5c8e1f4b7d", "123456789",
                      "3A:7F:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD",
                      std::make_shared<const tw::crypto::SigningKey>(*key)}));
  engine.signaling().set(std::make_shared<SignalingHandle>());
  for (auto _ : state) {
    auto id = engine.identity();
    std::string json = tw::json::to_text(*id);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_Identity)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
