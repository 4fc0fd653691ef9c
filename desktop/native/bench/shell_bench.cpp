// The shell's costs, on a private Xvfb with the real WebKitGTK:
//  - a command's round trip through the real bridge (page -> native -> page), median in µs;
//  - start to the first painted page (a new window layer, its web process, the page loaded and
//    its first frame), in ms;
//  - the same for the whole application as the program starts it (the built front end unpacked,
//    the engine, the window layer) up to the first painted sign-in screen, in ms (goal: 500 ms),
//    (its stages, the set-up beside the page's load, the page's own timings and the CPU the start
//    took in every process: on a shared machine the steadier figure);
//  - the whole application's idle CPU (% of one core) and memory (RSS of every process: this one,
//    the web process and the network process) while the page polls `engine_poll_events` every
//    300 ms, as the front end does while signed in;
//  - the CPU one empty poll costs this process and the web process, in µs.
// Goals: round trip under 1 ms; idle under 1 % of one core. Memory is the proportional set size
// (shared pages split between the processes that map them).
//   TW_SHELL_BENCH_IDLE_SECONDS sets the idle window (10 s by default), TW_SHELL_BENCH_POLLS the
//   number of polls whose cost is measured (1000 by default).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_frontend.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/run.hpp"
#include "shell/startup.hpp"
#include "test_frontend.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/engine.hpp"
#include "tw/engine/runtime.hpp"
#include "web_test_support.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using testing::pump_until;
using testing::run_js;

struct World {
  std::optional<capture::testing::XServer> x;
  fs::path dir;
  engine::Runtime runtime;
  AppContext context = build_app_context(test_frontend());

  World() {
    auto server = capture::testing::XServer::start_xvfb(1280, 800);
    if (!server) throw std::runtime_error(server.error().text());
    x.emplace(std::move(*server));
    ::setenv("DISPLAY", x->display().c_str(), 1);
    start_session_bus();
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no display");
    dir = x->dir() / "bench";
    fs::create_directories(dir);
  }

  ~World() {
    // The engine's tasks hold it until it shuts down.
    if (engine) {
      auto done = boost::asio::co_spawn(runtime.handle().executor, engine->engine->shutdown(), boost::asio::use_future);
      done.wait();
      engine.reset();
    }
    if (bus_pid > 0) ::kill(bus_pid, SIGTERM);
  }

  // A desktop session has a session bus; without one the notification-area icon's library tries
  // to launch a bus itself, which alone takes about half a second. A private bus, not the
  // caller's, so the bench touches nothing of the session it runs in.
  void start_session_bus() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char address[512] = {};
    char pid[32] = {};
    const bool read =
        std::fgets(address, sizeof address, out) != nullptr && std::fgets(pid, sizeof pid, out) != nullptr;
    ::pclose(out);
    if (!read) return;
    std::string a = address;
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
    bus_pid = std::atoi(pid);
  }

  pid_t bus_pid = -1;

  std::unique_ptr<GtkShell> open() {
    GtkShellOptions options;
    options.context = &context;
    options.web_data_dir = dir / "webview";
    options.runtime = runtime.handle().executor;
    auto shell = GtkShell::create(std::move(options));
    // An engine behind the page, so that a poll answers as it does in the application.
    if (!engine) {
      const fs::path data = dir / "engine";
      const Env env = [data](std::string_view name) -> std::optional<std::string> {
        if (name == "TW_DATA_DIR") return data.string();
        if (name == "HOME") return data.string();
        return std::nullopt;
      };
      auto started = start_engine(env, runtime.handle());
      if (!started) throw std::runtime_error(started.error().text());
      engine = std::move(*started);
    }
    auto state = std::make_shared<AppState>();
    state->store = engine->store;
    state->engine = engine->engine;
    shell->register_state(state);
    shell->start(false);
    return shell;
  }

  std::optional<StartedEngine> engine;
};

World& world() {
  // As the program does, before any thread starts.
  static const bool cpu_rendering = (prefer_cpu_page_rendering(), true);
  (void)cpu_rendering;
  static World w;
  return w;
}

// Waits for the page's first frame after it loaded.
void first_frame(WebKitWebView* view) {
  pump_until([&] { return !webkit_web_view_is_loading(view); });
  run_js(view, "await new Promise(r => requestAnimationFrame(() => r())); return 1");
}

