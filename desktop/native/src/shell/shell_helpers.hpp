#pragma once
/// Small shell operations behind synchronous commands: opening a web address in the browser and
/// saving an export file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/result.hpp"

namespace tw::shell {

/// Starts a program with an argument vector (no shell), without waiting for it.
using ProgramRunner = std::function<Result<void>(const std::vector<std::string>& argv)>;

/// The system's runner: the program is searched on PATH and left running on its own.
ProgramRunner detached_runner();

inline constexpr std::string_view kCannotOpen = "That address cannot be opened.";
inline constexpr std::string_view kCannotSave = "That file cannot be saved.";

/// The trimmed address when it may be opened: https, a host without user information, at most
/// 2000 bytes, no white space or control character.
std::optional<std::string> checked_external_url(std::string_view url);

/// Opens an https address with "xdg-open"; refusals fail with `kCannotOpen`.
Result<void> open_external(std::string_view url, const ProgramRunner& run);

/// Saves an export under `folder` with a free name ("-1", "-2"... before ".json"); answers the
/// saved file's path.
Result<std::filesystem::path> save_export(const std::filesystem::path& folder, std::string_view name,
                                          std::string_view content);

}  // namespace tw::shell
