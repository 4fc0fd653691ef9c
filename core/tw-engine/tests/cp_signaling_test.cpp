// One signaling connection against the stand-in service on loopback: requests reach the loop, the
// service's messages are checked against its keys, other devices' messages pass to their flows,
// buffers age out on the receiver's tick, and sends end with the connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "control_plane/cp_client.hpp"
#include "control_plane/signaling_receiver.hpp"
#include "control_plane/signaling_socket.hpp"
#include "cp_fixture.hpp"
#include "tw/common/encoding.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/engine/session_records.hpp"

namespace tw::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using control_plane::MessageAction;
using control_plane::MessageFault;
using control_plane::testing::eventually;
using control_plane::testing::next_of_type;

/// Lines the receiver emitted.
struct Diagnostics {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
};

/// One open connection served by `signaling_receiver` on the test's runtime thread.
struct Connection {
  SignalingHandle handle;
  async::Receiver<Envelope> incoming;
  std::shared_ptr<Diagnostics> diagnostics = std::make_shared<Diagnostics>();
  std::shared_future<void> ended;
};

class SignalingTest : public testing::CpServiceTest {
protected:
  void SetUp() override {
    CpServiceTest::SetUp();
    alice = sign_in(testing::kAlice);
    bob = sign_in(testing::kBob);
    const auto enrolled = http->post("/v1/devices", me.enrolment(alice.user_id, unix_time()), alice.access_token);
    ASSERT_EQ(enrolled.status, 200) << enrolled.body;
    me.id = enrolled.text("id");
    me.public_id = enrolled.text("public_id");
    peer = control_plane::testing::enrol_and_connect(*http, bob);
    auto client = new_cp_client(service->base_url(), io.get_executor());
    ASSERT_TRUE(client.has_value());
    cp = std::make_unique<CpClient>(*client);
    thread = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    // Receivers still running end first: one asleep on a virtual time would otherwise keep itself
    // alive through that time's list of sleepers.
    for (auto& r : receivers) {
      asio::post(r.strand, [signal = r.signal] { signal->emit(asio::cancellation_type::terminal); });
      EXPECT_EQ(r.ended.wait_for(5s), std::future_status::ready) << "a receiver did not end";
    }
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the task did not finish";
    return future.get();
  }

  std::vector<crypto::Ed25519PublicKey> service_keys() {
    auto keys = run(fetch_cp_keys(*cp));
    EXPECT_TRUE(keys.has_value());
    return keys ? proto::cp_key_list(*keys) : std::vector<crypto::Ed25519PublicKey>{};
  }

