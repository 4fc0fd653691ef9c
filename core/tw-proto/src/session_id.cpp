/*
 * Turns a session UUID in text into its 16 bytes by dropping dashes wherever they stand, requiring
 * exactly 32 other characters and leaving the digit check to hex_decode.
 */
#include "tw/proto/session_id.hpp"

#include <algorithm>
#include <string>

#include "tw/common/encoding.hpp"

namespace tw::proto {

std::optional<SessionId> parse_session_uuid(std::string_view text) {
  std::string digits;
  digits.reserve(32);
  for (char c : text) {
    if (c == '-') continue;
    if (digits.size() == 32) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() != 32) return std::nullopt;
  const auto bytes = common::hex_decode(digits);
  if (!bytes) return std::nullopt;
  SessionId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

}  // namespace tw::proto
