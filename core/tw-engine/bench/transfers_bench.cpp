// Transfers started as the file screen starts them (the transfer list, its workers two at a time,
// its ticker publishing to an event log) over a real QUIC connection on loopback, next to the
// file-transfer library's own calls for the same bytes in the same run. The connection runs on the
// path sessions take, a `TransportSession` at each end directly over the proven loopback candidate
// ("direct") or through the stand-in relay over UDP ("relay"), and on the plain packet socket
// ("socket"), the second anchor. By hand:
//   transfers_bench --benchmark_counters_tabular=true
// Sizes: TW_BENCH_FILE_MB (default 1024) and TW_BENCH_SMALL_FILES (default 10000, of 4 KiB); the
// smoke run of the tests sets small ones.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/use_future.hpp>

#include "../../tw-files/tests/quic_peers.hpp"
#include "../../tw-files/tests/test_util.hpp"
#include "events/event_log.hpp"
#include "transfers/file_commands.hpp"
#include "transfers/transfers.hpp"
#include "tw/engine/events.hpp"
#include "tw/relay/relay.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tw;
using namespace tw::engine;

// Gives the fallback only when the variable is unset. A set value is read as decimal digits up to
// the first other character, so "64x" gives 64 and text that starts with a letter gives 0.
std::uint64_t env_or(const char* name, std::uint64_t otherwise) {
  if (const char* v = std::getenv(name)) return std::strtoull(v, nullptr, 10);
  return otherwise;
}

// Used twice: as the length of each small file written and, in report_files, to turn a file count
// into bytes. Both must stay the same number for the byte rate to be true.
constexpr std::size_t kSmallSize = 4096;
// The list holds at most 5000 unfinished transfers: the small files come in folders of this many.
constexpr std::size_t kFolderFiles = 5000;

// The ways the two ends reach each other.
enum class Way { direct, relay, socket };
// These words end the registered benchmark names, and summary() looks its figures up by the same
// three words. A word changed here alone would make that path's lines vanish from the summary.
const char* name_of(Way w) { return w == Way::direct ? "direct" : w == Way::relay ? "relay" : "socket"; }

// The stand-in relay on a thread of its own.
struct RelayThread {
  // Declared before the server, because members are initialized in order and the server's
  // initializer already runs a coroutine on this side. In destruction the server pointer goes
  // first.
  files::test::Side side;
  std::shared_ptr<relay::RelayServer> server = side.call([&]() -> asio::awaitable<std::shared_ptr<relay::RelayServer>> {
    co_return *relay::RelayServer::start(side.io.get_executor(), {});
  });
  // The stop runs on the relay's own side, and call() returns before the members are destroyed, so
  // the server is stopped while its executor still exists.
  ~RelayThread() {
    side.call([&]() -> asio::awaitable<void> {
      server->stop();
      co_return;
    });
  }
};

// The files are written once in the constructor, while the connection, the relay and the transfer
// list are replaced whenever join() is given another way.
struct World {
  files::test::TempDir host_dir, viewer_dir;
  std::unique_ptr<RelayThread> relay_thread;
  std::unique_ptr<files::test::QuicPeers> q;
  Way way = Way::socket;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<TransferTable> table;
  // The variable counts MiB and the shift makes bytes of it: 1024 becomes 1,073,741,824.
  std::uint64_t large = env_or("TW_BENCH_FILE_MB", 1024) << 20;
  std::size_t small = env_or("TW_BENCH_SMALL_FILES", 10000);
  std::vector<std::string> small_folders;  // relative, on both sides