  Connection connect(std::vector<crypto::Ed25519PublicKey> keys,
                     std::shared_ptr<async::TimeSource> time = async::TimeSource::steady()) {
    auto strand = asio::make_strand(io);
    auto socket = run(detail::open_signaling_socket(strand, detail::signaling_url(service->base_url(), me.id),
                                                    alice.access_token, CpTls{}));
    EXPECT_TRUE(socket.has_value()) << socket.error().text();
    auto [out_tx, out_rx] = async::make_channel<Envelope>(async::kUnbounded);
    auto [in_tx, in_rx] = async::make_channel<Envelope>(async::kUnbounded);
    Connection c;
    c.handle = SignalingHandle{out_tx, std::make_shared<CpRouter>(time)};
    c.incoming = std::move(in_rx);
    auto done = std::make_shared<std::promise<void>>();
    c.ended = done->get_future().share();
    detail::ReceiverParts parts{
        std::move(keys), std::move(*socket), std::move(out_rx), std::move(in_tx), c.handle.router, time, {}};
    parts.diagnostic = [d = c.diagnostics](std::string_view line) {
      std::lock_guard lock(d->mutex);
      d->lines.emplace_back(line);
    };
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, detail::signaling_receiver(std::move(parts)),
                   asio::bind_cancellation_slot(signal->slot(), [done](std::exception_ptr) { done->set_value(); }));
    receivers.push_back({strand, signal, c.ended});
    return c;
  }

  /// Bob's device asks to reach this one; the service's answer gives the session id.
  std::string request_session() {
    const auto body =
        json::to_text(json::Value::object({{"device_id", peer.id}, {"target", me.public_id}, {"mode", "full"}}));
    const auto answer = http->post("/v1/sessions", body, bob.access_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.text("session_id");
  }

  static std::optional<Envelope> next_incoming(Connection& c, std::chrono::milliseconds wait = 5s) {
    auto [status, item] = c.incoming.recv_for(wait);
    if (status != async::RecvStatus::item) return std::nullopt;
    return std::move(*item);
  }

  std::optional<std::string> next_reason(CpSubscription& sub) {
    auto got = run(wait_cp_message(sub, 5s));
    if (!got) return std::nullopt;
    auto ended = got->decode_body<Ended>();
    EXPECT_TRUE(ended.has_value());
    return ended ? std::optional(ended->reason) : std::nullopt;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  control_plane::testing::SignedIn alice;
  control_plane::testing::SignedIn bob;
  control_plane::testing::Device me;
  control_plane::testing::Device peer;
  std::unique_ptr<CpClient> cp;
  struct Receiver {
    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
    std::shared_future<void> ended;
  };
  std::vector<Receiver> receivers;
};

TEST_F(SignalingTest, RequestsReachTheLoopAndSignedRepliesBrokerTheSession) {
  auto c = connect(service_keys());
  const std::string sid = request_session();
  auto request = next_incoming(c);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->type, "srv.session_request");
  EXPECT_EQ(request->sid, sid);
  auto body = request->decode_body<SessionRequest>();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->viewer.device_id, peer.id);

  // The host's answer, signed with this device's key, makes the service send the ticket to both.
  SessionResponse response;
  response.accept = true;
  response.permissions.input = true;
  auto answer = build_signed_envelope(me.key, "session.response", sid, me.id, "", serialize_session_response(response));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(send_signed(c.handle, *answer).has_value());
  ASSERT_TRUE(next_of_type(*peer.ws, "srv.session_ready").has_value());
  auto sub = subscribe_cp_messages(c.handle, sid);
  auto ready = run(wait_cp_message(sub, 5s));
  ASSERT_TRUE(ready.has_value()) << ready.error().text();
  EXPECT_EQ(ready->type, "srv.session_ready");
  auto ready_body = ready->decode_body<SessionReady>();
  ASSERT_TRUE(ready_body.has_value());
  EXPECT_EQ(ready_body->peer.device_id, peer.id);
  EXPECT_FALSE(ready_body->ticket.empty());

  // Candidates travel between the devices through the service, each side checking the other's key.
  peer.ws->send(peer.envelope("peer.candidates", sid, me.id, R"({"candidates":["192.0.2.7:5000"]})"));
  auto theirs = run(next_cp_message(sub, 5s));
  ASSERT_TRUE(theirs.has_value()) << theirs.error().text();
  EXPECT_EQ(theirs->from, peer.id);
  EXPECT_TRUE(proto::verify_envelope(*theirs, peer.key.public_key(), unix_time()));

  auto mine = build_signed_envelope(me.key, "peer.candidates", sid, me.id, peer.id,
                                    serialize_candidates(Candidates{{"198.51.100.2:6000"}}));
  ASSERT_TRUE(send_signed(c.handle, *mine).has_value());
  auto arrived = next_of_type(*peer.ws, "peer.candidates");
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(*arrived, *mine);
}

TEST_F(SignalingTest, TheServicesMessagesAreCheckedAgainstItsKeysAndPeersPassUnchecked) {
  auto c = connect(service_keys());
  const std::string sid = request_session();
  ASSERT_TRUE(next_incoming(c).has_value());
  auto sub = subscribe_cp_messages(c.handle, sid);

  struct Case {
    const char* what;
    std::optional<MessageAction> action;
    bool accepted;
  };
  const Case cases[] = {
      {"a spoiled signature", MessageAction::bad_signature, false},
      {"a time stamp 120 s old", MessageAction::stale, false},
      {"the second listed key", MessageAction::second_key, true},
      {"the first listed key", std::nullopt, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto before = c.diagnostics->count();
    if (k.action) service->add_message_fault(MessageFault{"srv.session_ended", me.id, *k.action});
    ASSERT_TRUE(service->end_session(sid, "probe", me.id).has_value());
    ASSERT_TRUE(service->end_session(sid, "marker", me.id).has_value());
    EXPECT_EQ(next_reason(sub), k.accepted ? "probe" : "marker");
    if (k.accepted) {
      EXPECT_EQ(next_reason(sub), "marker");
    }
    EXPECT_EQ(c.diagnostics->count(), before + (k.accepted ? 0 : 1));
  }
  EXPECT_EQ(c.diagnostics->lines.front(), "dropping a control-plane message with a bad signature");

  // A request with a bad signature never reaches the loop; the next good one does.
  service->add_message_fault(MessageFault{"srv.session_request", me.id, MessageAction::bad_signature});
  const std::string spoiled = request_session();
  const std::string good = request_session();
  auto request = next_incoming(c);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->sid, good) << "not " << spoiled;

  // Another device's message is routed whatever its signature; its flow checks it. (The first
  // session has ended; the service relays only within live ones.)
  auto live = subscribe_cp_messages(c.handle, good);
  service->add_message_fault(MessageFault{"peer.candidates", me.id, MessageAction::bad_signature});
  peer.ws->send(peer.envelope("peer.candidates", good, me.id, R"({"candidates":[]})"));
  auto candidates = run(next_cp_message(live, 5s));
  ASSERT_TRUE(candidates.has_value()) << candidates.error().text();
  EXPECT_EQ(candidates->from, peer.id);
  EXPECT_FALSE(proto::verify_envelope(*candidates, peer.key.public_key(), unix_time()));
}

