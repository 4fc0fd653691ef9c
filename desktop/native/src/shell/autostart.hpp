#pragma once
/// Start with the system: an XDG autostart entry for the current user. Its presence is the
/// `start_with_windows` setting; "--minimized" in its command asks for a hidden start.

#include <filesystem>
#include <string>

#include "shell/paths.hpp"
#include "tw/common/result.hpp"

namespace tw::shell {

class Autostart {
public:
  /// `entry` is the desktop file; `executable` the program it starts.
  Autostart(std::optional<std::filesystem::path> entry, std::filesystem::path executable);
  /// The entry of this user and the running program.
  static Autostart for_process(const Env& env);

  /// Whether the entry exists, whatever it holds.
  bool enabled() const;
  /// Writes the entry (replacing one of the same name) or removes it; removing a missing entry
  /// succeeds.
  Result<void> set(bool enable, bool minimized) const;

  const std::optional<std::filesystem::path>& entry() const { return entry_; }

private:
  std::optional<std::filesystem::path> entry_;
  std::filesystem::path executable_;
};

/// The desktop file's text for `executable`.
std::string autostart_entry_text(const std::filesystem::path& executable, bool minimized);

/// The running program's path (/proc/self/exe).
Result<std::filesystem::path> running_executable();

/// The path the entry starts: for a program installed in the updater's layout
/// (<prefix>/share/tarnwick/<version>/bin/tarnwick) its launcher <prefix>/bin/tarnwick, which
/// follows updates; the program itself otherwise.
std::filesystem::path autostart_target(const std::filesystem::path& executable);

}  // namespace tw::shell
