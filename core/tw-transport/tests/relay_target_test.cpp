#include "tw/transport/relay_target.hpp"

#include <gtest/gtest.h>

namespace tw::transport {
namespace {

namespace ip = boost::asio::ip;

TEST(RelayTargets, ResolveUdpAndOptionalTcpAndKeepTheOrder) {
  const RelayInfo relays[] = {
      {"r-a", "eu", "127.0.0.2", 3478, 443, "tok-a"},
      {"r-b", "us", "::1", 3478, 443, "tok-b"},            // no IPv4 address: left out
      {"r-c", "ap", "localhost", 5000, 0, "tok-c"},        // no TCP port: UDP only
  };
  const auto targets = build_relay_targets(relays, {});
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].udp, ip::udp::endpoint(ip::make_address("127.0.0.2"), 3478));
  ASSERT_TRUE(targets[0].tcp.has_value());
  EXPECT_EQ(targets[0].tcp->host, "127.0.0.2");
  EXPECT_EQ(targets[0].tcp->address, ip::tcp::endpoint(ip::make_address("127.0.0.2"), 443));
  EXPECT_NE(targets[0].tcp->tls, nullptr);
  EXPECT_EQ(targets[0].token, (std::vector<std::uint8_t>{'t', 'o', 'k', '-', 'a'}));
  EXPECT_EQ(targets[1].udp, ip::udp::endpoint(ip::make_address("127.0.0.1"), 5000));
  EXPECT_FALSE(targets[1].tcp.has_value());
}

TEST(RelayTargets, UnreadableExtraRootsAreRefused) {
  EXPECT_FALSE(RelayTlsConfig::make("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
  EXPECT_TRUE(RelayTlsConfig::make(""));
}

}  // namespace
}  // namespace tw::transport
