#pragma once
// What the updater asks of the operating system: the private staging folder, exclusive files, the
// running executable and a detached process that inherits no descriptor.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/common/fd.hpp"
#include "tw/common/result.hpp"

namespace tw::updater::detail {

/// Creates `dir` and its missing parents (new folders with mode 0700). The last `private_levels`
/// components must then be real folders owned by this user; they are set to mode 0700.
Result<void> ensure_private_dir(const std::filesystem::path& dir, int private_levels);

/// A file open for writing.
class OutFile {
public:
  OutFile() = default;
  OutFile(OutFile&& other) noexcept = default;
  OutFile& operator=(OutFile&&) = delete;

  /// A new file in `dir` named `prefix`, six random characters and `suffix`, created exclusively
  /// with mode 0600: two attempts never share one.
  static Result<OutFile> create_unique(const std::filesystem::path& dir, std::string_view prefix,
                                       std::string_view suffix);

  Result<void> write_all(std::string_view bytes);
  Result<void> close();
  const std::filesystem::path& path() const { return path_; }

private:
  common::Fd fd_;
  std::filesystem::path path_;
};

/// The full path of the running executable.
Result<std::filesystem::path> running_executable();

/// Starts `argv` (argv[0] a full path) in a session of its own, not as this process's child:
/// standard streams on /dev/null, signals at their defaults, no other descriptor of this process,
/// working folder "/". Returns the process id once the program has been executed.
Result<int> spawn_detached(const std::vector<std::string>& argv);

}  // namespace tw::updater::detail