// CPU ticks and proportional resident bytes (shared pages split between their users) of this
// process and its descendants (the web processes).
struct Usage {
  long long ticks = 0;
  long long rss = 0;
};

// Per process of the tree: a process that starts or ends within the window is left out of the
// CPU figure rather than counted in part.
std::map<int, Usage> usage_by_process() {
  std::map<int, int> parent;
  std::map<int, Usage> own;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    if (f.size() < 22) continue;
    const int pid = std::stoi(name);
    parent[pid] = std::stoi(f[1]);
    // utime and stime (fields 14 and 15); Pss from smaps_rollup.
    long long pss_kb = 0;
    std::ifstream smaps(e.path() / "smaps_rollup");
    for (std::string l; std::getline(smaps, l);)
      if (l.starts_with("Pss:")) pss_kb = std::stoll(l.substr(4));
    own[pid] = Usage{std::stoll(f[11]) + std::stoll(f[12]), pss_kb * 1024};
  }
  std::map<int, Usage> tree;
  for (const auto& [pid, u] : own) {
    int p = pid;
    while (p > 1 && p != ::getpid()) p = parent.count(p) ? parent[p] : 1;
    if (p == ::getpid()) tree[pid] = u;
  }
  return tree;
}

std::string process_name(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  auto shell = world().open();
  first_frame(shell->view());
  double median_us = 0;
  for (auto _ : state) {
    // The page's clock is coarse (1 ms): time batches of calls made one after the other and take
    // the median of the batches' means.
    const std::string out =
        run_js(shell->view(),
               "const post = (c) => window.webkit.messageHandlers.tw.postMessage({cmd: c, args: {}});"
               "const t = [];"
               "for (let b = 0; b < 21; ++b) {"
               "  const s = performance.now();"
               "  for (let i = 0; i < 50; ++i) await post('app_info');"
               "  t.push((performance.now() - s) / 50); }"
               "t.sort((a, b) => a - b); return t[t.length >> 1] * 1000;");
    median_us = std::stod(out);
    state.SetIterationTime(median_us * 1e-6);
  }
  state.counters["median_us"] = median_us;
}
// CPU time of one empty poll (`engine_poll_events` answering no events) in this process (the
// shell) and in the web process, from a run of polls made one after the other: what every
// 300 ms of a signed-in page's rest costs.
void BM_EmptyPollCost(benchmark::State& state) {
  auto shell = world().open();
  first_frame(shell->view());
  const char* polls = std::getenv("TW_SHELL_BENCH_POLLS");
  const int kPolls = polls != nullptr ? std::atoi(polls) : 1000;
  double shell_us = 0, web_us = 0;
  for (auto _ : state) {
    const auto before = usage_by_process();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = run_js(
        shell->view(),
        "let n = 0;"
        "for (let i = 0; i < " +
            std::to_string(kPolls) +
            "; ++i)"
            "  n += (await window.webkit.messageHandlers.tw.postMessage({cmd: 'engine_poll_events', args: {}})).length;"
            "return n;");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (out != "0") state.SkipWithError(("polls answered " + out).c_str());
    long long own = 0, web = 0;
    for (const auto& [pid, u] : usage_by_process()) {
      const auto b = before.find(pid);
      if (b == before.end()) continue;
      const long long ticks = u.ticks - b->second.ticks;
      if (pid == ::getpid()) own += ticks;
      else if (process_name(pid).starts_with("WebKitWebProces")) web += ticks;
    }
    const double us_per_tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    shell_us = static_cast<double>(own) * us_per_tick / kPolls;
    web_us = static_cast<double>(web) * us_per_tick / kPolls;
    state.SetIterationTime(wall / kPolls);
  }
  state.counters["shell_us"] = shell_us;
  state.counters["web_us"] = web_us;
}

// A 16 MiB argument to a synchronous command: refused by its measure before the main thread
// reads it.
void BM_OversizedMessageRefused(benchmark::State& state) {
  auto shell = world().open();
  first_frame(shell->view());
  double ms = 0;
  for (auto _ : state) {
    const std::string out = run_js(
        shell->view(),
        "const value = 'x'.repeat(16 << 20);"
        "const s = performance.now();"
        "try { await window.webkit.messageHandlers.tw.postMessage({cmd: 'secure_set', args: {key: 'k', value}}); }"
        " catch (e) {}"
        "return performance.now() - s;");
    ms = std::stod(out);
    state.SetIterationTime(ms * 1e-3);
  }
  state.counters["ms"] = ms;
}

