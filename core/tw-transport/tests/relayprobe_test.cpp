/*
 * Exercises relay round-trip probing at two levels: the matcher is fed hand-built datagrams and
 * time points, while the full probe runs over real UDP sockets against relay servers in the same
 * process. In the relay tests, measure() drives the shared io_context from the calling thread, so
 * probe and relays advance together inside its loop. The bounds on elapsed time then show what
 * ended a run: the last round, a grace period after an answer, or the whole window.
 */
#include "tw/transport/relayprobe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "tw/proto/relayframe.hpp"
#include "tw/relay/relay.hpp"

namespace tw::transport {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Endpoint = ip::udp::endpoint;

TEST(RelayProbe, RepliesMustMatchAnOutstandingProbeFromItsTarget) {
  const Endpoint a(ip::make_address("127.0.0.1"), 1000), b(ip::make_address("127.0.0.1"), 1001);
  const std::vector<Endpoint> targets{a, b};
  const Clock::TimePoint t0{};
  // Each entry holds a probe id, an index into `targets` and the send time. Probe 4 has index 7
  // with only two targets, so its reply must be refused before the index is used.
  const std::vector<OutstandingProbe> out{{{1}, 0, t0}, {{2}, 1, t0 + 100ms}, {{3}, 0, t0 + 100ms}, {{4}, 7, t0}};
  const auto reply = [](std::uint8_t id) { return Bytes{proto::kRelayProbeReply, id, 0, 0, 0, 0, 0, 0, 0}; };
  std::vector<RelayRtt> results(2);
  struct Case {
    const char* what;
    Bytes datagram;
    Endpoint from;
    Clock::TimePoint at;
    bool matches;
    RelayRtt a_rtt;
  };
  Bytes ten = reply(1);
  ten.push_back(0);
  // The order matters, since all cases share `results`. Probe 1 sets 150 ms; probe 3, sent at 100
  // ms and answered at 160 ms, lowers that to 60 ms; the repeated reply to probe 1 at 900 ms still
  // matches but must leave 60 ms in place.
  const Case cases[] = {
      {"10 bytes", ten, a, t0 + 50ms, false, {}},
      {"unknown id", reply(9), a, t0 + 50ms, false, {}},
      {"from another address", reply(1), b, t0 + 50ms, false, {}},
      {"target index out of range", reply(4), a, t0 + 50ms, false, {}},
      {"first round", reply(1), a, t0 + 150ms, true, 150ms},
      {"second round is faster", reply(3), a, t0 + 160ms, true, 60ms},
      {"a late reply never raises it", reply(1), a, t0 + 900ms, true, 60ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_relay_probe_reply(c.datagram, c.from, targets, out, results, c.at), c.matches) << c.what;
    EXPECT_EQ(results[0], c.a_rtt) << c.what;
  }
  EXPECT_FALSE(results[1]);
}

struct Run {
  std::vector<RelayRtt> results;
  std::chrono::steady_clock::duration took{};
};

// Runs one handler at a time until the future is ready, because relays on the same context may
// still have work pending. `targets` is held by value so that the probe's span stays valid until
// the result is taken.
Run measure(asio::io_context& io, std::vector<Endpoint> targets) {
  ip::udp::socket socket(io, Endpoint(ip::address_v4::any(), 0));
  const auto t0 = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(io, measure_relay_rtts(socket, targets), asio::use_future);
  while (done.wait_for(0s) != std::future_status::ready) io.run_one();
  return Run{done.get(), std::chrono::steady_clock::now() - t0};
}

TEST(RelayProbe, AReceiveErrorThatRepeatsStillEndsTheRun) {
  // Every receive fails on a socket closed under the probe. The run has its own thread and its
  // state stays alive with it, so that a run that never ends fails this test instead of hanging it.
  auto io = std::make_shared<asio::io_context>();
  auto socket = std::make_shared<ip::udp::socket>(*io, Endpoint(ip::make_address("127.0.0.1"), 0));
  // Read before the close, because a closed socket has no local endpoint to report.
  const auto target = socket->local_endpoint();
  socket->close();
  // The probe reads its targets through a span: they live as long as the run's thread.
  auto targets = std::make_shared<std::vector<Endpoint>>(1, target);
  auto done = asio::co_spawn(*io, measure_relay_rtts(*socket, *targets), asio::use_future);
  std::thread([io, socket, targets]() mutable {
    io->run();
    // The socket is released before the context it was created on.
    socket.reset();
    io.reset();
    targets.reset();
  }).detach();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the probe never ended";
  const auto results = done.get();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
}

TEST(RelayProbe, AnsweringRelaysEndTheRunAfterTheThirdRound) {
  asio::io_context io;
  auto a = *relay::RelayServer::start(io.get_executor(), {});
  auto b = *relay::RelayServer::start(io.get_executor(), {});
  const Endpoint v6(ip::make_address("::1"), 9);
  const auto run = measure(io, {a->udp_endpoint(), v6, b->udp_endpoint()});
  ASSERT_EQ(run.results.size(), 3u);
  EXPECT_TRUE(run.results[0] && run.results[2]);
  EXPECT_FALSE(run.results[1]);  // IPv6 targets are not probed
  EXPECT_LT(*run.results[0], 500ms);
  // Three rounds have two gaps between them, which gives the lower bound.
  EXPECT_GE(run.took, 200ms);
  EXPECT_LT(run.took, 900ms) << "every target answered: the run ends before the window";
  io.run_for(50ms);  // lets the relay read the last round
  EXPECT_EQ(a->counters().probes, 3u);
}

TEST(RelayProbe, SilentRelaysTakeTheWholeWindowAndSomeAnswersEndItEarly) {
  asio::io_context io;
  auto answering = *relay::RelayServer::start(io.get_executor(), {});
  auto silent = *relay::RelayServer::start(io.get_executor(), {});
  silent->set_silent(true);

  const auto only_silent = measure(io, {silent->udp_endpoint()});
  EXPECT_FALSE(only_silent.results[0]);
  EXPECT_GE(only_silent.took, 900ms);

  const auto mixed = measure(io, {silent->udp_endpoint(), answering->udp_endpoint()});
  // Results keep the order of the targets, so the silent relay leaves slot 0 empty.
  EXPECT_FALSE(mixed.results[0]);
  EXPECT_TRUE(mixed.results[1]);
  EXPECT_GE(mixed.took, 250ms);  // 250 ms after the first answer, which came in the first round
  EXPECT_LT(mixed.took, 900ms) << "an answer ends the run before the window";
}

}  // namespace
}  // namespace tw::transport
