#pragma once
/// Wake-on-LAN: magic packets to every local IPv4 broadcast address. Nothing here keeps state;
/// every call runs in the caller's thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/result.hpp"

namespace tw::engine {

/// A network adapter's hardware address, first byte first.
using AdapterAddress = std::array<std::uint8_t, 6>;

inline constexpr std::size_t kMagicPacketSize = 102;
using MagicPacket = std::array<std::uint8_t, kMagicPacketSize>;

/// Accepts 12 hex digits with any ":", "-" or "." between them and white space around them.
/// Fails with "that is not an adapter address", or with "that adapter address cannot belong to a
/// single computer" for the all-zero, the all-ones and group addresses.
Result<AdapterAddress> parse_adapter_address(std::string_view text);

/// Six 0xFF bytes, then the address sixteen times.
MagicPacket magic_packet(const AdapterAddress& address);

/// An IPv4 address (host byte order) and UDP port.
struct WakeTarget {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const WakeTarget&, const WakeTarget&) = default;
};

/// "a.b.c.d:port".
std::string to_string(const WakeTarget& target);

/// One IPv4 address of a network interface, as the system lists it.
struct InterfaceAddress {
  std::uint32_t address = 0;               ///< host byte order
  std::optional<std::uint32_t> broadcast;  ///< none when the interface has no broadcast address
};

/// 255.255.255.255, then every broadcast address of the list once in order, skipping loopback and
/// link-local addresses; each address with port 9, then port 7.
std::vector<WakeTarget> wake_targets_from(std::span<const InterfaceAddress> interfaces);

/// `wake_targets_from` over this PC's interfaces; only 255.255.255.255 when they cannot be listed.
std::vector<WakeTarget> wake_targets();

/// Sends the magic packet once to each target from one broadcast-enabled UDP socket and returns
/// how many sends succeeded. The address is checked before any socket is opened; no successful
/// send gives "the wake-up packet could not be sent on any network".
Result<std::uint32_t> send_wake_packet(std::string_view address_text, std::span<const WakeTarget> targets);

}  // namespace tw::engine
