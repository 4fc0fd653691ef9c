#pragma once
/// The session identifier and the role byte that every path datagram and relay frame carries.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tw::proto {

/// The binary form of the session's UUID.
using SessionId = std::array<std::uint8_t, 16>;

/// Which end of a session a PC is; the value is the role byte on the wire.
enum class Role : std::uint8_t {
  viewer = 1,
  host = 2,
};

/// The 16 bytes of a textual session id: 32 hexadecimal digits of either case, with any number of
/// '-' anywhere. Nothing for any other text.
std::optional<SessionId> parse_session_uuid(std::string_view text);

}  // namespace tw::proto
