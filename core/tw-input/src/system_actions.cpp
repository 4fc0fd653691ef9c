#include "tw/input/system_actions.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tw::input {
namespace {

class ProcessRunner final : public CommandRunner {
public:
  Result<int> run(const std::vector<std::string>& argv) override {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return fail("not an absolute program path");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the program is never looked up on PATH.
    int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) return fail(std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(std::strerror(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }
};

class LinuxSystemActions final : public SystemActions {
public:
  LinuxSystemActions(std::shared_ptr<CommandRunner> runner, SystemCommands commands)
      : runner_(std::move(runner)), commands_(std::move(commands)) {}

  Result<void> restart() override {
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
  return {std::move(restart), {"/usr/bin/loginctl", "lock-session"}};
}

std::shared_ptr<SystemActions> new_system_actions(std::shared_ptr<CommandRunner> runner, SystemCommands commands) {
  return std::make_shared<LinuxSystemActions>(std::move(runner), std::move(commands));
}

}  // namespace tw::input
