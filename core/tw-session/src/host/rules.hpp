#pragma once
// The host's small rules: effective permissions, the password exchange's base64, rate limits and
// the mapping of input onto the injector.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/capture/capturer.hpp"
#include "tw/crypto/pake.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/protocol/errors.hpp"
#include "tw/session/protocol/messages.hpp"

namespace tw::session {

/// `mode` exactly "full" keeps every permission; any other mode clears `input` and `restart`.
Permissions effective_permissions(Permissions permissions, std::string_view mode);

/// Standard base64 of the password-exchange fields; "bad base64" as a malformed-message error.
std::expected<std::vector<std::uint8_t>, SessionError> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

/// "malformed message", "authentication failed", "too many attempts; locked for 29.5s".
std::string auth_error_text(const crypto::PakeError& error);

/// Whole seconds since the Unix epoch (negative before 1970).
std::int64_t unix_time_now();

/// A rate limit that refills when used.
struct TokenBucket {
  using Clock = std::chrono::steady_clock;
  double tokens = 0;
  double rate = 0;  ///< tokens per second
  double capacity = 0;
  Clock::time_point last;

  /// Refills for the time since the last use and spends one token if there is one.
  bool take(Clock::time_point now);
};

/// The instants of the last rate-limited `Denied` by feature.
class FeatureNotices {
public:
  using Clock = std::chrono::steady_clock;
  /// True (and remembered) unless the same feature was noticed less than one whole second ago.
  bool due(std::string_view feature, Clock::time_point now);

private:
  std::vector<std::pair<std::string, Clock::time_point>> last_;
};

/// Hands one event to the injector; false for a failed call or a button above 4. Pointer
/// positions are mapped over `target` (desktop pixels; none or a width of 0: the whole desktop).
bool apply_input_event(input::InputInjector& injector, const InputEvent& event,
                       const std::optional<capture::RawMonitor>& target);

}  // namespace tw::session
