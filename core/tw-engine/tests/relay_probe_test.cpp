// The relay round trips a PC sends with a session request or answer: the service's relay list
// probed on loopback (the stand-in service and relays), the three-minute cache, and the last map
// standing in when the list cannot be had.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "cp_fixture.hpp"
#include "paths/relays.hpp"
#include "tw/common/testing/run_until_done.hpp"
#include "tw/relay/relay.hpp"

namespace tw::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using control_plane::HttpFault;
using testing::kAlice;

// Two io contexts are at work. The test thread drives io for the service client and the probes,
// while relay_io runs on its own thread so that the relays can answer while the test waits for a
// probe.
class RelayProbe : public testing::CpServiceTest {
protected:
  void SetUp() override {
    CpServiceTest::SetUp();
    auto client = new_cp_client(service->base_url(), io.get_executor(), CpTls{service->ca_pem()});
    ASSERT_TRUE(client) << client.error().text();
    access = CpAccess{*client, sign_in(kAlice).access_token};
  }
  void TearDown() override {
    // The relays stop first, while their context still runs. Then the guard is dropped and the
    // context stopped, because the join would wait forever for a run() that does not return.
    for (auto& r : servers) r->stop();
    guard.reset();
    relay_io.stop();
    relay_thread.join();
  }

  /// A stand-in relay on loopback, listed as `id`.
  RelayInfo relay(const std::string& id) {
    // The relay is started first because its port is known only then; the listing reads it back
    // from the server.
    auto server = relay::RelayServer::start(relay_io.get_executor(), {});
    EXPECT_TRUE(server.has_value());
    servers.push_back(*server);
    return RelayInfo{id, "local", "127.0.0.1", (*server)->udp_endpoint().port(), 0, "token-" + id};
  }
  std::uint64_t probes_received() const {
    std::uint64_t n = 0;
    for (const auto& r : servers) n += r->counters().probes;
    return n;
  }

  RelayRttMap probe() {
    // The function reads signed_in at each call, so a test can switch the account off and on
    // between probes.
    auto account = [this]() -> std::optional<CpAccess> {
      if (!signed_in) return std::nullopt;
      return access;
    };
    return tw::io::testing::run_until_done(io, probe_relays(cache, account));
  }

  asio::io_context io;
  std::optional<CpAccess> access;
  bool signed_in = true;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RelayRttCache cache{clock};

  asio::io_context relay_io;
  // Without the guard, run() could return before the first relay is added. Members are initialised
  // in the order they are declared, so the context and the guard must stay above the thread that
  // uses them.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(relay_io);
  std::thread relay_thread{[this] { relay_io.run(); }};
  std::vector<std::shared_ptr<relay::RelayServer>> servers;
};

TEST_F(RelayProbe, RelaysThatAnswerAreMeasuredAndTheMapServesThreeMinutes) {
  signed_in = false;
  EXPECT_TRUE(probe().empty());
  EXPECT_FALSE(cache.fresh()) << "nothing is cached without an account";
  signed_in = true;

  const auto a = relay("a");
  const auto b = relay("b");
  auto silent = relay("silent");
  servers.back()->set_silent(true);
  // Five relays are listed but two can be measured: "silent" never replies, "v6" has only an IPv6
  // address and "gone" has a name that does not resolve. The last two borrow the port of "a", so
  // the port is not what rules them out.
  service->set_relays(std::vector<RelayInfo>{a, b, silent, RelayInfo{"v6", "local", "::1", a.udp_port, 0, "t"},
                                             RelayInfo{"gone", "local", "relay.invalid", a.udp_port, 0, "t"}});

  const auto first = probe();
  EXPECT_EQ(first.size(), 2u);
  // A round trip on loopback may take less than a millisecond, but the map never holds less than
  // 1.
  EXPECT_GE(first.at("a"), 1u);
  EXPECT_GE(first.at("b"), 1u);
  const auto probes = probes_received();
  EXPECT_GT(probes, 0u);

  // Within three minutes the map stands without asking the service or the relays.
  service->set_relays(std::vector<RelayInfo>{b});
  // The list has changed by now, so an unchanged map and probe count show that the cache answered.
  // One more second makes 180, and at that age the map is no longer fresh.
  clock->advance(179s);
  EXPECT_EQ(probe(), first);
  EXPECT_EQ(probes_received(), probes);

  clock->advance(1s);
  const auto renewed = probe();
  // The new map replaces the old one and is not merged with it: "a" is still running but is no
  // longer listed, so it is gone.
  EXPECT_EQ(renewed.size(), 1u);
  EXPECT_TRUE(renewed.contains("b"));
  EXPECT_EQ(cache.fresh(), renewed);
}

TEST_F(RelayProbe, WithoutTheListTheLastMapStandsWhateverItsAge) {
  const auto a = relay("a");
  service->set_relays(std::vector<RelayInfo>{a});
  // An error status, no answer and two bodies of the wrong shape must all be treated alike, as
  // having no list.
  const struct {
    const char* what;
    HttpFault fault;
  } cases[] = {
      {"an error", HttpFault{"GET", "/v1/relays", 500, std::nullopt, 0ms, false, -1}},
      {"no answer", HttpFault{"GET", "/v1/relays", 0, std::nullopt, 0ms, true, -1}},
      {"relays that are not a list", HttpFault{"GET", "/v1/relays", 200, R"({"relays":5})", 0ms, false, -1}},
      {"an answer without relays", HttpFault{"GET", "/v1/relays", 200, R"({"relay":[]})", 0ms, false, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service->add_http_fault(c.fault);
    // With no earlier map to fall back on, the result is empty, and the failure must not be cached
    // as if it were a measurement.
    EXPECT_TRUE(probe().empty()) << "nothing measured yet";
    EXPECT_FALSE(cache.fresh());
    service->clear_faults();
  }

  const auto measured = probe();
  ASSERT_TRUE(measured.contains("a"));
  // An hour is well past the three minutes, so each probe below has to ask for the list and meet
  // the fault instead of being served from the cache.
  clock->advance(1h);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service->add_http_fault(c.fault);
    EXPECT_EQ(probe(), measured);
    EXPECT_FALSE(cache.fresh()) << "a failed list leaves the cache as it was";
    service->clear_faults();
  }
}

TEST_F(RelayProbe, AnEmptyListGivesAnEmptyMapThatIsCached) {
  const auto a = relay("a");
  service->set_relays(std::vector<RelayInfo>{a});
  ASSERT_FALSE(probe().empty());
  // Until the first map has aged 180 seconds it would be served again and the empty list would not
  // be seen.
  clock->advance(180s);
  service->set_relays(std::vector<RelayInfo>{});
  EXPECT_TRUE(probe().empty());
  // The comparison needs a stored map that is empty; an optional without a value would not be
  // equal to it. An empty list is thus a valid answer, unlike a failed one.
  EXPECT_EQ(cache.fresh(), RelayRttMap{});
}

}  // namespace
}  // namespace tw::engine
