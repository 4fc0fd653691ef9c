/*
 * Turns raw interface addresses into a sorted, duplicate-free endpoint list on one port, and
 * separately tells private ranges from public ones. An address first passes the filter, then loses
 * any IPv6 scope and gets the port; the list is sorted before repeats are erased. Both
 * classifications rest on the same two prefix tests, one on the 32-bit IPv4 value and one on the
 * first two IPv6 bytes. No state is kept between calls.
 */
#include "tw/nat/candidates.hpp"

#include <algorithm>

namespace tw::nat {

namespace ip = boost::asio::ip;

namespace {

bool v4_in(const ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

bool v6_in(const ip::address_v6& a, std::uint8_t first, std::uint8_t first_mask, std::uint8_t second = 0,
           std::uint8_t second_mask = 0) {
  const auto b = a.to_bytes();
  // The default zero mask makes the second test pass for prefixes that fit in one byte. For
  // fe80::/10 the mask 0xC0 turns 0xBF into 0x80, a match, but leaves 0xC0 unmatched.
  return (b[0] & first_mask) == first && (b[1] & second_mask) == second;
}

bool dropped(const ip::address& a, bool loopback) {
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    if (v4.to_uint() == 0) return true;
    if (v4_in(v4, 0xE0000000, 4)) return true;   // multicast
    if (v4_in(v4, 0xA9FE0000, 16)) return true;  // link-local
    if (v4_in(v4, 0x7F000000, 8)) return !loopback;
    return false;
  }
  const auto v6 = a.to_v6();
  if (v6.is_unspecified()) return true;
  if (v6.is_loopback()) return !loopback;
  if (v6_in(v6, 0xFF, 0xFF)) return true;              // multicast
  if (v6_in(v6, 0xFE, 0xFF, 0x80, 0xC0)) return true;  // link-local
  return false;
}

}  // namespace

bool endpoint_less(const Endpoint& a, const Endpoint& b) {
  const auto& x = a.address();
  const auto& y = b.address();
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x.is_v4()) {
    if (x.to_v4() != y.to_v4()) return x.to_v4().to_uint() < y.to_v4().to_uint();
  } else {
    const auto xb = x.to_v6().to_bytes();
    const auto yb = y.to_v6().to_bytes();
    if (xb != yb) return xb < yb;
    if (a.port() != b.port()) return a.port() < b.port();
    // Scope is part of address equality, so it must break ties here too; otherwise unequal
    // endpoints would count as equivalent when sorting.
    return x.to_v6().scope_id() < y.to_v6().scope_id();
  }
  return a.port() < b.port();
}

std::vector<Endpoint> candidates_from_addresses(std::span<const ip::address> addresses, std::uint16_t port,
                                                bool loopback) {
  std::vector<Endpoint> out;
  for (const auto& a : addresses) {
    if (dropped(a, loopback)) continue;
    if (a.is_v6()) {
      out.emplace_back(ip::address_v6(a.to_v6().to_bytes()), port);  // no scope
    } else {
      out.emplace_back(a, port);
    }
  }
  std::stable_sort(out.begin(), out.end(), endpoint_less);
  // std::unique removes only neighbouring repeats, which is why the sort must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Endpoint> local_candidates(std::uint16_t port, bool loopback) {
  const auto addresses = interface_addresses();
  return candidates_from_addresses(addresses, port, loopback);
}

bool is_public_address(const ip::address& a) {
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    return !(v4_in(v4, 0x0A000000, 8) || v4_in(v4, 0xAC100000, 12) || v4_in(v4, 0xC0A80000, 16) ||
             v4_in(v4, 0xA9FE0000, 16) || v4_in(v4, 0x64400000, 10));
  }
  const auto v6 = a.to_v6();
  return !(v6_in(v6, 0xFC, 0xFE) || v6_in(v6, 0xFE, 0xFF, 0x80, 0xC0));
}

}  // namespace tw::nat
