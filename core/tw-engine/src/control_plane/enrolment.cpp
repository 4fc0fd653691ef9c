/*
 * Turns an account's stored seed into a signing key, proves possession of that key to the service
 * in a signed registration request, and keeps the resulting records in a local state file. The key
 * has to be loaded first, because enrolment signs with it and sends its public half. The two later
 * reports need the device id that enrolment yields, and they discard their results.
 */
#include "control_plane/enrolment.hpp"

#include <sodium.h>

#include "files/state_file.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/json.hpp"
#include "tw/common/labels.hpp"
#include "tw/crypto/secure_store.hpp"

namespace tw::engine {

namespace asio = boost::asio;

std::string device_seed_entry(std::string_view user_id) {
  return std::string(crypto::kDeviceSeedKeyPrefix) + std::string(user_id);
}

Result<crypto::SigningKey> load_device_key(crypto::SecureStore& store, std::string_view user_id) {
  const std::string entry = device_seed_entry(user_id);
  auto stored = store.get(entry);
  // A store failure is kept apart from a missing entry: taking it for one would generate a new key
  // and overwrite the seed of a device already enrolled.
  if (!stored) return fail(stored.error());
  if (!*stored) {
    auto made = crypto::SigningKey::generate();
    if (!made) return fail(made.error());
    // The seed is stored before the key is handed out, so no caller can enrol with a key that the
    // next start could not load again.
    if (auto put = store.put(entry, made->seed()); !put) return fail(put.error());
    return std::move(*made);
  }
  // A reference, not a copy, so that the wipes below clear the very buffer the store returned.
  std::vector<std::uint8_t>& seed = **stored;
  if (seed.size() != 32) {
    sodium_memzero(seed.data(), seed.size());
    return fail("stored device key is damaged");
  }
  auto key = crypto::SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// No separator stands between label and key. For user "u1" at 1700000000 the text ends in
// ":u1:1700000000".
std::string enrolment_signature_text(const crypto::Ed25519PublicKey& public_key, std::string_view user_id,
                                     std::int64_t unix_seconds) {
  std::string text(labels::kEnrolment);
  text += common::base64url_encode(public_key);
  text += ':';
  text += user_id;
  text += ':';
  text += std::to_string(unix_seconds);
  return text;
}

DeviceFile read_device_file(const std::filesystem::path& path) {
  int error_number = 0;
  auto text = detail::read_state_file(path, error_number);
  if (!text) return {};
  auto file = deserialize_device_file(*text);
  if (!file) return {};
  return std::move(*file);
}

Result<void> write_device_file(const std::filesystem::path& path, const DeviceFile& file) {
  return detail::replace_state_file(path, serialize_device_file(file));
}

asio::awaitable<Result<DeviceOut>> enrol_device(const CpClient& client, std::string token, std::string user_id,
                                                const crypto::SigningKey& key, EnrolmentDetails details) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Read once and used in both the signed text and the body; two readings could straddle a second
  // and the signature would then not match the timestamp sent.
  const std::int64_t timestamp = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const std::string signed_text = enrolment_signature_text(key.public_key(), user_id, timestamp);
  const auto signature = key.sign(common::as_bytes(signed_text));
  json::Value body = json::Value::object({
      {"name", std::move(details.name)},
      {"os", std::move(details.os)},
      {"version", std::move(details.version)},
      {"public_key", common::base64url_encode(key.public_key())},
      {"signature", common::base64url_encode(signature)},
      {"timestamp", timestamp},
  });
  auto answer = co_await client.call("POST", "/v1/devices", token, std::move(body));
  if (!answer) co_return fail(answer.error().error().context("could not register this device"));
  auto device = deserialize_device_out(*answer);
  if (!device) co_return fail(device.error().context("could not register this device"));
  co_return std::move(*device);
}

// The client is taken by value because this runs without being awaited: the coroutine's own copy
// lives until the call ends.
asio::awaitable<void> report_wake_address(CpClient client, std::string token, std::string device_id,
                                          std::string address) {
  auto call = client.call("PATCH", "/v1/devices/" + cp_escape(device_id), token,
                          json::Value::object({{"mac", std::move(address)}}));
  (void)co_await std::move(call);
}

asio::awaitable<void> send_heartbeat(const CpClient& client, std::string token, std::string device_id,
                                     std::string version) {
  auto call = client.call("POST", "/v1/devices/" + cp_escape(device_id) + "/heartbeat", token,
                          json::Value::object({{"version", std::move(version)}}));
  (void)co_await std::move(call);
}

}  // namespace tw::engine
