/*
 * Checks the way from a typed adapter address to the wake-up datagrams on the wire: parsing the
 * text, building the 102-byte packet, choosing the broadcast targets and sending. Parsing and
 * target choice are driven by tables that pair an input with its exact result or error text. The
 * send tests use real UDP sockets on loopback, so the bytes compared are those that a receiver
 * gets.
 */
#include "wake/wake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <variant>

namespace tw::engine {
namespace {

// Packs four octets with the first one highest, so ip(192, 168, 1, 255) is 0xC0A801FF whatever the
// machine's byte order. Each octet is widened to 32 bits first, since shifting a promoted int by
// 24 could reach its sign bit.
constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

TEST(AdapterAddress, Parsing) {
  const char* kNotAddress = "that is not an adapter address";
  const char* kNotSingle = "that adapter address cannot belong to a single computer";
  const AdapterAddress a{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  // Separators may be mixed or left out, and blanks around the address, even a UTF-8 no-break
  // space, are dropped, but blanks between the digits are refused. That literal is split in two
  // because a hex escape would otherwise swallow the digits after it. Of the well-formed
  // addresses, all zeros is refused, and so are those whose first octet has its lowest bit set,
  // such as 01 and ff; 02 has that bit clear and passes.
  const struct {
    const char* text;
    std::variant<AdapterAddress, std::string> want;
  } cases[] = {
      {" 0a:1B-2c.3D4e5F ", a},
      {"0A-1B-2C-3D-4E-5F", a},
      {"0a:1b:2c:3d:4e:5f", a},
      {"0A1B.2C3D.4E5F", a},
      {"0a1b2c3d4e5f", a},
      {"\xC2\xA0"
       "0a1b2c3d4e5f\t\n",
       a},
      {"0a:1b:2c:3d:4e", kNotAddress},
      {"0a:1b:2c:3d:4e:5f:60", kNotAddress},
      {"0a:1b:2c:3d:4e:5g", kNotAddress},
      {"0a 1b 2c 3d 4e 5f", kNotAddress},
      {"0a:1b:2c:3d:4e:\xC3\xA9", kNotAddress},
      {"", kNotAddress},
      {"01:00:5e:00:00:01", kNotSingle},
      {"00:00:00:00:00:00", kNotSingle},
      {"ff:ff:ff:ff:ff:ff", kNotSingle},
      {"02:00:00:00:00:00", AdapterAddress{0x02, 0, 0, 0, 0, 0}},  // locally administered is fine
  };
  for (const auto& c : cases) {
    auto r = parse_adapter_address(c.text);
    // The alternative held by want picks the branch: an address means parsing must succeed, a
    // string is the exact error text.
    if (const auto* want = std::get_if<AdapterAddress>(&c.want)) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), std::get<std::string>(c.want)) << c.text;
    }
  }
}

