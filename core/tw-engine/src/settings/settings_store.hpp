#pragma once
/// The engine's settings: the current `EngineConfig` behind its lock, changed only together with
/// "config.json".

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "tw/common/json_value.hpp"
#include "tw/common/result.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/settings.hpp"

namespace tw::engine {

class SettingsStore {
public:
  SettingsStore(std::filesystem::path path, EngineConfig initial);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  /// A copy of the current settings.
  EngineConfig get() const;

  /// Decodes, checks and saves a change from the front end; on any failure nothing changes.
  /// Texts: "invalid settings: " + the decoder's message, the rules of `validate_config`, the
  /// system's text of a failed write.
  Result<EngineConfig> apply_patch(const json::Value& patch);

  /// Records that a permanent password was stored at `when`, then saves. A failed save is
  /// returned, but the change stays in memory (the password is stored already).
  Result<EngineConfig> note_password_set(std::chrono::system_clock::time_point when);

private:
  const std::filesystem::path path_;
  // Held across the check and the (synchronous) write, so two updates never interleave.
  mutable std::mutex mutex_;
  EngineConfig config_;
};

/// Sets the permanent password: checks its length, registers it (Argon2id: seconds of work, so
/// run this on the blocking pool), stores the record under "permanent-password-record", then
/// notes the change in the settings.
Result<EngineConfig> store_permanent_password(SettingsStore& settings, crypto::SecureStore& store,
                                              std::string_view password);

}  // namespace tw::engine
