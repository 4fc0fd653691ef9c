#include "tw/proto/session_id.hpp"

#include <string>

namespace tw::proto {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<SessionId> parse_session_uuid(std::string_view text) {
  std::string digits;
  digits.reserve(32);
  for (char c : text) {
    if (c == '-') continue;
    if (digits.size() == 32) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() != 32) return std::nullopt;
  SessionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace tw::proto
