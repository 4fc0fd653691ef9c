/*
 * Measures the round-trip time from one UDP socket to a list of relays. Probes with random ids go
 * out in three rounds, and between and after the rounds a timed wait alternates with a
 * non-blocking drain of the socket. The drain hands datagrams to the matcher, which looks the id
 * up among the outstanding probes and keeps the smallest time per relay. The results line up with
 * the targets by index, and an entry stays empty when no reply matched.
 */
#include "tw/transport/relayprobe.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/crypto/random.hpp"
#include "tw/proto/relayframe.hpp"

namespace tw::transport {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;

bool match_relay_probe_reply(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& sender,
                             std::span<const asio::ip::udp::endpoint> targets,
                             std::span<const OutstandingProbe> outstanding, std::vector<RelayRtt>& results,
                             Clock::TimePoint now) {
  const auto reply = proto::parse_relay_frame(datagram);
  const auto* r = std::get_if<proto::RelayProbeReply>(&reply);
  if (!r) return false;
  const auto probe = std::find_if(outstanding.begin(), outstanding.end(), [&](const auto& o) { return o.id == r->id; });
  if (probe == outstanding.end() || probe->target >= targets.size() || probe->target >= results.size()) return false;
  // Knowing the id is not enough: the reply must come from the address and port the probe went to.
  if (targets[probe->target] != sender) return false;
  const auto rtt = std::max<std::chrono::nanoseconds>(now - probe->sent, 0ns);
  auto& result = results[probe->target];
  // Probes stay outstanding after a match, so a duplicate reply gets here again but cannot raise
  // the result. Replies taking 30 ms, then 25 ms, then 40 ms leave 25 ms.
  if (!result || *result > rtt) result = rtt;
  return true;
}

namespace {
// True when the socket became readable before `end`. A socket that cannot be waited on counts as
// silent until `end`, so a failing socket never turns the run into a busy loop.
asio::awaitable<bool> readable_before(asio::ip::udp::socket& socket, asio::steady_timer& timer,
                                      SteadyTime::time_point end) {
  using namespace asio::experimental::awaitable_operators;
  timer.expires_at(end);
  auto readable = socket.async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Neither wait starts before this line; the first to finish cancels the other.
  const auto which = co_await (std::move(readable) || std::move(expired));
  if (which.index() != 0) co_return false;
  if (const auto [ec] = std::get<0>(which); !ec) co_return true;
  timer.expires_at(end);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return false;
}
}  // namespace

// The coroutine keeps only references to the socket and the target array, so both must outlive it.
asio::awaitable<std::vector<RelayRtt>> measure_relay_rtts(asio::ip::udp::socket& socket,
                                                          std::span<const asio::ip::udp::endpoint> targets) {
  std::vector<RelayRtt> results(targets.size());
  std::vector<OutstandingProbe> outstanding;
  std::optional<SteadyTime::time_point> first_reply;
  const auto start = SteadyTime::now();
  boost::system::error_code ec;
  // Without this, the drain's last receive would block the thread instead of returning an error.
  socket.non_blocking(true, ec);
  asio::steady_timer timer(socket.get_executor());

  const auto drain = [&] {
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code rec;
      const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, rec);
      // An error ends this turn's reading, whatever it is: the next turn reads again (after an
      // ICMP error for an earlier probe, the replies behind it), and one that repeats cannot hold
      // the run past its deadline.
      if (rec) return;
      const auto now = SteadyTime::now();
      if (match_relay_probe_reply(std::span(buf.data(), n), from, targets, outstanding, results, now) && !first_reply) {
        first_reply = now;
      }
    }
  };
  const auto all_answered = [&] {
    // Targets that are not IPv4 get no probe, so waiting for them would always use up the full
    // time.
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (targets[i].address().is_v4() && !results[i]) return false;
    }
    return true;
  };

  for (int round = 0; round < 3; ++round) {
    // Rounds are counted from the common start, at 0, 100 and 200 ms, so a late round does not
    // shift the next.
    const auto round_start = start + round * 100ms;
    while (SteadyTime::now() < round_start) {
      if (co_await readable_before(socket, timer, round_start)) drain();
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!targets[i].address().is_v4()) continue;
      OutstandingProbe probe;
      if (!crypto::os_random(probe.id)) continue;
      probe.target = i;
      probe.sent = SteadyTime::now();
      outstanding.push_back(probe);
      const auto bytes = proto::encode_relay_probe(probe.id);
      // A failed send is ignored: its probe goes unanswered, and a later round tries the target
      // again.
      socket.send_to(asio::buffer(bytes), targets[i], 0, ec);
    }
  }

  auto end = start + 900ms;
  bool end_fixed = false;
  for (;;) {
    if (all_answered()) break;
    if (first_reply && !end_fixed) {
      // A first reply at 40 ms ends the run at 290 ms, one at 800 ms at the 900 ms cap. If that
      // moment has passed, 1 ms remains for a last read. This is computed once, since repeating it
      // would keep moving the end forward.
      end = std::max(std::min(start + 900ms, *first_reply + 250ms), SteadyTime::now() + 1ms);
      end_fixed = true;
    }
    if (SteadyTime::now() >= end) break;
    if (co_await readable_before(socket, timer, end)) drain();
  }
  co_return results;
}

}  // namespace tw::transport
