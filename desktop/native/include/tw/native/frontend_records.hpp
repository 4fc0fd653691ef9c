#pragma once
/// The records the front end receives as command results and in the "transfers" event.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tw/engine/command_records.hpp"
#include "tw/engine/transfer_info.hpp"

namespace tw::native {

using engine::transfer_direction_word;
using engine::transfer_state_word;
using engine::TransferDirection;
using engine::TransferState;

/// One transfer of the engine's list.
using engine::TransferInfo;

/// This PC as the engine sees it.
using engine::OwnIdentity;

struct AppInfo {
  std::string version;
  bool dev_release_key = false;
  /// Whether a notification area can bring a hidden window back, so that closing it can keep the
  /// program running (without one, closing quits).
  bool notification_area = false;

  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

/// The outcome of the last update attempt.
struct LastUpdateResult {
  std::string version;
  std::int32_t code = 0;

  friend bool operator==(const LastUpdateResult&, const LastUpdateResult&) = default;
};

/// The word as a JSON string, quotes included.
std::string serialize_transfer_state(TransferState state);
std::string serialize_transfer_direction(TransferDirection direction);

std::string serialize_transfer_info(const TransferInfo& info);
/// A JSON array of the records in the given order.
std::string serialize_transfer_list(std::span<const TransferInfo> infos);
std::string serialize_own_identity(const OwnIdentity& identity);
std::string serialize_app_info(const AppInfo& info);
/// null when there is no result.
std::string serialize_last_update_result(const std::optional<LastUpdateResult>& result);

}  // namespace tw::native
