/*
 * Tests the STUN client at three levels: request and response bytes, the gathering coroutine
 * against scripted servers on loopback, and the parsing of server texts. Small helpers assemble
 * datagrams with a freely chosen type, length and transaction id, so that a single field can be
 * made wrong. The gathering tests run client and servers on one io_context in one thread, so the
 * recorded arrivals need no locking. They use real time and mostly check lower bounds, which a
 * busy machine cannot break.
 */
#include "tw/nat/stun.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tw/common/encoding.hpp"

namespace tw::nat {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes hex(std::string_view t) { return *common::hex_decode(t); }

// Bytes 8 to 19 of both sample messages below; the parser refuses them under any other id.
const TransactionId kRfcTxid{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769, sections 2.2 and 2.3: sample responses with SOFTWARE, XOR-MAPPED-ADDRESS,
// MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes kRfcV4 =
    hex("0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
        "00200008"
        "0001a147e112a643"
        "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");
// The first attribute in both samples has 11 value bytes and one padding byte, 0x20, so reaching
// the address depends on rounding the length up. Here the first address word 0x0113a9fa XOR the
// cookie 0x2112a442 gives 0x20010db8, and the remaining twelve bytes are unmasked with the
// transaction id.
const Bytes kRfcV6 =
    hex("010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
        "00200014"
        "0002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
        "00080014a382954e4be67bf11784c97c82292c275d9e9edd80280004c8fb0b4c");

// The length is written as given and not derived from a body, which lets cases declare more or
// less than they carry.
Bytes header(std::uint16_t type, std::size_t length, const TransactionId& txid) {
  Bytes b(20);
  b[0] = static_cast<std::uint8_t>(type >> 8);
  b[1] = static_cast<std::uint8_t>(type);
  b[2] = static_cast<std::uint8_t>(length >> 8);
  b[3] = static_cast<std::uint8_t>(length);
  b[4] = 0x21;
  b[5] = 0x12;
  b[6] = 0xA4;
  b[7] = 0x42;
  std::copy(txid.begin(), txid.end(), b.begin() + 8);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Streaming an endpoint puts IPv6 addresses in brackets, which is the form the expected texts use.
std::string text(const std::optional<Endpoint>& e) {
  if (!e) return "none";
  std::ostringstream s;
  s << *e;
  return s.str();
}

// The first eight bytes are fixed: type 0x0001, length 0 and the cookie. Two requests in a row
// must differ in their ids, since the id is what ties an answer to its request.
TEST(StunRequest, IsABareBindingRequestWithAFreshTransactionId) {
  const auto a = *stun_binding_request();
  const auto b = *stun_binding_request();
  EXPECT_EQ(Bytes(a.bytes.begin(), a.bytes.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(std::equal(a.transaction_id.begin(), a.transaction_id.end(), a.bytes.begin() + 8));
  EXPECT_NE(a.transaction_id, b.transaction_id);
}

TEST(StunResponse, ParsesPublishedVectorsAndRefusesMalformedOnes) {
  const Bytes mapped_v4 =
      hex("00010008"
          "0001"
          "0d05"
          "c6336407");  // 198.51.100.7:3333
  const Bytes mapped_short =
      hex("00010006"
          "0001"
          "0d05"
          "c633"
          "0000");  // value of 6 bytes
  const Bytes xor_v4 =
      hex("00200008"
          "0001"
          "a147"
          "e112a643");  // 192.0.2.1:32853
  const Bytes unknown =
      hex("80220003"
          "616263"
          "00");
  // Only the lowest bit of the last byte differs, so the comparison must cover the whole id to
  // refuse it.
  TransactionId other = kRfcTxid;
  other[11] ^= 1;
  struct Case {
    const char* what;
    Bytes datagram;
    std::string want;
  };
  // A plain or XOR IPv4 attribute takes 4 + 8 = 12 bytes, and the unknown one 4 + 3 + 1 = 8, hence
  // the lengths 12, 24 and 20. The 6-byte mapped value is padded to 8, so the valid XOR attribute
  // behind it is correctly placed and the refusal comes from the malformed value alone. Declaring
  // 16 for 12 bytes tests the datagram bound, and declaring 8 for a 12-byte attribute tests the
  // attribute bound.
  const Case cases[] = {
      {"RFC 5769 IPv4", kRfcV4, "192.0.2.1:32853"},
      {"RFC 5769 IPv6", kRfcV6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"MAPPED-ADDRESS alone", cat({header(0x0101, 12, kRfcTxid), mapped_v4}), "198.51.100.7:3333"},
      {"XOR after MAPPED wins", cat({header(0x0101, 24, kRfcTxid), mapped_v4, xor_v4}), "192.0.2.1:32853"},
      {"unknown attribute skipped with padding", cat({header(0x0101, 20, kRfcTxid), unknown, mapped_v4}),
       "198.51.100.7:3333"},
      {"malformed MAPPED before a valid XOR", cat({header(0x0101, 24, kRfcTxid), mapped_short, xor_v4}), "none"},
      {"other transaction id", cat({header(0x0101, 12, other), mapped_v4}), "none"},
      {"not a success response", cat({header(0x0111, 12, kRfcTxid), mapped_v4}), "none"},
      {"length past the datagram", cat({header(0x0101, 16, kRfcTxid), mapped_v4}), "none"},
      {"length under 4", header(0x0101, 0, kRfcTxid), "none"},
      {"attribute past the length", cat({header(0x0101, 8, kRfcTxid), mapped_v4}), "none"},
      {"no address attribute", cat({header(0x0101, 8, kRfcTxid), unknown}), "none"},
      {"short datagram", Bytes(kRfcV4.begin(), kRfcV4.begin() + 19), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(parse_stun_response(c.datagram, kRfcTxid)), c.want) << c.what;
  }
  Bytes bad_cookie = kRfcV4;
  // Byte 5 is the second byte of the cookie, so type, length and id all remain valid.
  bad_cookie[5] ^= 1;
  EXPECT_FALSE(parse_stun_response(bad_cookie, kRfcTxid));
}

TEST(StunResponse, XorMappedValueNeedsItsFamilyAndLength) {
  // Seven bytes are one short of the smallest value, and the next line has the right size but an
  // unknown family, 3.
  EXPECT_FALSE(decode_xor_mapped_address(hex("0001a147e112a6"), kRfcTxid));
  EXPECT_FALSE(decode_xor_mapped_address(hex("0003a147e112a643"), kRfcTxid));
  EXPECT_FALSE(decode_xor_mapped_address(hex("0002a147e112a643"), kRfcTxid));  // IPv6 needs 20 bytes
  EXPECT_EQ(text(decode_xor_mapped_address(hex("0001a147e112a643"), kRfcTxid)), "192.0.2.1:32853");
}

// A scripted STUN server on loopback: records each request and may answer it.
struct Responder {
  using Answer = std::function<void(ip::udp::socket&, const Endpoint& client, const TransactionId&, int index)>;
  // Binding to port 0 gives each responder its own free port, so tests do not collide. Without an
  // answer function it records requests and stays silent.
  explicit Responder(asio::io_context& io, Answer answer = {})
      : socket(io, Endpoint(ip::make_address("127.0.0.1"), 0)), answer_(std::move(answer)) {}

  // Runs until the socket is closed, when the pending receive completes with an error. The
  // coroutine uses this object throughout, so it must finish before the responder is destroyed.
  asio::awaitable<void> serve() {
    std::array<std::uint8_t, 1500> buf{};
    for (;;) {
      Endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      TransactionId txid{};
      std::copy_n(buf.begin() + 8, 12, txid.begin());
      arrivals.push_back(Clock::now());
      txids.push_back(txid);
      // The arrival is already recorded, so the index counts from 0 and lets a script answer each
      // retransmission differently.
      if (answer_) answer_(socket, from, txid, static_cast<int>(arrivals.size()) - 1);
    }
  }
  Endpoint endpoint() const { return socket.local_endpoint(); }

  // Public so that run_gather can close it, which is what ends serve.
  ip::udp::socket socket;
  std::vector<Clock::time_point> arrivals;
  std::vector<TransactionId> txids;

private:
  Answer answer_;
};

// Applies the same masks as the decoder, which undoes them because XOR is its own inverse. IPv4
// only: to_v4 throws for an IPv6 address. The length 12 is a 4-byte attribute header plus an
// 8-byte value.
Bytes success_for(const TransactionId& txid, const Endpoint& mapped) {
  const auto v4 = mapped.address().to_v4().to_uint() ^ kStunMagicCookie;
  const std::uint16_t port = mapped.port() ^ 0x2112;
  return cat({header(0x0101, 12, txid), Bytes{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
                                              static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(v4 >> 24),
                                              static_cast<std::uint8_t>(v4 >> 16), static_cast<std::uint8_t>(v4 >> 8),
                                              static_cast<std::uint8_t>(v4)}});
}

struct GatherRun {
  std::vector<Endpoint> candidates;
  Clock::time_point start{};
  Clock::duration took{};
};

// Starts the responders, runs the client to its end and then shuts the responders down, so none of
// their coroutines outlives the call. The start list seeds the candidates, for checking
// duplicates.
GatherRun run_gather(asio::io_context& io, std::vector<Responder*> responders, std::vector<Endpoint> servers,
                     std::vector<Endpoint> start = {}) {
  for (auto* r : responders) asio::co_spawn(io, r->serve(), asio::detached);
  ip::udp::socket client(io, Endpoint(ip::make_address("127.0.0.1"), 0));
  GatherRun run;
  run.candidates = std::move(start);
  const auto t0 = Clock::now();
  run.start = t0;
  // Handlers are run one at a time until the future is ready; io.run would not return here,
  // because the responders always have a receive pending.
  auto done = asio::co_spawn(io, gather_stun_candidate(client, servers, run.candidates), asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  run.took = Clock::now() - t0;
  for (auto* r : responders) r->socket.close();
  // Closing only queues the aborted receives. Running them here lets each serve return while its
  // responder still exists.
  io.poll();
  return run;
}

using std::chrono::milliseconds;

// Covers the default timing: waits of 100, 200, 400 and 800 ms separate five sends, and the last
// wait ends at the 2000 ms limit.
TEST(StunGather, SilentServerGetsTheRetransmissionScheduleThenNothing) {
  asio::io_context io;
  Responder silent(io);
  const auto run = run_gather(io, {&silent}, {silent.endpoint()});
  EXPECT_TRUE(run.candidates.empty());
  ASSERT_EQ(silent.arrivals.size(), 5u);  // at about 0, 100, 300, 700 and 1500 ms
  // All five requests carry one id, showing that they are retransmissions and not new
  // transactions.
  for (const auto& t : silent.txids) EXPECT_EQ(t, silent.txids[0]);
  // Timers never fire early, so each retransmission arrives no sooner than its time from the start;
  // gaps between arrivals could shrink when one arrival is handled late on a busy machine.
  const milliseconds due[] = {milliseconds(0), milliseconds(100), milliseconds(300), milliseconds(700),
                              milliseconds(1500)};
  for (std::size_t i = 0; i < silent.arrivals.size(); ++i) {
    EXPECT_GE(silent.arrivals[i] - run.start, due[i]) << "request " << i;
  }
  EXPECT_GE(run.took, milliseconds(1995));
}

TEST(StunGather, StrayAnswersAreIgnoredAndTheScheduleKept) {
  asio::io_context io;
  ip::udp::socket other_port(io, Endpoint(ip::make_address("127.0.0.1"), 0));
  const Endpoint mapped(ip::make_address("203.0.113.9"), 40000);
  // The first request gets an answer from the right endpoint with a wrong id, the second a correct
  // id from another port, and only the third a valid answer. The strays thus test the id check and
  // the sender check separately, and accepting either would end the run before three arrivals.
  Responder server(io, [&](ip::udp::socket& s, const Endpoint& client, const TransactionId& txid, int index) {
    TransactionId wrong = txid;
    wrong[0] ^= 0xFF;
    if (index == 0) s.send_to(asio::buffer(success_for(wrong, mapped)), client);
    if (index == 1) other_port.send_to(asio::buffer(success_for(txid, mapped)), client);
    if (index == 2) s.send_to(asio::buffer(success_for(txid, mapped)), client);
  });
  const auto run = run_gather(io, {&server}, {server.endpoint()});
  ASSERT_EQ(run.candidates.size(), 1u);
  EXPECT_EQ(run.candidates[0], mapped);
  ASSERT_EQ(server.arrivals.size(), 3u);
  EXPECT_EQ(server.txids[1], server.txids[0]);
  EXPECT_EQ(server.txids[2], server.txids[0]);
  // The third request keeps its time from the start (300 ms): stray answers did not reset the schedule.
  EXPECT_GE(server.arrivals[2] - run.start, milliseconds(300));
}

TEST(StunGather, MovesToTheNextServerAfterTwoSecondsOfSilence) {
  asio::io_context io;
  Responder silent(io);
  const Endpoint mapped(ip::make_address("203.0.113.10"), 41000);
  // Declared outside the answer function because the timer must live until its handler has run.
  asio::steady_timer delay(io);
  Responder late(io, [&](ip::udp::socket& s, const Endpoint& client, const TransactionId& txid, int) {
    delay.expires_after(milliseconds(50));
    // The client and id are copied, as the references end with the answer call, 50 ms before they
    // are needed. The socket belongs to the responder and can be captured by reference.
    delay.async_wait([&s, client, txid, mapped](boost::system::error_code) {
      boost::system::error_code ec;
      s.send_to(asio::buffer(success_for(txid, mapped)), client, 0, ec);
    });
  });
  const auto run = run_gather(io, {&silent, &late}, {silent.endpoint(), late.endpoint()});
  ASSERT_EQ(run.candidates.size(), 1u);
  EXPECT_EQ(run.candidates[0], mapped);
  // About 2000 ms for the silent server plus the 50 ms delay, with a little slack. The delay is
  // under the first 100 ms interval, so the second server is expected to see a single request.
  EXPECT_GE(run.took, milliseconds(2040));
  EXPECT_EQ(late.arrivals.size(), 1u);
}

TEST(StunGather, KnownAddressIsNotAddedTwiceAndAnEmptyListSendsNothing) {
  asio::io_context io;
  const Endpoint mapped(ip::make_address("198.51.100.20"), 5000);
  Responder server(io, [&](ip::udp::socket& s, const Endpoint& client, const TransactionId& txid, int) {
    s.send_to(asio::buffer(success_for(txid, mapped)), client);
  });
  // The list already holds the address the server will report, so the result must still have
  // exactly one entry.
  const auto run = run_gather(io, {&server}, {server.endpoint()}, {mapped});
  EXPECT_EQ(run.candidates, std::vector<Endpoint>{mapped});

  asio::io_context io2;
  Responder unused(io2);
  // With no servers the coroutine returns before it creates a request, so the waiting responder
  // must record nothing.
  const auto none = run_gather(io2, {&unused}, {});
  EXPECT_TRUE(none.candidates.empty());
  EXPECT_TRUE(unused.arrivals.empty());
}

TEST(StunServers, ResolveKeepsOrderAndDropsWhatHasNoIpv4) {
  // Four of the seven are dropped, each for its own reason: no IPv4 address, no colon, a port that
  // is not a number and a port above 65535. "localhost" relies on the machine's resolver giving
  // 127.0.0.1.
  const std::vector<std::string> texts{"127.0.0.2:3478", "localhost:19302", "[::1]:3478", "no-port",
                                       "127.0.0.1:x",    "127.0.0.1:70000", "127.0.0.3:1"};
  const auto servers = resolve_stun_servers(texts);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0], Endpoint(ip::make_address("127.0.0.2"), 3478));
  EXPECT_EQ(servers[1], Endpoint(ip::make_address("127.0.0.1"), 19302));
  EXPECT_EQ(servers[2], Endpoint(ip::make_address("127.0.0.3"), 1));
}

}  // namespace
}  // namespace tw::nat
