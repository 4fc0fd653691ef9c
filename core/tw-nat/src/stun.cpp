/*
 * Builds STUN Binding requests, decodes the answers and drives the exchange over a socket the
 * caller owns. For each server in turn, the gathering coroutine creates one request, resends it on
 * a doubling timer and hands datagrams from that server to the parser, which needs the request's
 * transaction id to accept them. The first usable address ends the whole run; a server that stays
 * silent or causes a socket error only moves it to the next. The resolver functions at the end
 * prepare the server list beforehand and block, unlike the coroutine.
 */
#include "tw/nat/stun.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/crypto/random.hpp"

namespace tw::nat {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Byte 0 is ignored, byte 1 is the family (1 for IPv4, 2 for IPv6), bytes 2 and 3 the port, and
// the address starts at byte 4. Longer values are accepted and their tail ignored.
std::optional<Endpoint> decode_mapped_address(std::span<const std::uint8_t> v) {
  if (v.size() >= 8 && v[1] == 1) {
    return Endpoint(ip::address_v4(be32(v.data() + 4)), be16(v.data() + 2));
  }
  if (v.size() >= 20 && v[1] == 2) {
    ip::address_v6::bytes_type b;
    std::copy_n(v.begin() + 4, 16, b.begin());
    return Endpoint(ip::address_v6(b), be16(v.data() + 2));
  }
  return std::nullopt;
}

}  // namespace

Result<StunRequest> stun_binding_request() {
  StunRequest r;
  if (auto random = crypto::os_random(r.transaction_id); !random) return fail(random.error());
  // Bytes 2 and 3 stay zero from initialisation: they hold the length of the attributes, and there
  // are none.
  r.bytes[0] = kBindingRequest >> 8;
  r.bytes[1] = kBindingRequest & 0xFF;
  r.bytes[4] = kStunMagicCookie >> 24;
  r.bytes[5] = (kStunMagicCookie >> 16) & 0xFF;
  r.bytes[6] = (kStunMagicCookie >> 8) & 0xFF;
  r.bytes[7] = kStunMagicCookie & 0xFF;
  std::copy(r.transaction_id.begin(), r.transaction_id.end(), r.bytes.begin() + 8);
  return r;
}

std::optional<Endpoint> decode_xor_mapped_address(std::span<const std::uint8_t> v, const TransactionId& txid) {
  if (v.size() < 8) return std::nullopt;
  // 0x2112 is the upper half of the magic cookie. A port field of 0xA147 gives 0x8055, which is
  // 32853, and an address field of 0xE112A643 gives 0xC0000201, which is 192.0.2.1.
  const std::uint16_t port = be16(v.data() + 2) ^ 0x2112;
  if (v[1] == 1) return Endpoint(ip::address_v4(be32(v.data() + 4) ^ kStunMagicCookie), port);
  if (v[1] == 2 && v.size() >= 20) {
    // An IPv6 address is masked with 16 bytes, the cookie followed by the transaction id, so a
    // wrong id would yield a wrong address rather than a failure.
    std::array<std::uint8_t, 16> mask{};
    mask[0] = kStunMagicCookie >> 24;
    mask[1] = (kStunMagicCookie >> 16) & 0xFF;
    mask[2] = (kStunMagicCookie >> 8) & 0xFF;
    mask[3] = kStunMagicCookie & 0xFF;
    std::copy(txid.begin(), txid.end(), mask.begin() + 4);
    ip::address_v6::bytes_type b;
    for (int i = 0; i < 16; ++i) b[i] = v[4 + i] ^ mask[i];
    return Endpoint(ip::address_v6(b), port);
  }
  return std::nullopt;
}

std::optional<Endpoint> parse_stun_response(std::span<const std::uint8_t> d, const TransactionId& txid) {
  if (d.size() < 20 || be16(d.data()) != kBindingSuccess || be32(d.data() + 4) != kStunMagicCookie ||
      !std::equal(txid.begin(), txid.end(), d.begin() + 8)) {
    return std::nullopt;
  }
  const std::size_t length = be16(d.data() + 2);
  // The declared length may be shorter than the datagram, in which case the extra bytes are
  // ignored, but never longer. Fewer than 4 bytes cannot hold even one attribute header.
  if (20 + length > d.size() || length < 4) return std::nullopt;
  const auto attrs = d.subspan(20, length);
  std::optional<Endpoint> mapped;
  std::size_t pos = 0;
  while (pos + 4 <= attrs.size()) {
    const std::uint16_t type = be16(attrs.data() + pos);
    const std::size_t len = be16(attrs.data() + pos + 2);
    // An attribute running past the declared length voids the whole response, including a mapped
    // address already found.
    if (pos + 4 + len > attrs.size()) return std::nullopt;
    const auto value = attrs.subspan(pos + 4, len);
    // This returns at once even when decoding fails, so a malformed XOR value is not replaced by
    // an earlier plain one.
    if (type == kXorMappedAddress) return decode_xor_mapped_address(value, txid);
    if (type == kMappedAddress) {
      mapped = decode_mapped_address(value);
      if (!mapped) return std::nullopt;
    }
    // Values are padded to a multiple of 4 that the length field does not count: a 3-byte value
    // advances 4 + 4 = 8 bytes. The step may pass the end when the last padding is absent, and the
    // loop condition then stops.
    pos += 4 + (len + 3) / 4 * 4;
  }
  return mapped;
}

