/*
 * Writes the records for the page as JSON text. The json_type overloads pair each member with its
 * quoted key, and the serialize functions pass the record to the JSON writer, which picks the
 * matching description by type. The page sees the keys, so renaming one changes what it receives,
 * while renaming a member does not.
 */
#include "tw/native/frontend_records.hpp"

#include "tw/common/json.hpp"

namespace tw::native {

using json::field;

constexpr auto json_type(json::Tag<AppInfo>) {
  return json::record<AppInfo>("AppInfo", field("version", &AppInfo::version),
                               field("dev_release_key", &AppInfo::dev_release_key),
                               field("notification_area", &AppInfo::notification_area));
}

constexpr auto json_type(json::Tag<LastUpdateResult>) {
  return json::record<LastUpdateResult>("LastUpdateResult", field("version", &LastUpdateResult::version),
                                        field("code", &LastUpdateResult::code));
}

std::string serialize_transfer_state(TransferState state) { return json::to_text(state); }
std::string serialize_transfer_direction(TransferDirection direction) { return json::to_text(direction); }
std::string serialize_transfer_info(const TransferInfo& info) { return json::to_text(info); }

std::string serialize_transfer_list(std::span<const TransferInfo> infos) {
  std::string out = "[";
  for (const auto& info : infos) {
    // Before the first record the text is just "[", of size 1, so no comma is written; no records
    // give "[]", two give "[a,b]".
    if (out.size() > 1) out += ',';
    json::append_text(out, info);
  }
  out += ']';
  return out;
}

std::string serialize_own_identity(const OwnIdentity& identity) { return json::to_text(identity); }
std::string serialize_app_info(const AppInfo& info) { return json::to_text(info); }
std::string serialize_last_update_result(const std::optional<LastUpdateResult>& result) {
  return json::to_text(result);
}

}  // namespace tw::native
