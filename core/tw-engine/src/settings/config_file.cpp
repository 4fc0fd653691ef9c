/*
 * Loads, checks and saves the engine's settings, and supplies the password length check and
 * timestamp format used by the settings store. Loading repairs a few values quietly, whereas a
 * patch with a bad value is refused with a message for the user. File access goes through the
 * state file helpers, and the JSON form comes from the serializers, so this code holds only the
 * rules between them.
 */
#include "tw/engine/config_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "files/state_file.hpp"
#include "tw/common/os_error.hpp"
#include "tw/common/utf8.hpp"

namespace tw::engine {

namespace fs = std::filesystem;

namespace {

// Counted in code points after decoding, so a name of 60 accented letters fits although it takes
// more than 60 bytes.
constexpr std::size_t kMaxDeviceNameChars = 60;
constexpr std::uint32_t kMinQuotaMb = 100;
// In megabytes: 1,048,576 is 1024 times 1024, the 1 TB that the error message names.
constexpr std::uint32_t kMaxQuotaMb = 1'048'576;

// The characters of `text` without Unicode white space at either end.
std::u32string trimmed_chars(std::string_view text) {
  std::u32string chars = common::decode_utf8_lossy(text);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && common::is_white_space(chars[begin])) ++begin;
  while (end > begin && common::is_white_space(chars[end - 1])) --end;
  return chars.substr(begin, end - begin);
}

// Covers the C0 range, DEL and the C1 range, so tabs and line breaks inside a name are refused
// while ordinary spaces are accepted.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string os_error_text(int error_number) {
  return common::os_error_text(error_number) + " (os error " + std::to_string(error_number) + ")";
}

Result<EngineConfig> load_config(const fs::path& path, std::string device_name, std::string version) {
  int error_number = 0;
  auto bytes = detail::read_state_file(path, error_number);
  if (!bytes) {
    // Only a missing file leads to fresh settings. Other read errors are returned, so a file that
    // exists but cannot be read is not mistaken for a first start.
    if (error_number == ENOENT) return fresh_engine_config(std::move(device_name), std::move(version));
    return fail(bytes.error());
  }
  auto config = deserialize_engine_config(*bytes);
  if (!config) return fail(config.error().context(path.string() + " is corrupt"));
  config->version = std::move(version);
  config->default_permissions.screen = true;
  // Repairs instead of failing, so an odd stored value does not block loading: 144 becomes 60,
  // while 30 stays.
  if (config->max_fps != 30 && config->max_fps != 60) config->max_fps = 60;
  return config;
}

Result<void> save_config(const fs::path& path, const EngineConfig& config) {
  return detail::replace_state_file(path, serialize_engine_config_file(config));
}

// Writes into the config while it checks, so a failure can leave earlier fields of the patch
// already applied. Callers must pass a copy and drop it on error, as SettingsStore::apply_patch
// does. Fields absent from the patch keep their value.
Result<void> validate_config(EngineConfig& config, const ConfigPatch& patch) {
  if (patch.device_name) {
    const std::u32string name = trimmed_chars(*patch.device_name);
    bool ok = !name.empty() && name.size() <= kMaxDeviceNameChars;
    for (char32_t c : name) ok = ok && !is_control(c);
    if (!ok) return fail("the device name must be 1 to 60 characters without control characters");
    // The name is rebuilt from the decoded characters, so what is stored is trimmed and valid
    // UTF-8 even if the input held malformed bytes.
    config.device_name.clear();
    for (char32_t c : name) common::append_utf8(config.device_name, c);
  }
  if (patch.access_mode) config.access_mode = *patch.access_mode;
  if (patch.unattended) config.unattended = *patch.unattended;
  if (patch.require_confirm) config.require_confirm = *patch.require_confirm;
  if (patch.address_book_only) config.address_book_only = *patch.address_book_only;
  if (patch.default_permissions) {
    config.default_permissions = *patch.default_permissions;
    config.default_permissions.screen = true;
  }
  if (patch.start_with_windows) config.start_with_windows = *patch.start_with_windows;
  if (patch.start_minimized) config.start_minimized = *patch.start_minimized;
  if (patch.close_to_tray) config.close_to_tray = *patch.close_to_tray;
  if (patch.quality) config.quality = *patch.quality;
  if (patch.max_fps) {
    if (*patch.max_fps != 30 && *patch.max_fps != 60) return fail("the maximum frame rate is 30 or 60");
    config.max_fps = *patch.max_fps;
  }
  if (patch.fit_to_window) config.fit_to_window = *patch.fit_to_window;
  if (patch.allow_direct) config.allow_direct = *patch.allow_direct;
  if (patch.privacy_mode) config.privacy_mode = *patch.privacy_mode;
  if (patch.lock_on_end) config.lock_on_end = *patch.lock_on_end;
  if (patch.allow_recording) config.allow_recording = *patch.allow_recording;
  if (patch.recording_quota_mb) {
    const std::uint32_t mb = *patch.recording_quota_mb;
    // Zero bypasses the range because it means no limit: 0 and 100 pass, 50 fails.
    if (mb != 0 && (mb < kMinQuotaMb || mb > kMaxQuotaMb))
      return fail("the recording limit must be between 100 MB and 1 TB, or 0 for no limit");
    config.recording_quota_mb = mb;
  }
  // Runs after all fields are merged, so it also overrides a patch that asks for unattended access
  // while the mode is, or becomes, deny.
  if (config.access_mode == AccessMode::deny) config.unattended = false;
  return {};
}

Result<void> check_permanent_password(std::string_view password) {
  // Counts decoded characters, not bytes: six two-byte letters make 12 bytes but only 6 characters
  // and are refused.
  if (common::decode_utf8_lossy(password).size() < kMinPermanentPasswordChars)
    return fail("the permanent password needs at least 12 characters");
  return {};
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  // Drops the fraction by rounding towards the past: 1.9 seconds after the epoch gives
  // "1970-01-01T00:00:01Z".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace tw::engine
