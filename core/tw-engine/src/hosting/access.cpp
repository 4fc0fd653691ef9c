// The host's pure rules: the access policy, the answer's wait, remembered permissions, end reasons.
#include <algorithm>

#include "hosting/hosting.hpp"
#include "tw/common/utf8.hpp"

namespace tw::engine {

// The address-book rule stands before the password rule, so under `address_book_only` an unknown
// viewer is refused even in password mode, where a listed one would get as far as the password
// check. Being on the same account or in the address book is enough by itself.
AccessDecision decide_access(const EngineConfig& config, const SessionRequest& request) {
  if (config.access_mode == AccessMode::deny) return access::Refuse{"this device does not accept connections"};
  if (config.address_book_only && !request.same_account && !request.in_address_book) {
    return access::Refuse{"this device only accepts requests from known devices"};
  }
  if (config.access_mode == AccessMode::password) {
    if (!config.require_confirm) return access::AcceptWithPassword{};
    return access::Ask{.password = true};
  }
  return access::Ask{.password = false};
}

std::uint64_t incoming_wait_secs(std::int64_t seconds_left, std::chrono::seconds limit) {
  const std::int64_t most = std::max<std::int64_t>(1, limit.count());
  // The limit was raised to at least 1 because std::clamp is undefined when its lower bound
  // exceeds the upper. With a limit of 30 s, 90 seconds left give 30, and an expired request at -5
  // gives 1.
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(seconds_left, 1, most));
}

std::optional<Permissions> preset_permissions(const std::optional<PermissionMap>& preset) {
  if (!preset) return std::nullopt;
  auto granted = [&](std::string_view name) {
    auto it = preset->find(name);
    return it != preset->end() && it->second;
  };
  return Permissions{.screen = true,
                     .input = granted("input"),
                     .clipboard = granted("clipboard"),
                     .files = granted("files"),
                     .audio = false,
                     .restart = granted("restart")};
}

namespace {

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

/// The code point starting at `text[i]` and its length; a byte that starts no valid sequence
/// stands for itself.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length: 0xE2 shifted right by 4 is 0xE, so 3 bytes. A stray
  // continuation byte such as 0x82 matches no pattern and counts as 1.
  std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + length > text.size()) length = 1;
  if (length == 1) return {b < 0x80 ? char32_t(b) : char32_t(0xFFFD), 1};
  // The mask drops the length bits: for 3 bytes 0x7F >> 3 is 0x0F, so E2 82 AC starts with 2 and
  // ends as 0x20AC.
  char32_t c = b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto cont = static_cast<unsigned char>(text[i + k]);
    // Only one byte is consumed here, so the bytes after a broken lead byte are read again on
    // their own.
    if ((cont & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, length};
}

}  // namespace

std::string session_end_reason(std::string_view reason) {
  constexpr std::size_t kMaxCharacters = 120;
  std::string kept;
  std::size_t count = 0;
  // Byte range of `kept` from its first to the end of its last character that is not Unicode white space.
  std::size_t first = std::string::npos;
  std::size_t last = 0;
  for (std::size_t i = 0; i < reason.size() && count < kMaxCharacters;) {
    const auto [c, length] = next_code_point(reason, i);
    if (!is_control(c)) {
      if (!common::is_white_space(c)) {
        // Offsets count in `kept`, not in `reason`, since dropped control characters shift the two
        // apart. For "  hi " `first` is 2 and `last` is 4.
        if (first == std::string::npos) first = kept.size();
        last = kept.size() + length;
      }
      kept.append(reason.substr(i, length));
      // Control characters don't use up the limit, but leading white space does, as trimming comes
      // afterwards.
      ++count;
    }
    i += length;
  }
  std::string trimmed = first == std::string::npos ? std::string() : kept.substr(first, last - first);
  if (trimmed.empty()) return "ended by the service";
  if (trimmed == "bye" || trimmed == "ended_by_user") return "the other side ended the session";
  return trimmed;
}

}  // namespace tw::engine
