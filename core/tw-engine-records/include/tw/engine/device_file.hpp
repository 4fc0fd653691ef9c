#pragma once
/// The enrolment records: "device.json" with one entry per enrolled account, and the service's
/// answer to an enrolment.

#include <string>
#include <string_view>
#include <unordered_map>

#include "tw/common/json.hpp"
#include "tw/common/result.hpp"

namespace tw::engine {

/// What is kept for one enrolled account.
struct DeviceRecord {
  std::string device_id;
  std::string public_id;
  std::string fingerprint;

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

/// The whole content of "device.json", keyed by the account's user id.
struct DeviceFile {
  std::unordered_map<std::string, DeviceRecord> accounts;

  friend bool operator==(const DeviceFile&, const DeviceFile&) = default;
};

/// The service's answer to an enrolment.
struct DeviceOut {
  std::string id;
  std::string public_id;
  std::string fingerprint;

  friend bool operator==(const DeviceOut&, const DeviceOut&) = default;
};

Result<DeviceFile> deserialize_device_file(std::string_view text);
Result<DeviceRecord> deserialize_device_record(std::string_view text);
Result<DeviceOut> deserialize_device_out(const json::Value& answer);

/// The indented text of "device.json" (two spaces a level, no final line feed).
std::string serialize_device_file(const DeviceFile& file);

inline DeviceRecord device_record_from(const DeviceOut& out) { return {out.id, out.public_id, out.fingerprint}; }

// The JSON forms, also for use inside other records.

constexpr auto json_type(json::Tag<DeviceRecord>) {
  using json::field;
  return json::record<DeviceRecord>("DeviceRecord", field("device_id", &DeviceRecord::device_id),
                                    field("public_id", &DeviceRecord::public_id),
                                    field("fingerprint", &DeviceRecord::fingerprint));
}

constexpr auto json_type(json::Tag<DeviceFile>) {
  using json::field;
  return json::record<DeviceFile>("DeviceFile", field("accounts", &DeviceFile::accounts));
}

constexpr auto json_type(json::Tag<DeviceOut>) {
  using json::field;
  return json::record<DeviceOut>("DeviceOut", field("id", &DeviceOut::id), field("public_id", &DeviceOut::public_id),
                                 field("fingerprint", &DeviceOut::fingerprint));
}

}  // namespace tw::engine
