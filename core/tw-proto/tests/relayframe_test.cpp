/*
 * Checks the relay frame builders against hand-written bytes, and the parser against short, long
 * and foreign input. The kind bytes appear as plain numbers and not as the library's constants, so
 * a changed constant fails here. Frames that are only ever sent to a relay must come back from the
 * parser as invalid.
 */
#include "tw/proto/relayframe.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tw::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte equals its index, so an id copied from a wrong offset shows up at once.
const SessionId kSid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Builds the expected 18-byte header separately from the code under test.
Bytes header(std::uint8_t kind, std::uint8_t role) {
  Bytes b{kind};
  b.insert(b.end(), kSid.begin(), kSid.end());
  b.push_back(role);
  return b;
}

Bytes filled(std::size_t n, std::uint8_t first) {
  Bytes b(n, 0x33);
  if (n) b[0] = first;
  return b;
}

TEST(RelayFrame, BuildersWriteTheExactLayouts) {
  const Bytes token{0xDE, 0xAD, 0xBE, 0xEF};
  Bytes hello = header(0xF1, 1);
  hello.insert(hello.end(), token.begin(), token.end());
  // Also fixes the role bytes on the wire: viewer is 1 and host is 2.
  EXPECT_EQ(encode_relay_register(kSid, Role::viewer, token), hello);
  EXPECT_EQ(encode_relay_register(kSid, Role::host, {}), header(0xF1, 2));  // empty token: 18 bytes

  Bytes data = header(0xF2, 2);
  data.push_back(0x41);
  data.push_back(0x42);
  EXPECT_EQ(encode_relay_data(kSid, Role::host, Bytes{0x41, 0x42}), data);

  EXPECT_EQ(encode_relay_ping(kSid, Role::viewer), header(0xF3, 1));
  EXPECT_EQ(encode_relay_ping(kSid, Role::viewer).size(), 18u);

  EXPECT_EQ(encode_relay_probe({9, 8, 7, 6, 5, 4, 3, 2}), (Bytes{0xF6, 9, 8, 7, 6, 5, 4, 3, 2}));
}

TEST(RelayFrame, ParsesWhatARelaySendsAndNothingElse) {
  // The order must match the order of the alternatives in RelayFrame, because the loop below
  // compares these values with index(). Invalid comes first, as the empty result has index 0.
  enum class Want { invalid, data, pong, status, probe_reply };
  struct Case {
    const char* what;
    Bytes bytes;
    Want want;
  };
  // A zero flag byte must still give a pong; the flag is data and not part of the recognition.
  Bytes pong19 = filled(19, 0xF4);
  pong19[18] = 0;
  const Case cases[] = {
      {"empty", Bytes{}, Want::invalid},
      {"data of 18 bytes", filled(18, 0xF2), Want::data},
      {"data of 17 bytes", filled(17, 0xF2), Want::invalid},
      {"pong of 19 bytes", pong19, Want::pong},
      {"pong of 30 bytes", filled(30, 0xF4), Want::pong},
      {"pong of 18 bytes", filled(18, 0xF4), Want::invalid},
      {"status of 2 bytes", Bytes{0xF5, 7}, Want::status},
      {"status of 1 byte", Bytes{0xF5}, Want::invalid},
      {"probe reply of 9", filled(9, 0xF7), Want::probe_reply},
      {"probe reply of 8", filled(8, 0xF7), Want::invalid},
      {"probe reply of 10", filled(10, 0xF7), Want::invalid},
      {"hello (sent only)", filled(30, 0xF1), Want::invalid},
      {"ping (sent only)", filled(18, 0xF3), Want::invalid},
      {"probe (sent only)", filled(9, 0xF6), Want::invalid},
      {"QUIC packet", filled(40, 0xC3), Want::invalid},
  };
  for (const auto& c : cases) {
    const auto f = parse_relay_frame(c.bytes);
    EXPECT_EQ(f.index(), static_cast<std::size_t>(c.want)) << c.what;
  }
}

TEST(RelayFrame, ParsedFieldsComeFromTheirOffsets) {
  Bytes data = header(0xF2, 2);
  data.insert(data.end(), {0x40, 0x50, 0x60});
  const auto d = std::get<RelayData>(parse_relay_frame(data));
  EXPECT_EQ(d.session_id, kSid);
  EXPECT_EQ(d.role, 2);
  EXPECT_EQ(Bytes(d.payload.begin(), d.payload.end()), (Bytes{0x40, 0x50, 0x60}));
  EXPECT_TRUE(std::get<RelayData>(parse_relay_frame(header(0xF2, 1))).payload.empty());

  // A pong has the same first 18 bytes as the header, so the helper's role argument, 9, arrives as
  // byte and the session id as field.
  Bytes pong = header(0xF4, 9);
  pong.push_back(0);
  EXPECT_FALSE(std::get<RelayPong>(parse_relay_frame(pong)).flag);
  // Any value but zero sets the flag, not just 1.
  pong[18] = 0x80;
  const auto p = std::get<RelayPong>(parse_relay_frame(pong));
  EXPECT_TRUE(p.flag);
  EXPECT_EQ(p.byte, 9);
  EXPECT_EQ(p.field, kSid);

  // Bytes after the status code are ignored.
  EXPECT_EQ(std::get<RelayStatus>(parse_relay_frame(Bytes{0xF5, 7, 1, 2})).code, 7);
  EXPECT_EQ(std::get<RelayProbeReply>(parse_relay_frame(Bytes{0xF7, 1, 2, 3, 4, 5, 6, 7, 8})).id,
            (ProbeId{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace tw::proto
