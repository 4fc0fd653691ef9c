#pragma once
// A viewer and a host in one process: the viewer's connection hands every stream to the host's
// file-stream harness over in-memory pipes, and both sides work on real files in temporary folders.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "test_util.hpp"
#include "tw/files/client.hpp"
#include "tw/files/server.hpp"
#include "tw/files/testing/memory_stream.hpp"

namespace tw::files::test {

struct Peers {
  explicit Peers(bool files_allowed = true, FaultHook host_faults = {}) {
    config.data_dir = host.path() + "/data";
    if (host_faults) config.fs = Fs(std::move(host_faults));
    harness = std::make_unique<FilesStreamHarness>(io.get_executor(), config, files_allowed,
                                                   [this](std::string_view f) { refused.emplace_back(f); });
    connection = std::make_shared<testing::MemoryConnection>(
        io.get_executor(),
        [this](BiStream far) {
          if (hold_streams) {
            held.push_back(std::move(far));
            return;
          }
          harness->accept(std::move(far.recv), std::move(far.send));
        },
        [this](std::size_t i) { return shaper ? shaper(i) : std::pair<testing::PipeOptions, testing::PipeOptions>{}; });
  }

  // The host may still be serving an exchange that the viewer gave up (its blocking-pool job in
  // flight): let every exchange end before the io_context goes.
  ~Peers() {
    held.clear();
    run_until([this] { return harness->active() == 0; });
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return test::run(io, std::move(a));
  }

  /// Runs until `done` holds (or as long as a loaded machine may need passed), for tasks that
  /// poll or never end. The answer is the look that ended the wait.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(10));
      io.restart();
      held = done();
    }
    return held;
  }

  boost::asio::io_context io;
  TempDir host, viewer;
  ServerConfig config;
  std::unique_ptr<FilesStreamHarness> harness;
  std::shared_ptr<testing::MemoryConnection> connection;
  std::function<std::pair<testing::PipeOptions, testing::PipeOptions>(std::size_t)> shaper;
  std::vector<std::string> refused;
  bool hold_streams = false;
  std::vector<BiStream> held;
  TransferProgress progress;
  TransferFlags flags;
};

}  // namespace tw::files::test