  World() {
    // One block of 1 MiB, written once per MiB of the size, so that a large file is never held in
    // memory whole and still has exactly `large` bytes.
    auto chunk = files::test::pattern(1 << 20, 9);
    // Both sides get the same files, because downloads read from the host's directory and uploads
    // from the viewer's.
    for (const auto& dir : {host_dir.path(), viewer_dir.path()}) {
      std::ofstream out(dir + "/large.bin", std::ios::binary);
      for (std::uint64_t i = 0; i < large >> 20; ++i)
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    const std::string content = files::test::pattern(kSmallSize, 3);
    for (std::size_t i = 0; i < small; ++i) {
      // A new folder starts at every 5000th file: with 10000 files, file 0 opens small0 and file
      // 5000 opens small1. The files keep their running number as name, so no two folders share a
      // file name.
      if (i % kFolderFiles == 0) {
        small_folders.push_back("small" + std::to_string(small_folders.size()));
        for (const auto& dir : {host_dir.path(), viewer_dir.path()})
          fs::create_directories(dir + "/" + small_folders.back());
      }
      for (const auto& dir : {host_dir.path(), viewer_dir.path()})
        std::ofstream(dir + "/" + small_folders.back() + "/" + std::to_string(i), std::ios::binary) << content;
    }
    // The targets lie apart from the sources, so runs that overwrite their results leave the files
    // they read from untouched.
    fs::create_directories(viewer_dir / "down");
    fs::create_directories(host_dir / "up");
  }
  // Takes the connection down in part()'s order before the members' own destruction begins.
  ~World() { part(); }

  // The two ends joined the given way, with a transfer list on the viewer's side; the files on
  // disk stay from one way to the next.
  void join(Way w) {
    // The check of `q` matters at the start: `way` begins as socket, so without it a first join by
    // socket would return with nothing connected.
    if (q && way == w) return;
    part();
    way = w;
    files::ServerConfig c;
    c.data_dir = host_dir / "data";
    if (w == Way::socket) {
      q = std::make_unique<files::test::QuicPeers>(c);
    } else {
      transport::testing::SessionRoute route;
      if (w == Way::relay) {
        // The relay has to be running before the peers are made, since its UDP endpoint is part of
        // the route they connect by. For the direct way the route stays as constructed.
        relay_thread = std::make_unique<RelayThread>();
        route.relay = relay_thread->server->udp_endpoint();
      }
      q = std::make_unique<files::test::QuicPeers>(c, route);
    }
    // Two workers, the same number as the lanes in the library's small-file cases, so that both
    // figures come from equal concurrency. The list runs on the viewer's executor and so must not
    // outlive `q`.
    table = std::make_shared<TransferTable>(q->viewer.io.get_executor(), 2, publish_to(events));
  }

  // Undoes join() in reverse: the list, then the connection, then the relay that may carry it.
  // Does nothing when nothing is joined, so join() and the destructor can both call it freely.
  void part() {
    if (!q) return;
    // The list is let go on the viewer's thread, where its work runs, and while that thread still
    // exists.
    q->viewer.call([&]() -> asio::awaitable<void> {
      table.reset();
      co_return;
    });
    q.reset();
    relay_thread.reset();
  }

  // Built anew for each start, so it holds the connection of the way joined now and not one that
  // part() has dropped.
  Result<FilesSession> session() { return FilesSession{"bench", true, q->connection}; }

  // Starts through the engine's operation and waits until every transfer has ended; false on a
  // failure (reported to the benchmark).
  bool start_and_wait(benchmark::State& state, const std::string& direction, const std::string& source,
                      const std::string& target) {
    // This call returns once the transfers are started, not when they have ended. The end is seen
    // by polling below: the list's room is back at its limit only when no unfinished transfer is
    // left.
    auto ids =
        q->viewer.call([&] { return start_transfers(table, session(), direction, source, target, "overwrite"); });
    if (!ids) {
      state.SkipWithError(ids.error().text().c_str());
      return false;
    }
    while (table->room() < kMaxUnfinishedTransfers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Ended does not mean succeeded, so each entry is checked, and the first that is not done is
    // reported with its name.
    for (const auto& t : table->list()) {
      if (t.state != TransferState::done) {
        state.SkipWithError((t.name + ": " + t.error.value_or("not done")).c_str());
        return false;
      }
    }
    // Emptied for the next call, whose check goes over the whole list and should meet only its own
    // transfers.
    table->clear_finished();
    events->drain();
    return true;
  }
};

// Set by each registered case just before it runs and read by world(), which is how a plain
// benchmark function learns its way.
Way g_way = Way::direct;

// The first call writes all the test files, and a call after a change of way reconnects.
// Benchmarks call it ahead of their timing loop, so neither cost is in the figures.
World& world() {
  static World w;
  w.join(g_way);
  return w;
}

// `bytes` is for one iteration. The rate counter divides the total by the measured time, in units
// of a million bytes: 1 GiB in two seconds shows as about 537 MB/s.
void report_bytes(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MB"] =
      benchmark::Counter(static_cast<double>(bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// `files` is for one iteration too. With 10000 files in four seconds it reports 2500 files/s and,
// at 4096 bytes each, 10.24 MB/s.
void report_files(benchmark::State& state, std::size_t files) {
  state.counters["files"] =
      benchmark::Counter(static_cast<double>(files) * state.iterations(), benchmark::Counter::kIsRate);
  report_bytes(state, files * kSmallSize);
}

// ---- One large file

void BM_LargeDownload_Library(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // Fresh for each iteration, and passed to the coroutine by name; they stay alive long enough
    // because call() blocks until the result is there.
    files::TransferProgress progress;
    files::TransferFlags flags;
    auto r = w.q->viewer.call([&] {
      return files::download_file(*w.q->connection, w.host_dir / "large.bin", w.viewer_dir / "down/large.bin",
                                  files::ConflictPolicy::overwrite, progress, flags);
    });
    if (!r) state.SkipWithError(files::files_error_text(r.error()).c_str());
  }
  report_bytes(state, w.large);
}

// A false return ends the loop without a further report, since start_and_wait() has already given
// the error to the benchmark.
void BM_LargeDownload_Started(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state)
    if (!w.start_and_wait(state, "download", w.host_dir / "large.bin", w.viewer_dir / "down")) break;
  report_bytes(state, w.large);
}

void BM_LargeUpload_Library(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    files::TransferProgress progress;
    files::TransferFlags flags;
    auto r = w.q->viewer.call([&] {
      // Unlike the download, which takes one full target path, the upload takes the target folder
      // and the file name separately.
      return files::upload_file(*w.q->connection, w.viewer_dir / "large.bin", w.host_dir / "up", "large.bin",
                                files::ConflictPolicy::overwrite, progress, flags);
    });
    if (!r) state.SkipWithError(files::files_error_text(r.error()).c_str());
  }
  report_bytes(state, w.large);
}

void BM_LargeUpload_Started(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state)
    if (!w.start_and_wait(state, "upload", w.viewer_dir / "large.bin", w.host_dir / "up")) break;
  report_bytes(state, w.large);
}

// ---- Many small files

// The library's calls two at a time, as the transfer list runs them.
void BM_SmallFilesDownload_Library(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // Shared by both lanes: fetch_add hands out each index once, so no file is transferred twice,
    // and a lane that finishes early simply takes the next one.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto lane = [&]() -> asio::awaitable<void> {
      for (std::size_t i; (i = next.fetch_add(1)) < w.small;) {
        // Has to match the layout the constructor wrote: file 7000 gives 7000 / 5000 = 1, so it is
        // read from small1/7000. All results go into one folder, which works because the numbers
        // are unique.
        const std::string folder = w.small_folders[i / kFolderFiles];
        files::TransferProgress progress;
        files::TransferFlags flags;
        auto r = co_await files::download_file(*w.q->connection, w.host_dir / (folder + "/" + std::to_string(i)),
                                               w.viewer_dir / ("down/" + std::to_string(i)),
                                               files::ConflictPolicy::overwrite, progress, flags);
        // A failed file does not stop its lane; the rest are still tried and the failure is
        // reported once after both lanes end.
        if (!r) failed = true;
      }
    };
    auto a = asio::co_spawn(w.q->viewer.io, lane(), asio::use_future);
    auto b = asio::co_spawn(w.q->viewer.io, lane(), asio::use_future);
    // Both waits must come before the end of the iteration, because the lanes use the counter, the
    // flag and the lambda itself by reference.
    a.get();
    b.get();
    if (failed) state.SkipWithError("a download failed");
  }
  report_files(state, w.small);
}

