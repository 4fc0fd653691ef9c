#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tw/platform/platform.hpp"

namespace tw::platform {
namespace {

std::string first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Interfaces with a route through a gateway, IPv4 and IPv6.
std::vector<std::string> interfaces_with_gateway(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::ifstream v4(root / "proc/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway;
    if (fields >> iface >> destination >> gateway && gateway != "00000000") out.push_back(iface);
  }
  std::ifstream v6(root / "proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string f[10];
    for (auto& x : f) fields >> x;
    if (!f[9].empty() && f[4].find_first_not_of('0') != std::string::npos) out.push_back(f[9]);
  }
  return out;
}

bool is_mac(const std::string& s) {
  if (s.size() != 17) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2 ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> own_wake_address(const std::filesystem::path& root) {
  const auto net = root / "sys/class/net";
  std::error_code ec;
  std::vector<std::pair<long, std::string>> interfaces;
  for (const auto& entry : std::filesystem::directory_iterator(net, ec)) {
    const std::string index = first_line(entry.path() / "ifindex");
    interfaces.emplace_back(std::strtol(index.c_str(), nullptr, 10), entry.path().filename().string());
  }
  std::sort(interfaces.begin(), interfaces.end());
  const auto routed = interfaces_with_gateway(root);
  for (const auto& [index, name] : interfaces) {
    const auto dir = net / name;
    if (first_line(dir / "type") != "1") continue;  // Ethernet framing, which 802.11 devices use too
    if (first_line(dir / "operstate") != "up") continue;
    if (std::find(routed.begin(), routed.end(), name) == routed.end()) continue;
    std::string mac = first_line(dir / "address");
    if (!is_mac(mac)) continue;
    std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
    return mac;
  }
  return std::nullopt;
}

std::filesystem::path user_dir(const std::filesystem::path& home, const std::string& kind, const std::string& fallback) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const auto file = (config != nullptr && *config != '\0' ? std::filesystem::path(config) : home / ".config") /
                    "user-dirs.dirs";
  std::ifstream in(file);
  const std::string key = "XDG_" + kind + "_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // The file's own rules: "$HOME/..." relative to the home folder, or an absolute path.
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      if (rest.empty()) return home;
      if (rest.front() != '/') continue;
      return home / rest.substr(1);
    }
    if (!value.empty() && value.front() == '/') return value;
  }
  return home / fallback;
}

}  // namespace tw::platform
