#pragma once
/// This device's enrolment with the service: its Ed25519 device key (one per account, kept in the
/// secure store), "device.json" (one record per account ever enrolled here), the signed enrolment
/// request, the wake-on-LAN address report and the heartbeat.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control_plane/cp_client.hpp"
#include "tw/common/result.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/engine/device_file.hpp"

namespace tw::crypto {
class SecureStore;
}

namespace tw::engine {

class EngineParts;
struct DeviceEnrolment;

/// The heartbeat's period; the first one goes out at once.
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

/// The secure-store entry of an account's device seed: "device-seed:" and the user id.
std::string device_seed_entry(std::string_view user_id);

/// The account's device key: derived from its stored 32-byte seed, or made from the system's
/// random source and stored when there is none. Failures: the store's error, or "stored device key
/// is damaged" for an entry of any other length. Blocks on the store.
Result<crypto::SigningKey> load_device_key(crypto::SecureStore& store, std::string_view user_id);

/// The text the device key signs to enrol: the enrolment label, the public key in base64url,
/// ":", the user id, ":", the Unix time in decimal.
std::string enrolment_signature_text(const crypto::Ed25519PublicKey& public_key, std::string_view user_id,
                                     std::int64_t unix_seconds);

/// The records of "device.json"; an empty file when it cannot be read or is not a valid record.
/// Blocks on the file system.
DeviceFile read_device_file(const std::filesystem::path& path);

/// Writes "device.json" indented, through "device.json.tmp" renamed over it. Blocks.
Result<void> write_device_file(const std::filesystem::path& path, const DeviceFile& file);

/// What the service is told about this PC when it enrols.
struct EnrolmentDetails {
  std::string name;     ///< the settings' device name
  std::string os;       ///< the platform's name
  std::string version;  ///< the running version
};

/// POST "/v1/devices" signed with `key` for `user_id` at the current time. Failures read
/// "could not register this device: " and the cause (the service's failure, or an answer that is
/// not a device record).
boost::asio::awaitable<Result<DeviceOut>> enrol_device(const CpClient& client, std::string token, std::string user_id,
                                                       const crypto::SigningKey& key, EnrolmentDetails details);

/// PATCH "/v1/devices/{device}" with {"mac": address}. Only informs: the outcome is ignored.
boost::asio::awaitable<void> report_wake_address(CpClient client, std::string token, std::string device_id,
                                                 std::string address);

/// POST "/v1/devices/{device}/heartbeat" with {"version"}. Only informs: the outcome is ignored.
boost::asio::awaitable<void> send_heartbeat(const CpClient& client, std::string token, std::string device_id,
                                            std::string version);

/// This device's enrolment for the attached account: the engine's `device` slot when filled
/// (nothing else happens then); else the account's device key, and "device.json"'s record when its
/// fingerprint is that key's, or a new enrolment recorded there; then the wake-on-LAN address is
/// reported (not awaited) and the slot filled. Calls run one at a time, so a first start makes one
/// device key however many callers race. Failures: "not signed in", the secure store's error,
/// "stored device key is damaged", "could not register this device: " and the cause, or the file
/// system's error writing "device.json" (the slot stays empty then).
boost::asio::awaitable<Result<std::shared_ptr<const DeviceEnrolment>>> ensure_device_registered(
    std::shared_ptr<EngineParts> engine);

/// Tells the service every 30 s, from now on, that `device_id` is online with the running version;
/// ends at its next round once no account is attached.
boost::asio::awaitable<void> device_heartbeat(std::shared_ptr<EngineParts> engine, std::string device_id);

}  // namespace tw::engine