void BM_StartToFirstPaint(benchmark::State& state) {
  double ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto shell = world().open();
    first_frame(shell->view());
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ms / 1000);
  }
  state.counters["first_paint_ms"] = ms;
}
void BM_AppStartToFirstPaint(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto ms_between = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  // The stages of the last start: the front end unpacked, the window layer and its web view, the
  // page asked for and the window shown, the page's document loaded, its first screen painted.
  // Beside them: the set-up (engine, notification-area icon) from the page's request until the
  // commands run; and from the page's side, its navigation's start after the request (the view's
  // processes starting), then the document's bytes, the document parsed and its load event, each
  // after that navigation's start.
  double ms = 0, unpack = 0, window = 0, setup = 0, start = 0, load = 0, screen = 0;
  double navigate = 0, doc = 0, parsed = 0, loaded = 0, cpu = 0;
  int run = 0;
  for (auto _ : state) {
    const fs::path dir = world().dir / ("app-" + std::to_string(run++));
    const Env env = [dir](std::string_view name) -> std::optional<std::string> {
      if (name == "TW_DATA_DIR") return (dir / "data").string();
      if (name == "HOME") return dir.string();
      return std::nullopt;
    };
    const auto before = usage_by_process();
    const auto t0 = Clock::now();
    AppContext context;
    run_on_large_stack([](void* c) { *static_cast<AppContext*>(c) = build_app_context(app_frontend()); }, &context);
    const auto t1 = Clock::now();
    GtkShellOptions options;
    options.context = &context;
    options.web_data_dir = dir / "data" / "webview";
    options.runtime = world().runtime.handle().executor;
    options.services.env = env;
    auto shell = GtkShell::create(std::move(options));
    const auto t2 = Clock::now();
    const std::vector<std::string> args;
    // As the program starts: the page's load first, the engine set up beside it.
    const auto t3w = std::chrono::system_clock::now();
    const auto t3 = t2;
    std::optional<Result<bool>> outcome;
    Clock::time_point set_up;
    start_app(*shell, env, args, world().runtime.handle(), [&](Result<bool> hidden) {
      set_up = Clock::now();
      outcome = std::move(hidden);
    });
    const auto t4 = Clock::now();
    pump_until([&] { return !webkit_web_view_is_loading(shell->view()); });
    const auto t5 = Clock::now();
    const std::string shown =
        run_js(shell->view(),
               "for (let i = 0; i < 6000 && !document.querySelector('form[aria-label=\"Sign in\"]'); ++i)"
               "  await new Promise(r => setTimeout(r, 5));"
               "await new Promise(r => requestAnimationFrame(() => r()));"
               "return document.querySelector('form[aria-label=\"Sign in\"]') !== null;");
    const auto t6 = Clock::now();
    // The page's own view of its load (ms since its navigation started): the document's bytes,
    // the script's, the document parsed, the load event.
    const std::string timing =
        run_js(shell->view(),
               "const n = performance.getEntriesByType('navigation')[0];"
               "return [performance.timeOrigin, n.responseEnd, n.domContentLoadedEventEnd, n.loadEventEnd].join(' ');");
    {
      if (std::getenv("TW_SHELL_BENCH_TRACE")) std::fprintf(stderr, "timing: %s\n", timing.c_str());
      std::istringstream in(timing.substr(timing.starts_with('"') ? 1 : 0));
      double origin = 0;
      in >> origin >> doc >> parsed >> loaded;
      const double asked = std::chrono::duration<double, std::milli>(t3w.time_since_epoch()).count();
      navigate = origin - asked;
    }
    pump_until([&] { return outcome.has_value(); });
    if (!outcome || !*outcome) {
      state.SkipWithError(outcome ? outcome->error().text().c_str() : "no set-up");
      break;
    }
    ms = ms_between(t0, t6);
    // The CPU time the start took in every process of the tree (the view's new processes whole):
    // on a shared machine a steadier figure than the wall time.
    long long ticks = 0;
    for (const auto& [pid, u] : usage_by_process()) {
      const auto b = before.find(pid);
      ticks += u.ticks - (b != before.end() ? b->second.ticks : 0);
      if (std::getenv("TW_SHELL_BENCH_TRACE") != nullptr) {
        const std::string name = process_name(pid);
        std::fprintf(stderr, "start: %-24s %lld ticks\n", name.c_str(),
                     u.ticks - (b != before.end() ? b->second.ticks : 0));
      }
    }
    cpu = 1000.0 * static_cast<double>(ticks) / ::sysconf(_SC_CLK_TCK);
    unpack = ms_between(t0, t1);
    window = ms_between(t1, t2);
    setup = ms_between(t2, set_up);
    start = ms_between(t3, t4);
    load = ms_between(t4, t5);
    screen = ms_between(t5, t6);
    state.SetIterationTime(ms / 1000);
    if (shown != "true") state.SkipWithError("no sign-in screen");
    // The engine's tasks hold it until it shuts down.
    if (auto engine = std::move(shell->state()->engine)) {
      auto done = boost::asio::co_spawn(world().runtime.handle().executor, engine->shutdown(), boost::asio::use_future);
      done.wait();
    }
    shell.reset();
  }
  state.counters["first_paint_ms"] = ms;
  state.counters["unpack_ms"] = unpack;
  state.counters["window_ms"] = window;
  state.counters["setup_ms"] = setup;
  state.counters["start_ms"] = start;
  state.counters["load_ms"] = load;
  state.counters["screen_ms"] = screen;
  state.counters["nav_ms"] = navigate;
  state.counters["cpu_ms"] = cpu;
  state.counters["doc_ms"] = doc;
  state.counters["parsed_ms"] = parsed;
  state.counters["loaded_ms"] = loaded;
}