TEST_F(SignalingTest, KeysFetchedBeforeARotationStillVerifyAndAnEmptyListVerifiesNothing) {
  auto c = connect(service_keys());
  const std::string sid = request_session();
  ASSERT_TRUE(next_incoming(c).has_value());
  auto sub = subscribe_cp_messages(c.handle, sid);

  service->rotate_keys();  // the second key signs now: still one this connection knows
  ASSERT_TRUE(service->end_session(sid, "after one rotation", me.id).has_value());
  EXPECT_EQ(next_reason(sub), "after one rotation");

  service->rotate_keys();  // a key made after this connection fetched the list
  ASSERT_TRUE(service->end_session(sid, "after two", me.id).has_value());
  EXPECT_TRUE(eventually([&] { return c.diagnostics->count() == 1; }));

  auto blind = connect({});  // the newer connection of the device replaces the first
  EXPECT_EQ(c.ended.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(service->end_session(sid, "unverifiable", me.id).has_value());
  EXPECT_TRUE(eventually([&] { return blind.diagnostics->count() == 1; }));
}

TEST_F(SignalingTest, EachTickPingsAndAgesOutUnclaimedMessages) {
  auto time = std::make_shared<async::VirtualTime>();
  auto c = connect(service_keys(), time);
  auto pings = [&] { return service->device(me.id)->pings; };
  // The first tick (a ping and a purge) is immediate; then the receiver sleeps until the next one.
  ASSERT_TRUE(eventually([&] { return time->sleepers() == 1 && pings() == 1; }));
  time->advance(detail::kSignalingPingPeriod - 1ms);
  auto tick = [&] {
    const auto before = pings();
    time->advance(detail::kSignalingPingPeriod);
    ASSERT_TRUE(eventually([&] { return time->sleepers() == 1 && pings() == before + 1; }));
  };
  const std::string marker_sid = request_session();
  ASSERT_TRUE(next_incoming(c).has_value());
  auto marker = subscribe_cp_messages(c.handle, marker_sid);
  const std::string old_sid = request_session();
  const std::string young_sid = request_session();
  ASSERT_TRUE(next_incoming(c).has_value());
  ASSERT_TRUE(next_incoming(c).has_value());

  // Messages of one connection arrive in order: once the marker's is here, the other is buffered.
  auto buffer = [&](const std::string& sid) {
    ASSERT_TRUE(service->end_session(sid, "unclaimed", me.id).has_value());
    ASSERT_TRUE(service->end_session(marker_sid, "marker", me.id).has_value());
    ASSERT_EQ(next_reason(marker), "marker");
  };
  buffer(old_sid);
  tick();  // 25 s old: kept
  buffer(young_sid);
  tick();  // 50 s and 25 s old: the first goes

  auto old_sub = subscribe_cp_messages(c.handle, old_sid);
  auto none = run(next_cp_message(old_sub, 200ms));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "timed out waiting for the control plane");
  auto young_sub = subscribe_cp_messages(c.handle, young_sid);
  EXPECT_EQ(next_reason(young_sub), "unclaimed");
}

// The tick and the envelopes to send share the writer's wait: an envelope queued just as the tick
// comes goes out after the ping, never dropped with the wait the tick won.
TEST_F(SignalingTest, AnEnvelopeQueuedAsTheTickComesIsWritten) {
  auto time = std::make_shared<async::VirtualTime>();
  auto c = connect(service_keys(), time);
  const std::string sid = request_session();
  ASSERT_TRUE(next_incoming(c).has_value());
  SessionResponse response;
  response.accept = true;
  auto answer = build_signed_envelope(me.key, "session.response", sid, me.id, "", serialize_session_response(response));
  ASSERT_TRUE(send_signed(c.handle, *answer).has_value());
  ASSERT_TRUE(next_of_type(*peer.ws, "srv.session_ready").has_value());

  // The tick and the envelope reach the writer's strand in this order, before it runs again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return time->sleepers() == 1; })) << "the writer waits for its next tick";
    auto mine = build_signed_envelope(me.key, "peer.candidates", sid, me.id, peer.id,
                                      serialize_candidates(Candidates{{"198.51.100.2:" + std::to_string(6000 + i)}}));
    auto both = asio::post(receivers.back().strand, asio::use_future([&] {
                             time->advance(detail::kSignalingPingPeriod);
                             return send_signed(c.handle, *mine).has_value();
                           }));
    ASSERT_TRUE(both.get());
    auto arrived = next_of_type(*peer.ws, "peer.candidates");
    ASSERT_TRUE(arrived.has_value()) << "envelope " << i;
    EXPECT_EQ(*arrived, *mine);
  }
}

