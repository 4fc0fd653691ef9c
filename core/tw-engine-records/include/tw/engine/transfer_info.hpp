#pragma once
/// What the front end is shown of one transfer: the records of the engine's transfer list, as the
/// list command answers them and the "transfers" event carries them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tw/common/json.hpp"

namespace tw::engine {

enum class TransferState : std::uint8_t { queued = 0, running = 1, paused = 2, done = 3, error = 4, cancelled = 5 };
enum class TransferDirection : std::uint8_t { upload = 0, download = 1 };

struct TransferInfo {
  std::uint64_t id = 0;
  std::string session;
  TransferDirection direction = TransferDirection::upload;
  std::string name;
  /// Upload: the destination folder on the other PC; download: the local file path.
  std::string target;
  TransferState state = TransferState::queued;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_per_sec = 0;
  std::optional<std::uint64_t> eta_secs;
  /// The user-facing failure text while the state is error.
  std::optional<std::string> error;
  /// Lower-case hex once done.
  std::optional<std::string> sha256;
  std::uint64_t resumed_from = 0;

  friend bool operator==(const TransferInfo&, const TransferInfo&) = default;
};

// The JSON forms: states and directions as words, every member always written.

constexpr auto json_type(json::Tag<TransferState>) {
  return json::unit_enum<TransferState>("queued", "running", "paused", "done", "error", "cancelled");
}
constexpr auto json_type(json::Tag<TransferDirection>) {
  return json::unit_enum<TransferDirection>("upload", "download");
}

constexpr std::string_view transfer_state_word(TransferState state) {
  return json_type(json::Tag<TransferState>{}).words[static_cast<std::size_t>(state)];
}
constexpr std::string_view transfer_direction_word(TransferDirection direction) {
  return json_type(json::Tag<TransferDirection>{}).words[static_cast<std::size_t>(direction)];
}

constexpr auto json_type(json::Tag<TransferInfo>) {
  using json::field;
  using T = TransferInfo;
  return json::record<T>(
      "TransferInfo", field("id", &T::id), field("session", &T::session), field("direction", &T::direction),
      field("name", &T::name), field("target", &T::target), field("state", &T::state), field("done", &T::done),
      field("total", &T::total), field("bytes_per_sec", &T::bytes_per_sec), field("eta_secs", &T::eta_secs),
      field("error", &T::error), field("sha256", &T::sha256), field("resumed_from", &T::resumed_from));
}

}  // namespace tw::engine