// One start per folder, each waited for before the next, which keeps within the list's limit of
// unfinished transfers.
void BM_SmallFilesDownload_Started(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state)
    for (const auto& folder : w.small_folders)
      if (!w.start_and_wait(state, "download", w.host_dir / folder, w.viewer_dir / "down")) break;
  report_files(state, w.small);
}

void BM_SmallFilesUpload_Library(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto lane = [&]() -> asio::awaitable<void> {
      for (std::size_t i; (i = next.fetch_add(1)) < w.small;) {
        const std::string folder = w.small_folders[i / kFolderFiles];
        files::TransferProgress progress;
        files::TransferFlags flags;
        // The source path carries the small folder but the target does not, so every upload lands
        // directly in `up` under its number.
        auto r = co_await files::upload_file(*w.q->connection, w.viewer_dir / (folder + "/" + std::to_string(i)),
                                             w.host_dir / "up", std::to_string(i), files::ConflictPolicy::overwrite,
                                             progress, flags);
        if (!r) failed = true;
      }
    };
    auto a = asio::co_spawn(w.q->viewer.io, lane(), asio::use_future);
    auto b = asio::co_spawn(w.q->viewer.io, lane(), asio::use_future);
    a.get();
    b.get();
    if (failed) state.SkipWithError("an upload failed");
  }
  report_files(state, w.small);
}

