#pragma once
/// File-name rules and path helpers shared by host, viewer and engine. Paths are texts; the helpers
/// follow the component rules of paths ("/" separates components, repeated and trailing
/// separators add nothing) rather than any library's notion of a file name.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tw/files/error.hpp"

namespace tw::files {

inline constexpr std::string_view kPartSuffix = ".twpart";
inline constexpr std::string_view kPartMetaSuffix = ".twpart.meta";
inline constexpr std::size_t kMaxNameUnits = 200;

/// The one set of file-name rules; a refusal is `invalid_name` with the rule's text.
FilesResult<void> validate_file_name(std::string_view name);

/// "report (2).pdf", "archive.tar (2).gz", "README (2)", ".profile (2)".
std::string numbered_file_name(std::string_view name, std::uint32_t n);

/// The path's text followed by the suffix (invalid UTF-8 replaced).
std::string path_with_suffix(std::string_view path, std::string_view suffix);

/// `folder` joined with a checked `name` as its new last component.
FilesResult<std::string> join_child_name(std::string_view folder, std::string_view name);

/// Joins without checking (names from the file system itself).
std::string join_path(std::string_view folder, std::string_view name);

/// The last component of a path; none for "/", "", or a path ending in "..".
std::optional<std::string> path_last_name(std::string_view path);

/// The path without its last component; none at a root ("/") or when that would be empty.
std::optional<std::string> path_parent(std::string_view path);

/// Whole Unix seconds of a last-write time; 0 before 1970 or when there is none.
std::uint64_t unix_seconds(std::optional<std::chrono::system_clock::time_point> t);

/// Each byte as two characters of the 16-character table, upper nibble first.
std::string hex_text(std::span<const std::uint8_t> bytes, std::string_view table = "0123456789abcdef");

/// Text made valid UTF-8: anything that is not becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tw::files
