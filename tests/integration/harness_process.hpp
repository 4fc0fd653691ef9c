#pragma once
// Child processes for end-to-end tests: the session harness as host or viewer, with lines read
// from its standard output under a deadline and commands written to its standard input.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw::e2e {

using namespace std::chrono_literals;

/// A free UDP port on 127.0.0.1 (taken from the system, then released).
inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Child {
public:
  /// Starts `argv` (argv[0] a path) with `env` added to this process's environment. With
  /// `unread_output` its standard output is a pipe that nobody reads (closed before it starts).
  ///
  /// The child dies with the thread that starts it, also when the test process is killed
  /// (SIGKILL on its parent's death), so nothing a test starts outlives it; the destructor ends
  /// and reaps it on every other path.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, bool unread_output = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    if (unread_output) {
      ::close(out[0]);
      out[0] = -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the test was gone before the line above
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (running()) {
      ::kill(pid_, SIGTERM);
      if (wait_exit(20s) == kStillRunning) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  static constexpr int kStillRunning = -1000;

  bool running() const { return pid_ > 0 && !status_; }
  pid_t pid() const { return pid_; }

  /// Writes a line to its standard input (a child that has ended makes this fail, not the test).
  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }

  /// The next line, or none by the deadline or at the end of the output.
  std::optional<std::string> next_line(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen_.push_back(line);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  /// The first line for which `match` holds; lines before it are kept in `seen()`. The default
  /// wait is long enough for a loaded machine: only a failing test waits it out.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds wait = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = next_line(left);
      if (!line) return std::nullopt;
      if (match(*line)) return line;
    }
  }
  std::optional<std::string> wait_prefix(const std::string& prefix, std::chrono::milliseconds wait = 60s) {
    return wait_for([&](const std::string& l) { return l.starts_with(prefix); }, wait);
  }

  /// The exit code (128 + signal when killed), or `kStillRunning` by the deadline.
  int wait_exit(std::chrono::milliseconds wait) {
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return kStillRunning;
      ::usleep(10'000);
    }
  }

  /// Every line read so far, for failure messages.
  std::string transcript() const {
    std::string out;
    for (const auto& l : seen_) out += "  | " + l + "\n";
    return out;
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<std::string> seen_;
  std::optional<int> status_;
};

}  // namespace tw::e2e
