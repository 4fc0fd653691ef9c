#pragma once
/// The settings of this PC ("config.json"), a partial change of them from the front end, and
/// their JSON forms. Pure functions: no file is touched here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tw/common/json.hpp"
#include "tw/common/result.hpp"
#include "tw/engine/permissions.hpp"

namespace tw::engine {

/// Who may connect to this PC.
enum class AccessMode : std::uint8_t { ask, password, deny };

/// The stream quality new sessions start with.
enum class QualityPreset : std::uint8_t { speed, balanced, quality };

std::string_view access_mode_word(AccessMode mode);
std::optional<AccessMode> access_mode_from_word(std::string_view word);
std::string_view quality_preset_word(QualityPreset preset);
std::optional<QualityPreset> quality_preset_from_word(std::string_view word);

/// The settings of this PC; they never leave it. Member order is the order of both JSON forms.
struct EngineConfig {
  std::string device_name;
  AccessMode access_mode = AccessMode::ask;
  bool unattended = false;
  bool password_set = false;
  /// UTC "YYYY-MM-DDThh:mm:ssZ" of the last permanent-password change.
  std::optional<std::string> password_changed_at;
  bool require_confirm = true;
  bool address_book_only = false;
  Permissions default_permissions{.screen = true, .input = true, .clipboard = true};
  bool start_with_windows = false;
  bool start_minimized = false;
  bool close_to_tray = true;
  QualityPreset quality = QualityPreset::balanced;
  std::uint32_t max_fps = 60;
  bool fit_to_window = true;
  bool allow_direct = true;
  bool privacy_mode = false;
  bool lock_on_end = false;
  bool allow_recording = false;
  std::uint32_t recording_quota_mb = 2048;
  std::string version;

  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

/// The record used when no settings file exists.
EngineConfig fresh_engine_config(std::string device_name, std::string version);

/// A partial change of the settings; a member without a value leaves its setting alone.
struct ConfigPatch {
  std::optional<std::string> device_name;
  std::optional<AccessMode> access_mode;
  std::optional<bool> unattended;
  std::optional<bool> require_confirm;
  std::optional<bool> address_book_only;
  std::optional<Permissions> default_permissions;
  std::optional<bool> start_with_windows;
  std::optional<bool> start_minimized;
  std::optional<bool> close_to_tray;
  std::optional<QualityPreset> quality;
  std::optional<std::uint32_t> max_fps;
  std::optional<bool> fit_to_window;
  std::optional<bool> allow_direct;
  std::optional<bool> privacy_mode;
  std::optional<bool> lock_on_end;
  std::optional<bool> allow_recording;
  std::optional<std::uint32_t> recording_quota_mb;

  friend bool operator==(const ConfigPatch&, const ConfigPatch&) = default;
};

/// Reads the whole text of "config.json" (object or array form).
Result<EngineConfig> deserialize_engine_config(std::string_view text);

/// The indented text written to "config.json" (two spaces a level, no final line feed).
std::string serialize_engine_config_file(const EngineConfig& config);

/// The compact form the front end receives.
std::string serialize_engine_config_ui(const EngineConfig& config);

/// Reads the parsed argument "patch"; unknown keys are refused.
Result<ConfigPatch> deserialize_config_patch(const json::Value& patch);

/// The six permissions as a compact object, in their fixed order.
std::string serialize_permissions_ui(const Permissions& permissions);

// The JSON forms, also for use inside other records.

constexpr auto json_type(json::Tag<AccessMode>) { return json::unit_enum<AccessMode>("ask", "password", "deny"); }
constexpr auto json_type(json::Tag<QualityPreset>) {
  return json::unit_enum<QualityPreset>("speed", "balanced", "quality");
}

constexpr auto json_type(json::Tag<EngineConfig>) {
  using json::field;
  using C = EngineConfig;
  return json::record<C>(
      "EngineConfig", field("device_name", &C::device_name), field("access_mode", &C::access_mode),
      field("unattended", &C::unattended), field("password_set", &C::password_set),
      field("password_changed_at", &C::password_changed_at), field("require_confirm", &C::require_confirm),
      field("address_book_only", &C::address_book_only), field("default_permissions", &C::default_permissions),
      field("start_with_windows", &C::start_with_windows), field("start_minimized", &C::start_minimized),
      field("close_to_tray", &C::close_to_tray), field("quality", &C::quality), field("max_fps", &C::max_fps),
      field("fit_to_window", &C::fit_to_window), field("allow_direct", &C::allow_direct),
      field("privacy_mode", &C::privacy_mode), field("lock_on_end", &C::lock_on_end).defaulted(),
      field("allow_recording", &C::allow_recording).defaulted(),
      field("recording_quota_mb", &C::recording_quota_mb).defaulted(), field("version", &C::version));
}

constexpr auto json_type(json::Tag<ConfigPatch>) {
  using json::field;
  using P = ConfigPatch;
  return json::record<P>(
             "ConfigPatch", field("device_name", &P::device_name), field("access_mode", &P::access_mode),
             field("unattended", &P::unattended), field("require_confirm", &P::require_confirm),
             field("address_book_only", &P::address_book_only), field("default_permissions", &P::default_permissions),
             field("start_with_windows", &P::start_with_windows), field("start_minimized", &P::start_minimized),
             field("close_to_tray", &P::close_to_tray), field("quality", &P::quality), field("max_fps", &P::max_fps),
             field("fit_to_window", &P::fit_to_window), field("allow_direct", &P::allow_direct),
             field("privacy_mode", &P::privacy_mode), field("lock_on_end", &P::lock_on_end),
             field("allow_recording", &P::allow_recording), field("recording_quota_mb", &P::recording_quota_mb))
      .deny_unknown_fields();
}

}  // namespace tw::engine
