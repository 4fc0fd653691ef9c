#pragma once
/// Where the shell keeps and finds its files: the data directory, the crash log, exports, the
/// update staging folder and the autostart entry. Every function reads the environment through
/// `Env`, so tests choose the variables without touching the process's own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw::shell {

/// The application identifier; names the per-user data folder.
inline constexpr std::string_view kIdentifier = "com.quillmar.tarnwick";
inline constexpr std::string_view kProductName = "Tarnwick";
inline constexpr std::string_view kVersion = "0.9.0";

/// An environment variable's value; none when unset or not valid UTF-8.
using Env = std::function<std::optional<std::string>(std::string_view name)>;

/// The process's own environment.
Env process_env();

/// `TW_DATA_DIR`; else the per-user data folder joined with the identifier; else "." joined with
/// the identifier (relative to the working directory).
std::filesystem::path crash_log_folder(const Env& env);

/// `TW_DATA_DIR`; else the per-user data folder joined with the identifier; else the temporary
/// folder joined with "Tarnwick". Nothing is created.
std::filesystem::path data_directory(const Env& env);

/// `$XDG_DATA_HOME`, else `$HOME/.local/share`; none without either.
std::optional<std::filesystem::path> user_data_root(const Env& env);

/// The user's documents folder joined with "Tarnwick" (the temporary folder without a home).
std::filesystem::path export_folder(const Env& env);

/// `$XDG_CONFIG_HOME` (or `$HOME/.config`) joined with "autostart" and "tarnwick.desktop"; none
/// without either.
std::optional<std::filesystem::path> autostart_entry_path(const Env& env);

/// A path as text for the page: characters that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tw::shell
