#pragma once
/// "config.json": loading with defaults and corrections, the safe write, and the rules a change
/// from the front end must pass.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "tw/common/result.hpp"
#include "tw/engine/settings.hpp"

namespace tw::engine {

/// Reads the settings file. A missing file gives `fresh_engine_config` (nothing is written); any other
/// read failure gives the system's text; an unreadable record gives "<path> is corrupt: <cause>".
/// In memory only: `version` becomes the running one, the screen permission is on and a frame
/// rate other than 30 or 60 becomes 60.
Result<EngineConfig> load_config(const std::filesystem::path& path, std::string device_name, std::string version);

/// Writes the settings through "<name>.tmp" beside the file, flushed to disk, then renamed over
/// it; a crash leaves either the old or the new file whole. Failures give the system's text.
Result<void> save_config(const std::filesystem::path& path, const EngineConfig& config);

/// Applies `patch` to `config` (a copy: on failure the caller throws it away). Texts, first
/// failing rule first: "the device name must be 1 to 60 characters without control characters",
/// "the maximum frame rate is 30 or 60", "the recording limit must be between 100 MB and 1 TB, or
/// 0 for no limit".
Result<void> validate_config(EngineConfig& config, const ConfigPatch& patch);

/// The permanent password's minimum length, in characters.
inline constexpr std::size_t kMinPermanentPasswordChars = 12;

/// "the permanent password needs at least 12 characters" below the minimum (characters, not bytes).
Result<void> check_permanent_password(std::string_view password);

/// "YYYY-MM-DDThh:mm:ssZ" in UTC, seconds truncated.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

/// The text of a failed system call: "<message> (os error <n>)".
std::string os_error_text(int error_number);

}  // namespace tw::engine