TEST(MagicPacket, SixOnesThenTheAddressSixteenTimes) {
  const AdapterAddress a{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  const MagicPacket p = magic_packet(a);
  ASSERT_EQ(p.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF) << i;
  // The address repeats from offset 6: i = 6 gives a[0], i = 12 gives a[0] again, and the last
  // byte, i = 101, gives a[95 % 6] = a[5]. Six bytes plus 16 times 6 makes the 102 above.
  for (std::size_t i = 6; i < 102; ++i) EXPECT_EQ(p[i], a[(i - 6) % 6]) << i;
}

TEST(WakeTargets, BroadcastAddressesOfTheInterfaces) {
  const std::uint32_t all = ip(255, 255, 255, 255);
  const struct {
    const char* what;
    std::vector<InterfaceAddress> interfaces;
    std::vector<WakeTarget> want;
  } cases[] = {
      {"one Ethernet interface",
       {{ip(192, 168, 1, 20), ip(192, 168, 1, 255)}},
       {{all, 9}, {all, 7}, {ip(192, 168, 1, 255), 9}, {ip(192, 168, 1, 255), 7}}},
      {"a shared broadcast address once",
       {{ip(10, 0, 0, 2), ip(10, 0, 0, 255)}, {ip(10, 0, 0, 3), ip(10, 0, 0, 255)}, {ip(10, 1, 0, 3), all}},
       {{all, 9}, {all, 7}, {ip(10, 0, 0, 255), 9}, {ip(10, 0, 0, 255), 7}}},
      {"loopback, link-local and point-to-point add nothing",
       {{ip(127, 0, 0, 1), ip(127, 255, 255, 255)},
        {ip(169, 254, 3, 4), ip(169, 254, 255, 255)},
        {ip(10, 8, 0, 1), std::nullopt},
        {ip(172, 16, 5, 1), ip(172, 16, 255, 255)}},
       {{all, 9}, {all, 7}, {ip(172, 16, 255, 255), 9}, {ip(172, 16, 255, 255), 7}}},
      {"no interfaces", {}, {{all, 9}, {all, 7}}},
  };
  for (const auto& c : cases) EXPECT_EQ(wake_targets_from(c.interfaces), c.want) << c.what;
  EXPECT_EQ(to_string(WakeTarget{ip(192, 168, 1, 255), 9}), "192.168.1.255:9");

  // This call takes no list and its result depends on the machine running the test, so only the
  // two leading global entries are checked.
  const auto here = wake_targets();
  ASSERT_GE(here.size(), 2u);
  EXPECT_EQ(here[0], (WakeTarget{all, 9}));
  EXPECT_EQ(here[1], (WakeTarget{all, 7}));
}

// A UDP socket on 127.0.0.1 with a port of its own.
class Listener {
public:
  // The address is zeroed, so bind gets port 0 and the system picks a free port. Two listeners can
  // then exist side by side without clashing.
  Listener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The port chosen by bind is known only after getsockname has filled the address in, and it
    // arrives in network byte order.
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  /// The next datagram, or nothing within 5 s.
  std::vector<std::uint8_t> receive() {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a poll error gives an empty vector, so a lost packet shows up as a failed
    // comparison and not as a test that hangs.
    if (::poll(&p, 1, 5000) != 1) return {};
    // Far larger than the 102 bytes expected, so surplus bytes would be seen and not cut off.
    std::vector<std::uint8_t> buf(2048);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // A failed recv returns -1, which must not be cast to an unsigned size; it becomes an empty
    // result instead.
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(SendWakePacket, EachTargetGetsThePacketOnce) {
  Listener a, b;
  const WakeTarget targets[] = {{ip(127, 0, 0, 1), a.port()}, {ip(127, 0, 0, 1), b.port()}, {ip(127, 0, 0, 1), 0}};
  auto sent = send_wake_packet("0A-1B-2C-3D-4E-5F", targets);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, 2u) << "the send to port 0 fails and is not counted";
  const MagicPacket want = magic_packet({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F});
  const std::vector<std::uint8_t> want_bytes(want.begin(), want.end());
  // The datagrams were queued in the sockets' buffers during the send, so one thread can send
  // first and read afterwards.
  EXPECT_EQ(a.receive(), want_bytes);
  EXPECT_EQ(b.receive(), want_bytes);
}

TEST(SendWakePacket, Failures) {
  // When no target at all can be reached the result is an error, not a count of 0; an empty target
  // list below gives the same text.
  const WakeTarget nowhere[] = {{ip(127, 0, 0, 1), 0}};
  auto none = send_wake_packet("0a:1b:2c:3d:4e:5f", nowhere);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the wake-up packet could not be sent on any network");
  auto empty = send_wake_packet("0a:1b:2c:3d:4e:5f", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "the wake-up packet could not be sent on any network");

  Listener a;
  // The target itself works, which leaves the multicast address as the only cause of the failure.
  const WakeTarget targets[] = {{ip(127, 0, 0, 1), a.port()}};
  auto bad = send_wake_packet("01:00:5e:00:00:01", targets);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "that adapter address cannot belong to a single computer");
}

}  // namespace
}  // namespace tw::engine
