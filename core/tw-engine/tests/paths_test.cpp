// The path set-up's checks of the session record and its ticket, and the candidate exchange's
// rules, with tickets issued here and messages handed to a real router (no service).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "paths/paths.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/testing/run_until_done.hpp"
#include "tw/control_plane/ticket_issuer.hpp"
#include "tw/engine/session_records.hpp"

namespace tw::engine {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using control_plane::TicketIssuer;

// The id that goes into the records, tickets, envelopes and the subscription alike. It has letters
// in lower case, which the row with the same id in upper case needs: with digits alone both
// spellings would be one text.
constexpr const char* kSid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Checks the text form in both directions. IPv6 needs brackets so that the port's colon can be
// told from the address's own, as in [fd00::2]:7.
TEST(Candidates, TextsAreStandardSocketAddresses) {
  EXPECT_EQ(candidate_text(ip::udp::endpoint(ip::make_address("192.168.1.20"), 50000)), "192.168.1.20:50000");
  EXPECT_EQ(candidate_text(ip::udp::endpoint(ip::make_address("fd00::2"), 7)), "[fd00::2]:7");
  // The refused rows sit close to accepted ones: port 65535 passes and 65536 does not, and
  // brackets are required around IPv6 but refused around IPv4. A sign, a space, a leading zero and
  // a host name are refused too, so a candidate must be a literal address with a plain port.
  const struct {
    const char* text;
    bool address;
  } cases[] = {{"10.0.0.1:4433", true},   {"[::1]:9", true},       {"[fd00::2]:65535", true}, {"10.0.0.1", false},
               {"10.0.0.1:65536", false}, {"10.0.0.1:-1", false},  {"10.0.0.1: 80", false},   {"::1:9", false},
               {"host.test:80", false},   {"010.0.0.1:80", false}, {"[10.0.0.1]:80", false},  {"", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_candidate(c.text).has_value(), c.address) << c.text;
}

/// Two devices and a service that issues their session's ticket.
struct Session {
  // Signs the tickets in ready_for, and its keys() are what the set-up checks them against, so
  // both must come from this one issuer.
  TicketIssuer service = TicketIssuer::generate();
  std::shared_ptr<const crypto::SigningKey> viewer =
      std::make_shared<const crypto::SigningKey>(*crypto::SigningKey::generate());
  std::shared_ptr<const crypto::SigningKey> host =
      std::make_shared<const crypto::SigningKey>(*crypto::SigningKey::generate());

  /// The record as `role` receives it, with a ticket for the claims as `edit` leaves them.
  SessionReady ready_for(proto::Role role, const std::function<void(proto::SessionClaims&)>& edit = {}) const {
    // The claims start out valid for this session and are edited before signing. An edited ticket
    // therefore still has a good signature, and a refusal comes from what the claims say.
    auto claims = TicketIssuer::claims_for(kSid, viewer->public_key(), host->public_key(), "jti-1");
    if (edit) edit(claims);
    SessionReady r;
    r.session_id = kSid;
    r.role = role == proto::Role::host ? "host" : "viewer";
    r.mode = "full";
    r.ticket = service.issue(claims);
    // The record describes the other end: with the host's role it carries the viewer's key and
    // fingerprint, and the reverse. Key and fingerprint come from the same key, so they agree
    // unless a test changes one.
    const auto& peer = role == proto::Role::host ? *viewer : *host;
    r.peer.device_id = role == proto::Role::host ? "viewer-device" : "host-device";
    r.peer.public_key = common::base64url_encode(peer.public_key());
    r.peer.fingerprint = proto::device_fingerprint(peer.public_key());
    return r;
  }
  std::shared_ptr<const crypto::SigningKey> key_of(proto::Role role) const {
    return role == proto::Role::host ? host : viewer;
  }
};

// Each row starts from a valid record and spoils one thing, either in the claims before signing or
// in the record afterwards. The first two rows spoil nothing and show that both roles can pass.
TEST(PathSetup, TheRecordAndItsTicketMustNameBothDevicesAndThisSession) {
  const Session s;
  // An issuer with its own key and key id, neither of which is among s.service.keys(). Its ticket
  // names the right devices and session, so only the signing key can be the reason for refusal.
  const TicketIssuer other(*crypto::SigningKey::generate(), "k9");
  // Two ways for a peer key to fail: this text breaks the encoding itself, while short_key below
  // decodes well but to 31 bytes. Each has its own error text.
  const std::string padded = common::base64url_encode(s.viewer->public_key()) + "=";
  const std::string short_key = common::base64url_encode(std::span(s.viewer->public_key()).first(31));
  // An empty function means no change. In the swapped row both keys are in the ticket but under
  // the wrong roles, so the check must compare by role; naming the host twice leaves the viewer's
  // own key out. The last row uses the same non-UUID in ticket and record, so the two agree and
  // the id's form is what fails.
  const struct {
    const char* what;
    proto::Role role;
    std::function<void(proto::SessionClaims&)> claims;
    std::function<void(SessionReady&)> record;
    const char* error;  // nullptr: set-up succeeds
  } cases[] = {
      {"host", proto::Role::host, {}, {}, nullptr},
      {"viewer", proto::Role::viewer, {}, {}, nullptr},
      {"signed by an unknown key",
       proto::Role::host,
       {},
       [&](SessionReady& r) {
         r.ticket = other.issue(TicketIssuer::claims_for(kSid, s.viewer->public_key(), s.host->public_key(), "j"));
       },
       "ticket rejected: unknown signing key"},
      {"expired", proto::Role::viewer, [](proto::SessionClaims& c) { c.exp -= 600; }, {}, "ticket rejected: expired"},
      {"peer key with padding",
       proto::Role::host,
       {},
       [&](SessionReady& r) { r.peer.public_key = padded; },
       "bad base64url"},
      {"peer key of 31 bytes",
       proto::Role::host,
       {},
       [&](SessionReady& r) { r.peer.public_key = short_key; },
       "bad peer key"},
      {"parties swapped",
       proto::Role::host,
       [](proto::SessionClaims& c) { std::swap(c.viewer, c.host); },
       {},
       "the session ticket does not match the devices involved"},
      {"this end named as the peer",
       proto::Role::viewer,
       [](proto::SessionClaims& c) { c.viewer = c.host; },
       {},
       "the session ticket does not match the devices involved"},
      {"another session",
       proto::Role::viewer,
       [](proto::SessionClaims& c) { c.sid = "1f8fad5b-d9cb-469f-a165-70867728950e"; },
       {},
       "the session ticket does not match the devices involved"},
      {"session id in another case",
       proto::Role::host,
       [](proto::SessionClaims& c) { c.sid = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
       {},
       "the session ticket does not match the devices involved"},
      {"not a UUID", proto::Role::host, [](proto::SessionClaims& c) { c.sid = "session-7"; },
       [](SessionReady& r) { r.session_id = "session-7"; }, "bad session id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ready = s.ready_for(c.role, c.claims);
    // Changes the record after its ticket was issued, so the ticket stays as signed unless the
    // change replaces it. The test for emptiness is needed because calling an empty std::function
    // throws.
    if (c.record) c.record(ready);
    PathEnvironment env;
    // With direct paths off the set-up has no local addresses to offer, which the success rows
    // check below.
    env.allow_direct = false;
    asio::io_context io;
    auto made = tw::io::testing::run_until_done(
        io, setup_session_transport(env, s.key_of(c.role), ready, s.service.keys(), c.role));
    if (c.error == nullptr) {
      ASSERT_TRUE(made) << made.error().text();
      EXPECT_TRUE((*made)->local_candidates().empty()) << "no candidates without direct paths";
      EXPECT_EQ((*made)->role(), c.role);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().text(), c.error);
    }
  }
}

/// One end's candidate exchange, with the service's router fed by the test.
class Exchange : public ::testing::Test {
protected:
  // Builds the viewer's end in the order the parts need: a transport from a valid record, the
  // outgoing channel, then a subscription on the new router. Failures also calls this by hand for
  // each row, so it must replace everything a former run used up.
  void SetUp() override {
    env.time = time;
    env.loopback_candidates = true;
    ready = s.ready_for(proto::Role::viewer);
    auto made = tw::io::testing::run_until_done(
        io, setup_session_transport(env, s.viewer, ready, s.service.keys(), proto::Role::viewer));
    ASSERT_TRUE(made) << made.error().text();
    transport = *made;
    // The handle keeps the sending end and the fixture the receiving end, so the test can read
    // what the exchange sends as the service would.
    auto [out_tx, out_rx] = async::make_channel<Envelope>(async::kUnbounded);
    handle = SignalingHandle{std::move(out_tx), std::make_shared<CpRouter>()};
    outgoing = std::move(out_rx);
    // Subscribed before a test routes anything, because run_with routes its messages before the
    // exchange starts and they have to wait somewhere until it reads them.
    subscription.emplace(subscribe_cp_messages(handle, kSid));
  }
  // Drops the transport first and then runs the context for a moment, so that handlers it leaves
  // behind can still run while io and the other members exist.
  void TearDown() override {
    transport.reset();
    io.run_for(10ms);
  }

  /// A message of the session from the host (signed by `signer`, the host by default).
  Envelope from_host(std::string_view type, std::string body, const crypto::SigningKey* signer = nullptr,
                     std::int64_t age = 0) {
    // The age is taken off the current time, so 120 gives a message stamped two minutes ago.
    // Signing comes last, once all fields are filled in.
    auto e = proto::new_envelope(type, kSid, "host-device", "viewer-device", unix_time() - age, common::as_bytes(body));
    proto::sign_envelope(*e, signer ? *signer : *s.host);
    return *e;
  }
  // The service's messages go out unsigned here, unlike the host's, and the exchange still has to
  // act on them.
  Envelope from_service(std::string_view type) {
    auto e = proto::new_envelope(type, kSid, "server", "viewer-device", unix_time(), common::as_bytes("{}"));
    return *e;
  }

  // The coroutine works on the fixture's own members by reference, so none of them may be replaced
  // while it is running.
  asio::awaitable<Result<void>> exchange() {
    co_return co_await exchange_candidates(env, "viewer-device", handle, *subscription, *s.viewer, ready, *transport);
  }

  /// Runs the exchange with `messages` routed to it, moving virtual time on by `advance` first.
  Result<void> run_with(std::vector<Envelope> messages, std::chrono::seconds advance = 0s) {
    for (auto& m : messages) handle.router->route(std::move(m));
    if (advance > 0s) time->advance(advance);
    return tw::io::testing::run_until_done(io, exchange());
  }

  Session s;
  // Declared before the transport and the subscription, so it is destroyed after them.
  asio::io_context io;
  // Moves only when a test advances it, so the exchange's time limit cannot run out because a
  // machine is slow.
  std::shared_ptr<async::VirtualTime> time = std::make_shared<async::VirtualTime>();
  PathEnvironment env;
  SessionReady ready;
  std::shared_ptr<transport::TransportSession> transport;
  SignalingHandle handle;
  async::Receiver<Envelope> outgoing;
  std::optional<CpSubscription> subscription;
};

TEST_F(Exchange, SendsItsCandidatesSignedAndHandsOverThePeersAddresses) {
  // The peer's one real address: a socket here, which the path manager starts proving at once.
  ip::udp::socket peer(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  // The socket was bound to port 0, which lets the system choose a free port, so the address is
  // known only after binding.
  const auto peer_address = candidate_text(peer.local_endpoint());
  // The first two messages are of types the exchange passes over. The list itself holds one text
  // that is no address, which must be skipped without losing the good one after it.
  auto result =
      run_with({from_service("srv.session_ready"), from_host("peer.note", "{}"),
                from_host("peer.candidates", R"({"candidates":["not an address",")" + peer_address + "\"]}")});
  ASSERT_TRUE(result) << result.error().text();

  auto [status, sent] = outgoing.try_recv();
  ASSERT_EQ(status, async::RecvStatus::item);
  EXPECT_EQ(sent->type, "peer.candidates");
  EXPECT_EQ(sent->sid, kSid);
  EXPECT_EQ(sent->from, "viewer-device");
  EXPECT_EQ(sent->to, "host-device");
  EXPECT_TRUE(proto::verify_envelope(*sent, s.viewer->public_key(), unix_time()));
  const auto ours = sent->decode_body<Candidates>();
  ASSERT_TRUE(ours);
  // The list sent must match the transport's own addresses in number and order. The check for
  // emptiness below keeps two empty lists from passing as equal.
  std::vector<std::string> expected;
  for (const auto& c : transport->local_candidates()) expected.push_back(candidate_text(c));
  EXPECT_EQ(ours->candidates, expected);
  EXPECT_FALSE(expected.empty());

  std::array<std::uint8_t, 256> buf{};
  // The path manager sends from io, which this same thread has to run, so a blocking receive would
  // wait for a packet that could not be sent. The loop alternates short runs with a look at the
  // socket, for about a second at most.
  peer.non_blocking(true);
  bool challenged = false;
  for (int i = 0; i < 100 && !challenged; ++i) {
    io.run_for(10ms);
    boost::system::error_code ec;
    ip::udp::endpoint from;
    challenged = peer.receive_from(asio::buffer(buf), from, 0, ec) > 0 && !ec;
  }
  EXPECT_TRUE(challenged) << "the peer's address went to the path manager";
}

TEST_F(Exchange, Failures) {
  const auto stranger = *crypto::SigningKey::generate();
  // The messages are built by a function when their row runs, so their timestamps are fresh. In
  // the last row the end of the session comes before a body that is no candidate list, so the
  // expected text also shows that messages are handled in order.
  const struct {
    const char* what;
    std::function<std::vector<Envelope>()> messages;
    const char* error;
  } cases[] = {
      {"signed by another key",
       [&] { return std::vector{from_host("peer.candidates", R"({"candidates":[]})", &stranger)}; },
       "peer signature check failed: bad signature"},
      {"two minutes old",
       [this] { return std::vector{from_host("peer.candidates", R"({"candidates":[]})", nullptr, 120)}; },
       "peer signature check failed: stale or future timestamp"},
      {"a body that is not a candidate list",
       [this] { return std::vector{from_host("peer.candidates", R"({"addresses":[]})")}; }, "malformed envelope"},
      {"the service ends the session",
       [this] {
         return std::vector{from_service("srv.session_ended"), from_host("peer.candidates", "{}")};
       },
       "the session ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already set the fixture up once; this gives each row a new transport,
    // channel and subscription, so nothing left unread by one row reaches the next.
    SetUp();
    auto result = run_with(c.messages());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    TearDown();
  }
}

// The limit is 25 s from the start of the wait. Two messages arrive at 20 s, the exchange still
// waits at 24 s and gives up at 25 s; had a message restarted the limit, it would have run on to
// 45 s.
TEST_F(Exchange, MessagesOfOtherTypesNeverExtendTheWait) {
  auto running = asio::co_spawn(io, exchange(), asio::use_future);
  // Time moves only while the exchange waits, so that its deadline is taken before.
  const auto until_asleep = [&] {
    do io.run_for(5ms);
    while (time->sleepers() == 0);
  };
  until_asleep();
  time->advance(20s);
  handle.router->route(from_host("peer.note", "{}"));
  handle.router->route(from_service("srv.session_ready"));
  // Gives the exchange time to take both messages before the clock moves again.
  io.run_for(10ms);
  until_asleep();
  time->advance(4s);
  io.run_for(10ms);
  ASSERT_NE(running.wait_for(0s), std::future_status::ready) << "still waiting at 24 s";
  time->advance(1s);
  while (running.wait_for(0s) != std::future_status::ready) io.run_for(10ms);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "timed out waiting for the other device");
}

TEST_F(Exchange, TheEndOfTheSignalingConnection) {
  {
    // The fixture's subscription loses its place to this one, so the exchange can still send but
    // its receiving side has ended.
    auto newer = subscribe_cp_messages(handle, kSid);  // takes this session's messages over
    auto result = tw::io::testing::run_until_done(io, exchange());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "signaling closed");
  }
  // Dropping the receiver makes the sending side fail instead, which has its own error text.
  outgoing = {};  // the connection ended: nothing reads what is sent
  auto result = tw::io::testing::run_until_done(io, exchange());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "signaling connection closed");
}

}  // namespace
}  // namespace tw::engine
