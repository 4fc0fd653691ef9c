#include "tw/native/frontend_records.hpp"

#include "tw/common/json.hpp"

namespace tw::native {

using json::field;

namespace {
constexpr std::string_view kStateWords[] = {"queued", "running", "paused", "done", "error", "cancelled"};
constexpr std::string_view kDirectionWords[] = {"upload", "download"};
}  // namespace

constexpr auto json_type(json::Tag<TransferState>) {
  return json::unit_enum<TransferState>("queued", "running", "paused", "done", "error", "cancelled");
}
constexpr auto json_type(json::Tag<TransferDirection>) {
  return json::unit_enum<TransferDirection>("upload", "download");
}

constexpr auto json_type(json::Tag<TransferInfo>) {
  using T = TransferInfo;
  return json::record<T>(
      "TransferInfo", field("id", &T::id), field("session", &T::session), field("direction", &T::direction),
      field("name", &T::name), field("target", &T::target), field("state", &T::state), field("done", &T::done),
      field("total", &T::total), field("bytes_per_sec", &T::bytes_per_sec), field("eta_secs", &T::eta_secs),
      field("error", &T::error), field("sha256", &T::sha256), field("resumed_from", &T::resumed_from));
}

constexpr auto json_type(json::Tag<OwnIdentity>) {
  using I = OwnIdentity;
  return json::record<I>("OwnIdentity", field("device_id", &I::device_id), field("public_id", &I::public_id),
                         field("fingerprint", &I::fingerprint), field("name", &I::name), field("os", &I::os),
                         field("one_time_password", &I::one_time_password), field("hosting", &I::hosting),
                         field("unattended", &I::unattended));
}

constexpr auto json_type(json::Tag<AppInfo>) {
  return json::record<AppInfo>("AppInfo", field("version", &AppInfo::version),
                               field("dev_release_key", &AppInfo::dev_release_key));
}

constexpr auto json_type(json::Tag<LastUpdateResult>) {
  return json::record<LastUpdateResult>("LastUpdateResult", field("version", &LastUpdateResult::version),
                                        field("code", &LastUpdateResult::code));
}

std::string_view transfer_state_word(TransferState state) { return kStateWords[static_cast<std::size_t>(state)]; }
std::string_view transfer_direction_word(TransferDirection direction) {
  return kDirectionWords[static_cast<std::size_t>(direction)];
}

std::string serialize_transfer_state(TransferState state) { return json::to_text(state); }
std::string serialize_transfer_direction(TransferDirection direction) { return json::to_text(direction); }
std::string serialize_transfer_info(const TransferInfo& info) { return json::to_text(info); }

std::string serialize_transfer_list(std::span<const TransferInfo> infos) {
  std::string out = "[";
  for (const auto& info : infos) {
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
