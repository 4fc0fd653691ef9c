/*
 * Converts UDP endpoints to text and back, putting IPv6 addresses in brackets so that their colons
 * can't be confused with the one before the port.
 */
#include "paths/candidate_text.hpp"

#include <charconv>
#include <cstdint>

namespace tw::engine {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned port = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Parsing stops at the first non-digit, so the end check is what rejects "80x". The range check
  // must precede the cast, which would turn 65536 into 0.
  if (text.empty() || err != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::string candidate_text(const udp::endpoint& address) {
  const auto port = std::to_string(address.port());
  if (address.address().is_v6()) return "[" + address.address().to_string() + "]:" + port;
  return address.address().to_string() + ":" + port;
}

std::optional<udp::endpoint> parse_candidate(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:5" `close` is 4, so the address is the 3 characters from 1 and the port starts at
    // 6.
    const auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return udp::endpoint(address, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only IPv4 is accepted here: "::1:5" without brackets splits into "::1" and "5" and fails.
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return udp::endpoint(address, *port);
}

std::vector<udp::endpoint> parse_candidates(const std::vector<std::string>& texts) {
  std::vector<udp::endpoint> addresses;
  for (const auto& text : texts) {
    if (auto address = parse_candidate(text)) addresses.push_back(*address);
  }
  return addresses;
}

}  // namespace tw::engine
