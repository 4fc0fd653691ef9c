/*
 * Translates the settings enums to and from their words, builds a first configuration, and
 * converts configuration, patches and permissions through the shared JSON code. The configuration
 * has two written forms, indented for the file and compact for the UI.
 */
#include "tw/engine/settings.hpp"

#include <utility>

namespace tw::engine {

namespace {
// Indexed by the enum's number, so the order must follow the enumerators, and a new enumerator
// needs its word at the same place.
constexpr std::string_view kAccessWords[] = {"ask", "password", "deny"};
constexpr std::string_view kQualityWords[] = {"speed", "balanced", "quality"};
}  // namespace

std::string_view access_mode_word(AccessMode mode) { return kAccessWords[static_cast<std::size_t>(mode)]; }

// The match is exact: "deny" is found at index 2 and becomes the enumerator numbered 2, while
// "Deny" gives nothing.
std::optional<AccessMode> access_mode_from_word(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kAccessWords); ++i)
    if (kAccessWords[i] == word) return static_cast<AccessMode>(i);
  return std::nullopt;
}

std::string_view quality_preset_word(QualityPreset preset) { return kQualityWords[static_cast<std::size_t>(preset)]; }

std::optional<QualityPreset> quality_preset_from_word(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kQualityWords); ++i)
    if (kQualityWords[i] == word) return static_cast<QualityPreset>(i);
  return std::nullopt;
}

// Only the name and version are set; the other fields keep the values EngineConfig starts with.
EngineConfig fresh_engine_config(std::string device_name, std::string version) {
  EngineConfig config;
  config.device_name = std::move(device_name);
  config.version = std::move(version);
  return config;
}

Result<EngineConfig> deserialize_engine_config(std::string_view text) { return json::from_text<EngineConfig>(text); }

std::string serialize_engine_config_file(const EngineConfig& config) { return json::to_indented_text(config); }

std::string serialize_engine_config_ui(const EngineConfig& config) { return json::to_text(config); }

Result<ConfigPatch> deserialize_config_patch(const json::Value& patch) { return json::from_value<ConfigPatch>(patch); }

std::string serialize_permissions_ui(const Permissions& permissions) { return json::to_text(permissions); }

}  // namespace tw::engine
