/*
 * Checks the candidate filter, order and de-duplication on fixed address lists, then on the
 * interfaces of the machine running the test, and checks the public-address ranges at their edges.
 * The fixed cases go in as text and are compared as text, which keeps tables and failure messages
 * readable.
 */
#include "tw/nat/candidates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::nat {
namespace {

namespace ip = boost::asio::ip;

// make_address throws on malformed text, so a typing error in a table fails the test instead of
// dropping an entry.
std::vector<ip::address> addrs(std::initializer_list<const char*> texts) {
  std::vector<ip::address> out;
  for (const char* t : texts) out.push_back(ip::make_address(t));
  return out;
}

std::vector<std::string> texts(const std::vector<Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) {
    out.push_back(e.address().to_string() + " " + std::to_string(e.port()));
  }
  return out;
}

TEST(LocalCandidates, FiltersSortsAndDeduplicates) {
  struct Case {
    const char* what;
    std::vector<ip::address> in;
    bool loopback;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"private kept, loopback and link-local dropped",
       addrs({"192.168.1.20", "10.0.0.5", "127.0.0.1", "fe80::1"}),
       false,
       {"10.0.0.5 4000", "192.168.1.20 4000"}},
      {"loopback switch on",
       addrs({"192.168.1.20", "10.0.0.5", "127.0.0.1", "fe80::1"}),
       true,
       {"10.0.0.5 4000", "127.0.0.1 4000", "192.168.1.20 4000"}},
      {"always dropped",
       addrs({"0.0.0.0", "224.0.0.1", "239.255.255.250", "169.254.3.4", "::", "ff02::1", "febf::1"}),
       true,
       {}},
      {"IPv6 loopback follows the switch", addrs({"::1"}), false, {}},
      {"kept ranges; IPv4 before IPv6; byte order",
       addrs({"2001:db8::2", "fd00::1", "100.64.0.1", "::ffff:10.0.0.1", "2001:db8::1", "9.9.9.9", "172.16.0.1"}),
       false,
       {"9.9.9.9 4000", "100.64.0.1 4000", "172.16.0.1 4000", "::ffff:10.0.0.1 4000", "2001:db8::1 4000",
        "2001:db8::2 4000", "fd00::1 4000"}},
      {"one address on two interfaces appears once",
       addrs({"10.0.0.5", "10.0.0.5", "10.0.0.4"}),
       false,
       {"10.0.0.4 4000", "10.0.0.5 4000"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(candidates_from_addresses(c.in, 4000, c.loopback)), c.want) << c.what;
  }
}

// Needs a machine whose loopback interface carries 127.0.0.1. Other addresses differ between
// machines, so only this one and the port are checked.
TEST(LocalCandidates, ThisMachineListsItsLoopbackOnlyOnRequest) {
  const auto without = local_candidates(5000, false);
  const auto with = local_candidates(5000, true);
  const auto v4_loopback = Endpoint(ip::make_address("127.0.0.1"), 5000);
  EXPECT_EQ(std::count(without.begin(), without.end(), v4_loopback), 0);
  EXPECT_EQ(std::count(with.begin(), with.end(), v4_loopback), 1);
  for (const auto& e : with) EXPECT_EQ(e.port(), 5000);
}

TEST(PublicAddress, PrivateSharedAndLinkLocalRangesAreNotPublic) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", false},    {"172.16.0.1", false},  {"172.31.255.255", false}, {"172.32.0.1", true},
      {"192.168.0.1", false}, {"169.254.9.9", false}, {"100.64.0.1", false},     {"100.127.255.255", false},
      {"100.128.0.1", true},  {"8.8.8.8", true},      {"127.0.0.1", true},       {"fc00::1", false},
      {"fdff::1", false},     {"fe80::1", false},     {"febf::1", false},        {"fec0::1", true},
      {"2001:db8::1", true},  {"::1", true},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(is_public_address(ip::make_address(text)), want) << text;
  }
}

}  // namespace
}  // namespace tw::nat
