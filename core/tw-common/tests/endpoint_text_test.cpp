/*
 * Checks that parse_endpoint turns a numeric address and a decimal port into an endpoint of the
 * requested type, and gives nullopt for other text.
 */
#include "tw/common/endpoint_text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tw::common {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

TEST(EndpointText, Parses) {
  // The last colon separates the port, so "::1:65535" is address ::1 without brackets. Port 0 is
  // accepted, 65536 is over the 16-bit range, and host names are not resolved.
  const std::pair<const char*, std::optional<udp::endpoint>> cases[] = {
      {"127.0.0.1:4433", udp::endpoint(make_address("127.0.0.1"), 4433)},
      {"0.0.0.0:0", udp::endpoint(make_address("0.0.0.0"), 0)},
      {"::1:65535", udp::endpoint(make_address("::1"), 65535)},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1: 80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"localhost:80", std::nullopt},
      {"[::1]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_endpoint<udp::endpoint>(text), want) << text;
  EXPECT_EQ(parse_endpoint<boost::asio::ip::tcp::endpoint>("10.0.0.2:443"),
            boost::asio::ip::tcp::endpoint(make_address("10.0.0.2"), 443));
}

}  // namespace
}  // namespace tw::common