TEST_F(SignalingTest, TheConnectionsEndClosesBothQueues) {
  auto c = connect(service_keys());
  // A newer connection of the same device makes the service close this one.
  auto newer = control_plane::testing::WsClient::connect(service->base_url(), {}, me.id, alice.access_token);
  ASSERT_TRUE(newer);
  ASSERT_EQ(c.ended.wait_for(5s), std::future_status::ready);
  auto envelope = build_signed_envelope(me.key, "peer.candidates", "s", me.id, peer.id, "{}");
  const auto sent = send_signed(c.handle, *envelope);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "signaling connection closed");
  EXPECT_EQ(c.incoming.recv_for(1s).first, async::RecvStatus::closed);
}

TEST_F(SignalingTest, OpeningFailsWithTheCause) {
  struct Case {
    const char* what;
    std::string url;
    std::string token;
    std::string text;
  };
  const std::string url = detail::signaling_url(service->base_url(), me.id);
  const Case cases[] = {
      {"a refused token", url, "not a token",
       "signaling connect: The WebSocket handshake was declined by the remote peer (HTTP 401)"},
      {"a token that cannot stand in a header", url, "t\nX: 1", "signaling connect: invalid header value"},
      {"an address that is no WebSocket", "ftp://127.0.0.1/", "t", "signaling connect: URL scheme not supported"},
      {"an address that does not parse", "ws://", "t", "signaling connect: invalid URL"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto opened = run(detail::open_signaling_socket(io.get_executor(), k.url, k.token, CpTls{}));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), k.text);
  }
}

// A cancelled read ends even when the cancellation comes after the socket has taken in a frame
// and before the read has handled it (the service's pong here), where the read would otherwise go
// on to wait for the next frame. The socket's I/O runs on one context and the read on another, so
// the frame waits between the two while the read is cancelled. (Should the socket take longer
// than the 100 ms settling wait, the cancellation comes first and the test proves less, never
// fails wrongly.)
TEST(SignalingSocket, ACancelledReadEndsWhileAFrameIsOnItsWay) {
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<void> send_pong, pong_sent, finished;
  std::thread server([&] {
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    send_pong.get_future().wait();
    ws.pong({});
    pong_sent.set_value();
    finished.get_future().wait();
  });

  asio::io_context sockets;
  asio::io_context reads;
  // Kept busy, so that a context without work of its own does not stop taking handlers.
  auto sockets_work = asio::make_work_guard(sockets);
  auto reads_work = asio::make_work_guard(reads);
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/signal?device_id=d";
  auto opening = asio::co_spawn(sockets, detail::open_signaling_socket(sockets.get_executor(), url, "t", CpTls{}),
                                asio::use_future);
  while (opening.wait_for(0s) != std::future_status::ready && sockets.run_one_for(5s) > 0) {
  }
  ASSERT_EQ(opening.wait_for(0s), std::future_status::ready);
  auto socket = opening.get();
  ASSERT_TRUE(socket.has_value()) << socket.error().text();
  sockets.poll();

  asio::cancellation_signal cancel;
  std::optional<std::optional<std::string>> read;
  asio::co_spawn(reads, (*socket)->read_text(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::optional<std::string> text) {
                   read = std::move(text);
                 }));
  reads.poll();  // the read waits on the socket
  // The cancellation waits on `reads`; the socket takes the pong in, and its handling waits there
  // behind the cancellation.
  asio::post(reads, [&] { cancel.emit(asio::cancellation_type::terminal); });
  send_pong.set_value();
  pong_sent.get_future().wait();
  while (sockets.run_one_for(100ms) > 0) {
  }

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!read && std::chrono::steady_clock::now() < deadline) {
    reads.poll();
    sockets.run_one_for(10ms);
  }
  reads.poll();
  finished.set_value();
  server.join();
  ASSERT_TRUE(read.has_value()) << "the cancelled read did not end";
  EXPECT_EQ(*read, std::nullopt);
}

TEST(SignalingUrl, FollowsTheServicesAddress) {
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"https://cp.example.test/", "d1"}, "wss://cp.example.test/v1/signal?device_id=d1"},
      {{"http://127.0.0.1:8470", "d1"}, "ws://127.0.0.1:8470/v1/signal?device_id=d1"},
      {{"https://cp.example.test/base//", "d1"}, "wss://cp.example.test/base/v1/signal?device_id=d1"},
      {{"cp.example.test", "d1"}, "cp.example.test/v1/signal?device_id=d1"},
      {{"http://cp.example.test", "a&b=c d"}, "ws://cp.example.test/v1/signal?device_id=a%26b%3Dc%20d"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::signaling_url(in.first, in.second), out);
}

}  // namespace
}  // namespace tw::engine