// The socket, the candidates and the storage behind the servers are only referred to, so they must
// stay alive until the coroutine finishes.
asio::awaitable<void> gather_stun_candidate(ip::udp::socket& socket, std::span<const Endpoint> servers,
                                            std::vector<Endpoint>& candidates, StunTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  if (servers.empty()) co_return;
  boost::system::error_code ec;
  // The drain loop below calls receive_from until nothing is left; on a blocking socket that last
  // call would stall the thread. The mode is left on afterwards.
  socket.non_blocking(true, ec);
  asio::steady_timer timer(socket.get_executor());
  std::array<std::uint8_t, 1500> buf{};

  for (const Endpoint& server : servers) {
    const auto request = stun_binding_request();
    if (!request) continue;
    const auto deadline = Clock::now() + timing.give_up;
    auto interval = std::chrono::duration_cast<Clock::duration>(timing.first_interval);
    bool give_up = false;
    while (!give_up) {
      // Resends carry the same transaction id, so an answer to any earlier send to this server
      // still counts. A send error skips straight to the next server.
      socket.send_to(asio::buffer(request->bytes), server, 0, ec);
      if (ec) break;
      // With the default timing, sends fall at 0, 100, 300, 700 and 1500 ms; the next would be due
      // at 3100 ms, so the wait is cut to the 2000 ms deadline.
      timer.expires_at(std::min(Clock::now() + interval, deadline));
      for (;;) {
        auto readable = socket.async_wait(ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // Whichever wait finishes first cancels the other. Errors arrive as values through
        // as_tuple, so they complete a wait instead of throwing.
        const auto which = co_await (std::move(readable) || std::move(expired));
        if (which.index() == 1) {
          if (Clock::now() >= deadline) give_up = true;
          interval *= 2;
          break;
        }
        // Drain what has arrived; stray datagrams neither resend nor move the wait's end.
        for (;;) {
          Endpoint from;
          const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
          if (ec == asio::error::would_block || ec == asio::error::try_again) break;
          if (ec) {
            give_up = true;
            break;
          }
          // Address and port must both match, so a late answer from a previous server at another
          // endpoint is dropped here.
          if (from != server) continue;
          const auto mapped = parse_stun_response(std::span(buf.data(), n), request->transaction_id);
          if (!mapped) continue;
          if (std::find(candidates.begin(), candidates.end(), *mapped) == candidates.end()) {
            candidates.push_back(*mapped);
          }
          co_return;
        }
        if (give_up) break;
      }
    }
  }
}

std::optional<Endpoint> resolve_ipv4(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Fixing the socket type keeps getaddrinfo from listing an address once per type. No service is
  // passed, so the port comes from the argument.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<Endpoint> out;
  for (const addrinfo* it = res; it; it = it->ai_next) {
    if (it->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    out = Endpoint(ip::address_v4(b), port);
    // Leaves the loop rather than the function, so the list is still freed.
    break;
  }
  ::freeaddrinfo(res);
  return out;
}

std::vector<Endpoint> resolve_stun_servers(std::span<const std::string> texts) {
  std::vector<Endpoint> out;
  for (const auto& text : texts) {
    // Searching from the right splits "[::1]:3478" before the port. Its brackets are stripped
    // below, and the IPv4-only lookup then finds nothing for it.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    const auto [end, err] = std::from_chars(first, last, port);
    // Requiring the number to reach the end of the text refuses trailing characters. 70000 fits an
    // unsigned, so the range needs its own test before the cast.
    if (err != std::errc() || end != last || first == last || port > 65535) continue;
    if (auto ep = resolve_ipv4(host, static_cast<std::uint16_t>(port))) out.push_back(*ep);
  }
  return out;
}

}  // namespace tw::nat
