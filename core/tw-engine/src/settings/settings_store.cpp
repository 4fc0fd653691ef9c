/*
 * Keeps the settings in memory in step with their file, and registers the permanent password.
 * Reads and updates share one mutex, and callers receive copies, so no reference to the guarded
 * config leaves the class.
 */
#include "settings/settings_store.hpp"

#include "tw/common/encoding.hpp"
#include "tw/crypto/pake.hpp"
#include "tw/engine/config_file.hpp"

namespace tw::engine {

SettingsStore::SettingsStore(std::filesystem::path path, EngineConfig initial)
    : path_(std::move(path)), config_(std::move(initial)) {}

EngineConfig SettingsStore::get() const {
  std::lock_guard lock(mutex_);
  return config_;
}

Result<EngineConfig> SettingsStore::apply_patch(const json::Value& patch) {
  auto decoded = deserialize_config_patch(patch);
  if (!decoded) return fail(decoded.error().context("invalid settings"));
  std::lock_guard lock(mutex_);
  // Works on a copy because validate_config modifies its argument as it goes; the member is
  // replaced only after the save succeeded.
  EngineConfig changed = config_;
  if (auto valid = validate_config(changed, *decoded); !valid) return fail(valid.error());
  if (auto saved = save_config(path_, changed); !saved) return fail(saved.error());
  config_ = changed;
  return changed;
}

// If the save fails, the values kept in memory reach the file with the next successful save,
// including one made by apply_patch.
Result<EngineConfig> SettingsStore::note_password_set(std::chrono::system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  config_.password_set = true;
  config_.password_changed_at = utc_timestamp(when);
  if (auto saved = save_config(path_, config_); !saved) return fail(saved.error());
  return config_;
}

Result<EngineConfig> store_permanent_password(SettingsStore& settings, crypto::SecureStore& store,
                                              std::string_view password) {
  if (auto ok = check_permanent_password(password); !ok) return fail(ok.error());
  auto record = crypto::register_password(common::as_bytes(password));
  if (!record) return fail(record.error().text());
  const auto bytes = crypto::encode_password_record(*record);
  // The record is stored before the settings mention it, so a failed put leaves password_set and
  // its time unchanged.
  if (auto put = store.put(crypto::kPermanentPasswordRecordKey, bytes); !put) return fail(put.error());
  return settings.note_password_set(std::chrono::system_clock::now());
}

}  // namespace tw::engine
