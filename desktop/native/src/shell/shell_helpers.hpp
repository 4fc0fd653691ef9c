#pragma once
/// Small shell operations behind synchronous commands: opening a web address in the browser,
/// saving an export file, and the outcome of the last update.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/result.hpp"
#include "tw/native/frontend_records.hpp"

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

/// Three dot-separated decimal numbers, each fitting 32 bits (a leading "+" allowed).
std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text);

/// Reads "last-result.txt" in `folder` once (the file is deleted after a successful read); none
/// when it is missing, unreadable or malformed.
std::optional<native::LastUpdateResult> take_last_update_result(const std::filesystem::path& folder);

}  // namespace tw::shell
