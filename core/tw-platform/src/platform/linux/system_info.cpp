/*
 * Reads the network adapters from sysfs and procfs text files and picks the one whose hardware
 * address can wake this PC. The reader joins each interface's own files with the set of interfaces
 * routed through a gateway and sorts by index; the chooser then takes the first adapter that
 * qualifies, so that order decides between several. Nothing is cached, so each call sees the
 * current state. User folders are resolved here too.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tw/common/user_dirs.hpp"
#include "tw/platform/platform.hpp"

namespace tw::platform {
namespace {

// A missing or unreadable file gives an empty string, which the callers below treat as "not up",
// "other kind" or "no address" instead of an error.
std::string first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Interfaces with a route through a gateway, IPv4 and IPv6.
std::vector<std::string> interfaces_with_gateway(const std::filesystem::path& root) {
  // An interface with several such routes is listed more than once, which is harmless as only
  // membership is tested.
  std::vector<std::string> out;
  std::ifstream v4(root / "proc/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway;
    // The gateway is hexadecimal: "eth0 00000000 0101A8C0" adds eth0, while a gateway of all zeros
    // means a directly connected network and is passed over.
    if (fields >> iface >> destination >> gateway && gateway != "00000000") out.push_back(iface);
  }
  std::ifstream v6(root / "proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string f[10];
    for (auto& x : f) fields >> x;
    // Field 4 is the next hop and field 9 the interface. Fields missing from a short line stay
    // empty and fail this test.
    if (!f[9].empty() && f[4].find_first_not_of('0') != std::string::npos) out.push_back(f[9]);
  }
  return out;
}

// "52:54:00:ab:cd:ef" as bytes; empty when the text is not hex pairs joined by ":".
std::vector<std::uint8_t> parse_hardware_address(const std::string& text) {
  // N pairs with separators take 3N-1 characters, so 17 characters give six bytes. The check also
  // guarantees that every pair below has its second digit.
  if (text.empty() || (text.size() + 1) % 3 != 0) return {};
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const auto hi = static_cast<unsigned char>(text[i]);
    const auto lo = static_cast<unsigned char>(text[i + 1]);
    if (!std::isxdigit(hi) || !std::isxdigit(lo) || (i + 2 < text.size() && text[i + 2] != ':')) return {};
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

std::optional<std::string> own_wake_address(std::span<const LanAdapter> adapters) {
  for (const auto& a : adapters) {
    // The size check drops adapters whose address was empty or malformed, as well as longer
    // hardware addresses.
    if (a.kind == LanAdapter::Kind::other || !a.up || !a.has_gateway || a.physical_address.size() != 6) continue;
    std::string text;
    for (std::uint8_t b : a.physical_address) {
      static constexpr char kHex[] = "0123456789abcdef";
      if (!text.empty()) text += ':';
      text += kHex[b >> 4];
      text += kHex[b & 0x0F];
    }
    return text;
  }
  return std::nullopt;
}

std::vector<LanAdapter> read_lan_adapters(const std::filesystem::path& root) {
  const auto net = root / "sys/class/net";
  std::error_code ec;
  std::vector<std::pair<long, std::string>> interfaces;
  for (const auto& entry : std::filesystem::directory_iterator(net, ec)) {
    const std::string index = first_line(entry.path() / "ifindex");
    // Indexes are compared as numbers, so 10 sorts after 9; equal ones fall back to the name.
    interfaces.emplace_back(std::strtol(index.c_str(), nullptr, 10), entry.path().filename().string());
  }
  std::sort(interfaces.begin(), interfaces.end());
  const auto routed = interfaces_with_gateway(root);
  std::vector<LanAdapter> out;
  for (const auto& [index, name] : interfaces) {
    const auto dir = net / name;
    LanAdapter a;
    a.name = name;
    // 802.11 devices use Ethernet framing too; their "wireless" folder tells them apart.
    if (first_line(dir / "type") == "1")
      a.kind = std::filesystem::exists(dir / "wireless", ec) ? LanAdapter::Kind::wireless : LanAdapter::Kind::ethernet;
    // Any other state, "unknown" included, counts as down.
    a.up = first_line(dir / "operstate") == "up";
    a.has_gateway = std::find(routed.begin(), routed.end(), name) != routed.end();
    a.physical_address = parse_hardware_address(first_line(dir / "address"));
    out.push_back(std::move(a));
  }
  return out;
}

std::filesystem::path user_dir(const std::filesystem::path& home, const std::string& kind,
                               const std::string& fallback) {
  return common::user_dir_from(common::read_user_dirs(home), home, kind).value_or(home / fallback);
}

}  // namespace tw::platform
