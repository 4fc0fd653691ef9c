#pragma once
/// Restarting and locking this PC.

#include <memory>
#include <string>
#include <vector>

#include "tw/common/result.hpp"

namespace tw::input {

/// Runs a program (argv[0] an absolute path, no shell, standard streams inherited) and waits for
/// it. Tests put a recording runner in its place.
class CommandRunner {
public:
  virtual ~CommandRunner() = default;
  /// The exit code, or the system's text when the program cannot be started.
  virtual Result<int> run(const std::vector<std::string>& argv) = 0;
  /// Runs a program that answers a question: what it wrote to standard output (at most 64 KiB),
  /// or the system's text when it cannot be started, or "exit code N" when it fails.
  virtual Result<std::string> output(const std::vector<std::string>& argv) = 0;
};

std::shared_ptr<CommandRunner> new_process_runner();

class SystemActions {
public:
  virtual ~SystemActions() = default;
  /// Asks the system to restart in 15 seconds, once the login manager said that this user may:
  /// "shutdown refused" when it did not say yes.
  virtual Result<void> restart() = 0;
  /// Locks the current session.
  virtual Result<void> lock() = 0;
};

/// The command lines the system actions run, by absolute path.
struct SystemCommands {
  /// Prints the login manager's answer to "may this user restart now?" as `s "yes"`.
  std::vector<std::string> can_restart;
  std::vector<std::string> restart;
  std::vector<std::string> lock;
};

/// The commands for this process: logind's CanReboot over the system bus, then a restart timer
/// in the system manager for root, in the user's own manager otherwise.
SystemCommands default_system_commands(bool as_root);

std::shared_ptr<SystemActions> new_system_actions(std::shared_ptr<CommandRunner> runner, SystemCommands commands);

}  // namespace tw::input
