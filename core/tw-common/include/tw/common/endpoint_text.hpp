#pragma once
/// Socket addresses written "ADDRESS:PORT", as the command-line tools take them.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tw::common {

/// A UDP or TCP `Endpoint` from a numeric address (an IPv6 one without brackets), a colon and a
/// decimal port up to 65535; nullopt for anything else.
template <class Endpoint>
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  const auto [end, err] = std::from_chars(first, last, port);
  if (err != std::errc() || end != last || port > 65535) return std::nullopt;
  return Endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace tw::common
