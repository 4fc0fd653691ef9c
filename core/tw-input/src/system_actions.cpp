#include "tw/input/system_actions.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "tw/common/fd.hpp"
#include "tw/common/os_error.hpp"

extern char** environ;

namespace tw::input {
namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;

class ProcessRunner final : public CommandRunner {
public:
  Result<int> run(const std::vector<std::string>& argv) override { return spawn_and_wait(argv, nullptr); }

  Result<std::string> output(const std::vector<std::string>& argv) override {
    std::string out;
    auto code = spawn_and_wait(argv, &out);
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return fail("exit code " + std::to_string(*code));
    return out;
  }

private:
  // With `out`, the program's standard output goes to a pipe read into it.
  static Result<int> spawn_and_wait(const std::vector<std::string>& argv, std::string* out) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return fail("not an absolute program path");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    common::Fd read_end;
    common::Fd write_end;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (out) {
      int pipe_fds[2];
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(common::os_error(errno));
      }
      read_end.reset(pipe_fds[0]);
      write_end.reset(pipe_fds[1]);
      ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    }
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the program is never looked up on PATH.
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    write_end.reset();  // the child holds its own copy; ours would keep the read from ending
    if (rc != 0) return std::unexpected(common::os_error(rc));
    if (out) {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out->size() < kMaxOutput) out->append(buf, std::min<std::size_t>(std::size_t(n), kMaxOutput - out->size()));
      }
      read_end.reset();
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(common::os_error(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }
};

// logind's answer as busctl prints it: `s "yes"` (or "no", "challenge", "na").
bool says_yes(std::string_view answer) {
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.remove_suffix(1);
  return answer == "s \"yes\"";
}

class LinuxSystemActions final : public SystemActions {
public:
  LinuxSystemActions(std::shared_ptr<CommandRunner> runner, SystemCommands commands)
      : runner_(std::move(runner)), commands_(std::move(commands)) {}

  Result<void> restart() override {
    // Asked first, so that the viewer never hears "restarting" for a restart the system will
    // refuse (the timer below would accept it and fail alone 15 seconds later). "challenge"
    // would need someone at this PC to authenticate: refused as well.
    auto allowed = runner_->output(commands_.can_restart);
    if (!allowed || !says_yes(*allowed)) return fail("shutdown refused");
    auto code = runner_->run(commands_.restart);
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return fail("shutdown refused");
    return {};
  }

  Result<void> lock() override {
    auto code = runner_->run(commands_.lock);
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return fail("lock refused");
    return {};
  }

private:
  std::shared_ptr<CommandRunner> runner_;
  SystemCommands commands_;
};

}  // namespace

std::shared_ptr<CommandRunner> new_process_runner() { return std::make_shared<ProcessRunner>(); }

SystemCommands default_system_commands(bool as_root) {
  // The system restarts after the 15-second notice even when this program ends first: a timer
  // unit carries the delay, and the reason goes to the system log.
  std::vector<std::string> restart = {"/usr/bin/systemd-run"};
  if (!as_root) restart.push_back("--user");
  restart.insert(restart.end(), {"--quiet", "--on-active=15", "--timer-property=AccuracySec=1s",
                                 "--description=Restart requested from a Tarnwick session", "/usr/bin/systemctl",
                                 "reboot", "--message=Restart requested from a Tarnwick session"});
  std::vector<std::string> can_restart = {"/usr/bin/busctl",
                                          "--system",
                                          "call",
                                          "org.freedesktop.login1",
                                          "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager",
                                          "CanReboot"};
  return {std::move(can_restart), std::move(restart), {"/usr/bin/loginctl", "lock-session"}};
}

std::shared_ptr<SystemActions> new_system_actions(std::shared_ptr<CommandRunner> runner, SystemCommands commands) {
  return std::make_shared<LinuxSystemActions>(std::move(runner), std::move(commands));
}

}  // namespace tw::input
