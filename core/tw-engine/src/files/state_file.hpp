#pragma once
// Small state files ("config.json", "device.json"): read whole, and replaced through a sibling
// ending ".tmp" that is flushed to disk before it is renamed over the file.

#include <filesystem>
#include <string>
#include <string_view>

#include "tw/common/result.hpp"

namespace tw::engine::detail {

/// The whole file; on failure the system's text, with its error number in `error_number`.
Result<std::string> read_state_file(const std::filesystem::path& path, int& error_number);

/// Writes `bytes` to "<path>.tmp" (mode 0600), flushes it, renames it over `path` and flushes the
/// folder: a crash leaves either the old or the new file whole. Creates the folder when missing.
/// Failures give the system's text.
Result<void> replace_state_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tw::engine::detail