void BM_IdleWhilePolling(benchmark::State& state) {
  const char* env = std::getenv("TW_SHELL_BENCH_IDLE_SECONDS");
  const int seconds = env != nullptr ? std::atoi(env) : 10;
  auto shell = world().open();
  first_frame(shell->view());
  if (std::getenv("TW_SHELL_BENCH_NO_POLL") == nullptr)
    run_js(shell->view(),
           "setInterval(() => window.webkit.messageHandlers.tw.postMessage({cmd: 'engine_poll_events', args: {}})"
           ".catch(() => {}), 300); return 1");
  // Let the page's start-up work (script compilation, the first collections) pass first.
  pump_until([] { return false; }, std::chrono::seconds(5));
  double cpu_percent = 0, pss_mb = 0;
  for (auto _ : state) {
    const auto before = usage_by_process();
    const auto t0 = std::chrono::steady_clock::now();
    // The plain event loop, as the program runs it: nothing here wakes it but the page.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add_seconds(
        static_cast<guint>(seconds),
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    const auto after = usage_by_process();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long long ticks = 0, pss = 0;
    for (const auto& [pid, u] : after) {
      pss += u.rss;
      if (auto b = before.find(pid); b != before.end()) ticks += u.ticks - b->second.ticks;
    }
    cpu_percent = 100.0 * static_cast<double>(ticks) / ::sysconf(_SC_CLK_TCK) / wall;
    if (std::getenv("TW_SHELL_BENCH_TRACE") != nullptr) {
      for (const auto& [pid, u] : after) {
        const std::string name = process_name(pid);
        const auto b = before.find(pid);
        const long long t = b != before.end() ? u.ticks - b->second.ticks : -1;
        std::fprintf(stderr, "idle: %-24s %6.2f %%\n", name.c_str(),
                     100.0 * static_cast<double>(t) / ::sysconf(_SC_CLK_TCK) / wall);
      }
    }
    pss_mb = static_cast<double>(pss) / (1024 * 1024);
    state.SetIterationTime(wall);
  }
  state.counters["cpu_percent"] = cpu_percent;
  state.counters["pss_mb"] = pss_mb;
}

}  // namespace
}  // namespace tw::shell

// The idle figure first, before other benchmarks have started and ended web processes.
using tw::shell::BM_AppStartToFirstPaint;
using tw::shell::BM_BridgeRoundTrip;
using tw::shell::BM_EmptyPollCost;
using tw::shell::BM_IdleWhilePolling;
using tw::shell::BM_OversizedMessageRefused;
using tw::shell::BM_StartToFirstPaint;
BENCHMARK(BM_IdleWhilePolling)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_BridgeRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_EmptyPollCost)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);
BENCHMARK(BM_OversizedMessageRefused)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AppStartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
