/*
 * Turns the text of a hardware address into a wake-up packet and sends it as UDP broadcasts.
 * Sending takes its targets as an argument: the caller normally gets them from the system's
 * interface list, which is read in one function and filtered in another that works on plain values
 * alone. Addresses are held in host byte order and converted only where they are read from or
 * written to a sockaddr.
 */
#include "wake/wake.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tw/common/fd.hpp"
#include "tw/common/utf8.hpp"
#include "tw/engine/config_file.hpp"

namespace tw::engine {

namespace {

constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFFu;
constexpr std::uint16_t kWakePorts[] = {9, 7};

// Gives -1 for anything but a hex digit, which the parser uses as its validity test; 'b' gives 1 +
// 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_loopback(std::uint32_t a) { return (a >> 24) == 127; }
// 0xA9FE is 169.254, the first two octets of the link-local range.
bool is_link_local(std::uint32_t a) { return (a >> 16) == 0xA9FE; }

}  // namespace

Result<AdapterAddress> parse_adapter_address(std::string_view text) {
  // Decoding to code points first lets the trimming see white space outside ASCII.
  std::u32string chars = common::decode_utf8_lossy(text);
  while (!chars.empty() && common::is_white_space(chars.back())) chars.pop_back();
  std::size_t begin = 0;
  while (begin < chars.size() && common::is_white_space(chars[begin])) ++begin;
  std::string digits;
  for (std::size_t i = begin; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // Separators are dropped wherever they stand, so "0011.2233.4455" and "00:11:22:33:44:55" give
    // the same twelve digits.
    if (c == U':' || c == U'-' || c == U'.') continue;
    // The range test must come before the cast, which would cut U+0141 down to 0x41 and take it
    // for the digit 'A'.
    if (c >= 0x80 || hex_value(static_cast<char>(c)) < 0) return fail("that is not an adapter address");
    digits.push_back(static_cast<char>(c));
  }
  if (digits.size() != 12) return fail("that is not an adapter address");
  AdapterAddress address{};
  for (std::size_t i = 0; i < address.size(); ++i)
    address[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  const bool zeros = std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0x00; });
  const bool ones = std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0xFF; });
  // The lowest bit of the first byte marks a group address, so 01:00:5E:00:00:01 is refused here.
  if (zeros || ones || (address[0] & 0x01) != 0) return fail("that adapter address cannot belong to a single computer");
  return address;
}

MagicPacket magic_packet(const AdapterAddress& address) {
  MagicPacket packet;
  std::fill_n(packet.begin(), 6, std::uint8_t{0xFF});
  // The last copy starts at 6 + 6 * 15 = 96 and ends at 102, so every byte of the array is
  // written.
  for (std::size_t i = 0; i < 16; ++i) std::copy(address.begin(), address.end(), packet.begin() + 6 + 6 * i);
  return packet;
}

std::string to_string(const WakeTarget& target) {
  const std::uint32_t a = target.address;
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF) + ":" + std::to_string(target.port);
}

std::vector<WakeTarget> wake_targets_from(std::span<const InterfaceAddress> interfaces) {
  // Standing first, this address keeps the list from ever being empty, and an interface reporting
  // it as its own broadcast adds no duplicate.
  std::vector<std::uint32_t> addresses{kLimitedBroadcast};
  for (const auto& i : interfaces) {
    if (is_loopback(i.address) || is_link_local(i.address) || !i.broadcast) continue;
    // Two adapters in one subnet share a broadcast address, which is listed once.
    if (std::find(addresses.begin(), addresses.end(), *i.broadcast) == addresses.end())
      addresses.push_back(*i.broadcast);
  }
  std::vector<WakeTarget> targets;
  for (std::uint32_t a : addresses)
    for (std::uint16_t port : kWakePorts) targets.push_back({a, port});
  return targets;
}

std::vector<WakeTarget> wake_targets() {
  std::vector<InterfaceAddress> interfaces;
  ifaddrs* list = nullptr;
  // On failure the interface list stays empty and there is nothing to free.
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      InterfaceAddress entry;
      entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      // The broadcast field shares its storage with the peer address of a point-to-point link, so
      // the flag must be checked before it is read.
      if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr && i->ifa_broadaddr->sa_family == AF_INET)
        entry.broadcast = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
      interfaces.push_back(entry);
    }
    ::freeifaddrs(list);
  }
  return wake_targets_from(interfaces);
}

Result<std::uint32_t> send_wake_packet(std::string_view address_text, std::span<const WakeTarget> targets) {
  auto address = parse_adapter_address(address_text);
  if (!address) return fail(address.error());
  const MagicPacket packet = magic_packet(*address);

  common::Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail(os_error_text(errno));
  const int on = 1;
  // Without this option the system refuses a send to a broadcast address.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fail(os_error_text(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return fail(os_error_text(errno));

  std::uint32_t sent = 0;
  for (const auto& target : targets) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(target.address);
    to.sin_port = htons(target.port);
    const ssize_t n = ::sendto(socket.get(), packet.data(), packet.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // A failed send does not stop the others; an empty target list ends in the failure below.
    if (n == static_cast<ssize_t>(packet.size())) ++sent;
  }
  if (sent == 0) return fail("the wake-up packet could not be sent on any network");
  return sent;
}

}  // namespace tw::engine
