#pragma once
/// The per-user store of small secrets: one sealed file per entry in the store's folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/result.hpp"

namespace tw::crypto {

/// Keys the system uses.
inline constexpr std::string_view kDeviceSeedKeyPrefix = "device-seed:";
inline constexpr std::string_view kPermanentPasswordRecordKey = "permanent-password-record";
inline constexpr std::string_view kRecordingKeyKey = "recording-key";
inline constexpr std::string_view kRefreshTokenKey = "refresh-token";

/// Get, put and delete of sealed entries. Calls may come from any thread.
class SecureStore {
public:
  virtual ~SecureStore() = default;
  /// The plain value, or none when the entry does not exist.
  virtual Result<std::optional<std::vector<std::uint8_t>>> get(std::string_view key) = 0;
  /// Seals and stores the value, replacing an existing entry; the entry survives a crash once this returns.
  virtual Result<void> put(std::string_view key, std::span<const std::uint8_t> value) = 0;
  /// Removes the entry; a missing entry is no error. (The store's `delete`.)
  virtual Result<void> remove(std::string_view key) = 0;
};

/// 1 to 96 of "A"-"Z", "a"-"z", "0"-"9", "-", ".", ":", "_", and no "..".
bool valid_store_key(std::string_view key);

/// The entry's file name: the key with every ":" replaced by "_" and every "_" by "+", then
/// ".bin". One key, one file: keys that differ only by ":" against "_" are different entries,
/// while every key without "_" keeps the name it always had.
std::string store_file_name(std::string_view key);

/// Creates the folder and its missing parents; reads nothing yet. Entries are sealed with
/// XChaCha20-Poly1305 under a random per-user master key kept (mode 0600) in the folder.
Result<std::shared_ptr<SecureStore>> open_secure_store(const std::filesystem::path& folder);

}  // namespace tw::crypto