void BM_SmallFilesUpload_Started(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state)
    for (const auto& folder : w.small_folders)
      if (!w.start_and_wait(state, "upload", w.viewer_dir / folder, w.host_dir / "up")) break;
  report_files(state, w.small);
}

// Each started figure beside the library's figure of the same run.
std::map<std::string, double> g_rates;

// Prints the usual console table and also keeps one figure per case for summary(). A later run of
// the same name replaces the earlier figure.
class Reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // Cuts off what the library appends: "BM_LargeUpload_Started/relay/iterations:1/real_time"
      // is kept as "BM_LargeUpload_Started/relay", the form summary() asks for.
      const std::string name = run.benchmark_name().substr(0, run.benchmark_name().find("/iterations"));
      // Small files are judged by files per second and large ones by bytes, chosen by the name's
      // prefix alone; a new case needs a fitting name.
      const char* counter = name.starts_with("BM_Small") ? "files" : "bytes_per_second";
      if (auto it = run.counters.find(counter); it != run.counters.end()) g_rates[name] = it->second;
    }
  }
};

void summary() {
  // A missing case counts as 0 and is looked up without adding an entry to the map.
  auto rate = [](const std::string& name) { return g_rates.contains(name) ? g_rates[name] : 0.0; };
  for (const char* path : {"direct", "relay", "socket"}) {
    const std::string on = std::string("/") + path;
    for (const char* way : {"Download", "Upload"}) {
      const double lib = rate(std::string("BM_Large") + way + "_Library" + on),
                   started = rate(std::string("BM_Large") + way + "_Started" + on);
      // Prints only when both figures exist, so a run with a benchmark filter leaves out
      // incomplete pairs and the percentage never divides by zero.
      if (lib > 0 && started > 0)
        std::printf(
            "%s, large file %s: started %.0f MB/s, library %.0f MB/s, %.1f %% of the library's (goal: at least "
            "90 %%)\n",
            path, way, started / 1e6, lib / 1e6, 100 * started / lib);
    }
    for (const char* way : {"Download", "Upload"}) {
      const double lib = rate(std::string("BM_SmallFiles") + way + "_Library" + on),
                   started = rate(std::string("BM_SmallFiles") + way + "_Started" + on);
      if (lib > 0 && started > 0)
        std::printf("%s, small files %s: started %.0f files/s, library %.0f files/s (goal: at least 2000 files/s)\n",
                    path, way, started, lib);
    }
  }
}

// Each way's cases together, so that its two ends are set up once.
void register_all() {
  // The names are typed by hand and must keep the pattern summary() builds: kind, direction, then
  // _Library or _Started.
  struct Case {
    const char* name;
    void (*run)(benchmark::State&);
  };
  const Case cases[] = {{"BM_LargeDownload_Library", BM_LargeDownload_Library},
                        {"BM_LargeDownload_Started", BM_LargeDownload_Started},
                        {"BM_LargeUpload_Library", BM_LargeUpload_Library},
                        {"BM_LargeUpload_Started", BM_LargeUpload_Started},
                        {"BM_SmallFilesDownload_Library", BM_SmallFilesDownload_Library},
                        {"BM_SmallFilesDownload_Started", BM_SmallFilesDownload_Started},
                        {"BM_SmallFilesUpload_Library", BM_SmallFilesUpload_Library},
                        {"BM_SmallFilesUpload_Started", BM_SmallFilesUpload_Started}};
  // The way is the outer loop because join() keeps the connection while the way is unchanged. With
  // the loops swapped, nearly every case would have to reconnect.
  for (Way way : {Way::direct, Way::relay, Way::socket}) {
    for (const auto& c : cases) {
      // The lambda copies the way and the function pointer, since it runs after this function has
      // returned and its table of cases is gone.
      benchmark::RegisterBenchmark((std::string(c.name) + "/" + name_of(way)).c_str(),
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Registration has to precede the run, and the summary has to follow it, because the reporter
  // fills the figures while the benchmarks run.
  register_all();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary();
  benchmark::Shutdown();
  return 0;
}
