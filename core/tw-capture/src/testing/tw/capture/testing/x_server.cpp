#include "tw/capture/testing/x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tw/capture/testing/x_clients.hpp"
#include "tw/common/os_error.hpp"

extern char** environ;

namespace tw::capture::testing {
namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> env_with_display(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + display);
  return env;
}

// PR_SET_PDEATHSIG fires when the thread that forked ends, not the process: every child is forked
// on this one thread, which lives as long as the process, so a server or client a test started
// dies with the test's process also when that is killed.
class Spawner {
public:
  static Spawner& get() {
    // Never destroyed: its thread serves until the process ends. A forked child (a test may fork
    // one that starts servers) has the object but not its thread, so it makes its own.
    static std::mutex mutex;
    static Spawner* spawner = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(mutex);
    if (spawner == nullptr || owner != ::getpid()) {
      spawner = new Spawner;
      owner = ::getpid();
    }
    return *spawner;
  }

  Result<pid_t> run(std::function<Result<pid_t>()> fork_child) {
    std::packaged_task<Result<pid_t>()> task(std::move(fork_child));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

private:
  Spawner() {
    std::thread([this] {
      sigset_t none;
      sigemptyset(&none);
      ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
      for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<pid_t>()>> queue_;
};

// The program's path as execvp would find it, looked up before the fork (the child may only make
// async-signal-safe calls), so a missing program fails here as it did when spawning.
Result<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= dirs.size()) {
    const auto end = std::min(dirs.find(':', begin), dirs.size());
    const auto dir = dirs.substr(begin, end - begin);
    const auto candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return std::unexpected(common::os_error(ENOENT, name));
}

Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd,
                    const std::string& log, bool with_stderr = true) {
  const auto program = find_program(argv[0]);
  if (!program) return std::unexpected(program.error());
  auto args = c_argv(argv);
  auto envp = c_argv(env);
  return Spawner::get().run([&]() -> Result<pid_t> {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(common::os_error(errno, "fork"));
    if (pid > 0) return pid;
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test's process was gone before the line above
    // Its own process group, so that a server can be stopped with everything it started.
    ::setpgid(0, 0);
    if (!log.empty()) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out < 0) ::_exit(127);
      ::dup2(out, 1);
      if (with_stderr) ::dup2(out, 2);
    }
    if (keep_fd >= 0) {
      if (keep_fd == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(keep_fd, 3);
      }
    }
    ::execve(program->c_str(), args.data(), envp.data());
    ::_exit(127);
  });
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

Result<pid_t> spawn_client(const std::string& display, const std::vector<std::string>& argv) {
  return spawn(argv, env_with_display(display), -1, "/dev/null");
}

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

Result<XServer> XServer::launch(std::vector<std::string> argv, std::filesystem::path dir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(common::os_error(errno, "pipe"));
  // The server writes its display number to fd 3 once it accepts connections.
  argv.insert(argv.begin() + 1, {"-displayfd", "3"});
  auto log = (dir / "server.log").string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto pid = spawn(argv, env, fds[1], log);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  XServer server;
  server.pid_ = *pid;
  server.dir_ = std::move(dir);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    return fail(argv[0] + " did not start: " + read_file(server.dir_ / "server.log"));
  }
  server.display_ = ":" + number.substr(0, number.find('\n'));
  // Tests press and release keys themselves; a busy machine holding a key down past the usual
  // repeat delay would otherwise add presses of the server's own.
  if (auto delayed = delay_auto_repeat(server.display_); !delayed) return std::unexpected(delayed.error());
  return server;
}

static Result<std::filesystem::path> make_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-xserver-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(common::os_error(errno, "mkdtemp"));
  return std::filesystem::path(tmpl);
}

Result<XServer> XServer::start_xvfb(std::uint32_t width, std::uint32_t height) {
  auto dir = make_dir();
  if (!dir) return std::unexpected(dir.error());
  return launch({"Xvfb", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                 "tcp", "-noreset"},
                *dir);
}

Result<XServer> XServer::start_xorg(std::uint32_t width, std::uint32_t height,
                                    const std::vector<MonitorSpec>& monitors) {
  auto dir = make_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto config = *dir / "xorg.conf";
  {
    std::ofstream out(config);
    // No input devices of the machine: only the XTest devices exist.
    out << "Section \"ServerFlags\"\n  Option \"AutoAddDevices\" \"false\"\n  Option \"AutoEnableDevices\" \"false\"\n"
           "EndSection\n"
           "Section \"Device\"\n  Identifier \"d0\"\n  Driver \"dummy\"\n  VideoRam 256000\nEndSection\n"
           "Section \"Monitor\"\n  Identifier \"m0\"\n  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\nEndSection\n"
           "Section \"Screen\"\n  Identifier \"s0\"\n  Device \"d0\"\n  Monitor \"m0\"\n  DefaultDepth 24\n"
           "  SubSection \"Display\"\n    Depth 24\n    Virtual 4000 2200\n  EndSubSection\nEndSection\n";
  }
  auto server = launch(
      {"Xorg", "-config", config.string(), "-noreset", "-nolisten", "tcp", "-logfile", (*dir / "xorg.log").string()},
      *dir);
  if (!server) return server;
  // The dummy output's CRTC would confine the pointer to its own area, so it is switched off and
  // every monitor is a RandR monitor without an output.
  std::vector<std::vector<std::string>> steps = {
      {"xrandr", "--output", "DUMMY0", "--off"},
      {"xrandr", "--fb", std::to_string(width) + "x" + std::to_string(height)},
  };
  for (const auto& m : monitors) {
    steps.push_back({"xrandr", "--setmonitor", m.name,
                     std::to_string(m.width) + "/" + std::to_string(m.width / 4) + "x" + std::to_string(m.height) +
                         "/" + std::to_string(m.height / 4) + "+" + std::to_string(m.x) + "+" + std::to_string(m.y),
                     "none"});
  }
  for (const auto& step : steps) {
    auto rc = server->run(step);
    if (!rc) return std::unexpected(rc.error());
    if (*rc != 0) return fail("xrandr failed: " + step[1] + " " + step[2]);
  }
  return server;
}

XServer::XServer(XServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)), dir_(std::move(other.dir_)) {
  other.dir_.clear();
}

XServer::~XServer() {
  stop_process(pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Result<std::string> XServer::output(const std::vector<std::string>& argv) const {
  static std::atomic<int> counter{0};
  const auto out = dir_ / ("output-" + std::to_string(counter++));
  auto pid = spawn(argv, env_with_display(display_), -1, out.string(), false);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(common::os_error(errno, "waitpid"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(argv[0] + " failed");
  return read_file(out);
}

Result<int> XServer::run(const std::vector<std::string>& argv) const {
  auto pid = spawn(argv, env_with_display(display_), -1, (dir_ / "clients.log").string());
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(common::os_error(errno, "waitpid"));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tw::capture::testing
