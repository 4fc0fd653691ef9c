#pragma once
/// X servers for tests: a private Xvfb or Xorg (dummy driver, several monitors) on a free display
/// number, stopped when the object goes away. Servers and clients started here end with the test's
/// process also when it is killed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tw/common/result.hpp"

namespace tw::capture::testing {

/// A monitor of a multi-monitor server, in desktop pixels.
struct MonitorSpec {
  std::string name;
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class XServer {
public:
  /// Xvfb with one screen of the given size and depth 24.
  static Result<XServer> start_xvfb(std::uint32_t width = 1280, std::uint32_t height = 800);
  /// Xorg with the dummy driver, a screen of the given size and one RandR monitor per `MonitorSpec` (in
  /// this order). Needs root.
  static Result<XServer> start_xorg(std::uint32_t width, std::uint32_t height,
                                    const std::vector<MonitorSpec>& monitors);

  XServer(XServer&& other) noexcept;
  XServer& operator=(XServer&&) = delete;
  ~XServer();

  /// The server's process id.
  pid_t pid() const { return pid_; }
  /// The display name, ":N".
  const std::string& display() const { return display_; }
  /// Runs a program with DISPLAY set to this server (argv[0] searched on PATH) and waits for it.
  Result<int> run(const std::vector<std::string>& argv) const;
  /// Runs a program like `run` and returns what it wrote to standard output (it must exit 0).
  Result<std::string> output(const std::vector<std::string>& argv) const;
  /// A folder of this server's own for test files.
  const std::filesystem::path& dir() const { return dir_; }

private:
  XServer() = default;
  static Result<XServer> launch(std::vector<std::string> argv, std::filesystem::path dir);

  pid_t pid_ = -1;
  std::string display_;
  std::filesystem::path dir_;
};

/// Starts `argv` with DISPLAY set to `display`, returning its pid (for clients that keep running,
/// such as a compositing manager). `stop_process` ends it.
Result<pid_t> spawn_client(const std::string& display, const std::vector<std::string>& argv);
void stop_process(pid_t pid);

}  // namespace tw::capture::testing
