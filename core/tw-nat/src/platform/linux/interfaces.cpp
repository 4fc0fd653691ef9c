/*
 * Reads the system's interface list through getifaddrs and converts its IPv4 and IPv6 entries to
 * Asio addresses, skipping other families.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "tw/nat/candidates.hpp"

namespace tw::nat {

std::vector<boost::asio::ip::address> interface_addresses() {
  namespace ip = boost::asio::ip;
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface entry may come without an address, so the pointer is tested before the family
    // is read.
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      ip::address_v4::bytes_type b;
      // Both sides hold network byte order, so the bytes are copied without swapping; the copy
      // also outlives freeifaddrs.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(ip::address_v4(b));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(ip::address_v6(b));  // scope 0: candidates never carry one
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool loopback_candidates_from_env() { return std::getenv("TW_LOOPBACK_CANDIDATES") != nullptr; }

}  // namespace tw::nat
