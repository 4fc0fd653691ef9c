// Signaling and brokering between two real WebSocket clients through the service: the request
// reaches the host at once, an accept makes the session ready for both with a ticket the
// devices' own checker takes, refusals and expiry deny the viewer, DELETE ends the other side,
// peer messages pass between the two devices of a session only, and the message faults.
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw/common/encoding.hpp"
#include "tw/engine/session_ready.hpp"
#include "tw/engine/session_records.hpp"

namespace tw::control_plane::testing {
namespace {

// Drives a live service in this process from two accounts and observes it in three ways: the HTTP
// answers, what reaches each WebSocket, and the service's own record read through
// `service->session`. The fixture signs in, connects a viewer and a host and fetches the keys; a
// test then posts a session request and lets the host answer over its socket by hand. The tests
// take the messages they expect off both sockets before they claim that nothing more came, so the
// order of reads matters as much as the order of sends.
constexpr std::string_view kGrant =
    R"({"accept":true,"permissions":{"audio":false,"clipboard":true,"files":false,"input":true,"restart":false,"screen":true},"reason":"","relay_rtt_ms":{"eu-1":40,"us-1":5}})";

/// Alice's viewer and Bob's host, both connected, and a session request between them.
class Signaling : public ServiceTest {
protected:
  // Does not call the base `SetUp`, which would start a service with the plain config. The relays,
  // STUN address and anything `customise` changes must be in place before `start`, and devices can
  // be enrolled only once their owner has a token.
  void SetUp() override {
    auto config = two_accounts();
    // eu-1 and us-1 appear in the round trips that both ends report, ap-1 in neither, so one list
    // covers both the sorting by measurement and the place of an unmeasured relay.
    config.relays = {RelayInfo{"eu-1", "eu", "127.0.0.1", 3478, 0, "t-eu"},
                     RelayInfo{"us-1", "us", "127.0.0.1", 3479, 443, "t-us"},
                     RelayInfo{"ap-1", "ap", "127.0.0.1", 3480, 0, "t-ap"}};
    config.stun = {"127.0.0.1:3478"};
    // Comes after the defaults above, so an override can replace them as well as add to them.
    customise(config);
    start(config);
    alice = sign_in(*http, kAlice, kPassword);
    bob = sign_in(*http, kBob, kPassword);
    viewer = enrol_and_connect(*http, alice, "alice's laptop");
    host = enrol_and_connect(*http, bob, "bob's desktop");
    // A snapshot from before any test acts. The rotation test depends on this being the list that
    // devices held beforehand.
    keys = fetch_keys(*http);
  }
  // Reached from `SetUp` and not from a constructor, so the override of a derived fixture is the
  // one that runs.
  virtual void customise(ServiceConfig&) {}

  /// Asks for a session from the viewer to the host; the id.
  std::string request_session(std::string_view mode = "full") {
    // The asking device goes by its id, the target by its public id. The viewer's round trips
    // here, 30 for eu-1 and 8 for us-1, are later added to the host's when the relays are ordered.
    const Answer a =
        http->post("/v1/sessions",
                   "{\"device_id\":\"" + viewer.id + "\",\"target\":\"" + host.public_id + "\",\"mode\":\"" +
                       std::string(mode) + "\",\"relay_rtt_ms\":{\"eu-1\":30,\"us-1\":8}}",
                   alice.access_token);
    // An EXPECT, since the ASSERT macros return without a value and do not compile in a function
    // that returns one. The body is printed because it tells why a request was refused.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.text("session_id");
  }

  /// Whether a service message verifies with the service's keys now.
  bool from_service(const proto::Envelope& e) {
    // The current time is part of the check: an envelope with a good signature still fails when
    // its timestamp is too old, as the stale fault below shows.
    const auto list = proto::cp_key_list(keys);
    return e.from == "server" && proto::verify_envelope_any(e, list, unix_time()).has_value();
  }

  // Signed with the host's key. The recipient stays empty, whereas a peer message names the other
  // device.
  std::string response(std::string_view sid, std::string_view body) const {
    return host.envelope("session.response", sid, "", body);
  }

  /// A session the host accepted, with both ready messages taken.
  std::string ready_session() {
    // Every message the handshake causes is taken here, the host's request included. Tests that go
    // on to compare `ws->next()` with an exact text would otherwise read a leftover first.
    const std::string sid = request_session();
    EXPECT_TRUE(next_of_type(*host.ws, "srv.session_request"));
    host.ws->send(response(sid, kGrant));
    EXPECT_TRUE(next_of_type(*viewer.ws, "srv.session_ready"));
    EXPECT_TRUE(next_of_type(*host.ws, "srv.session_ready"));
    return sid;
  }

  SignedIn alice, bob;
  // Members of a derived class are destroyed before those of its base, so these sockets close
  // while the service still exists.
  Device viewer, host;
  proto::CpKeys keys;
};

TEST_F(Signaling, AcceptedRequestMakesTheSessionReadyForBothWithATicketBothCanCheck) {
  const std::string sid = request_session();
  const auto request = next_of_type(*host.ws, "srv.session_request");
  ASSERT_TRUE(request);
  EXPECT_TRUE(from_service(*request));
  EXPECT_EQ(request->sid, sid);
  EXPECT_EQ(request->to, host.id);
  const auto asked = request->decode_body<engine::SessionRequest>();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->session_id, sid);
  EXPECT_EQ(asked->mode, "full");
  // This fixture leaves `request_ttl` alone, so the lifetime seen is the default of 35 seconds.
  // The 3 seconds of tolerance cover the time between the service reading its clock and this line
  // reading it.
  EXPECT_NEAR(static_cast<double>(asked->expires_at), static_cast<double>(unix_time() + 35), 3);
  EXPECT_EQ(asked->viewer.device_id, viewer.id);
  EXPECT_EQ(asked->viewer.public_id, viewer.public_id);
  EXPECT_EQ(asked->viewer.name, "alice's laptop");
  EXPECT_EQ(asked->viewer.fingerprint, proto::device_fingerprint(viewer.key.public_key()));
  EXPECT_EQ(asked->viewer.public_key, common::base64url_encode(viewer.key.public_key()));
  EXPECT_EQ(asked->viewer_user, (engine::ViewerUser{"Alice", kAlice, true}));
  // Alice and Bob are separate accounts and Bob's address book is empty, so nothing may mark the
  // viewer as known. The positive cases are in the last test.
  EXPECT_FALSE(asked->same_account);
  EXPECT_FALSE(asked->in_address_book);
  EXPECT_FALSE(asked->preset);

  host.ws->send(response(sid, kGrant));
  const auto to_viewer = next_of_type(*viewer.ws, "srv.session_ready");
  const auto to_host = next_of_type(*host.ws, "srv.session_ready");
  ASSERT_TRUE(to_viewer && to_host);
  EXPECT_TRUE(from_service(*to_viewer));
  EXPECT_TRUE(from_service(*to_host));
  const auto v = to_viewer->decode_body<engine::SessionReady>();
  const auto h = to_host->decode_body<engine::SessionReady>();
  ASSERT_TRUE(v && h);
  EXPECT_EQ(v->role, "viewer");
  EXPECT_EQ(h->role, "host");
  EXPECT_EQ(v->peer.device_id, host.id);
  EXPECT_EQ(v->peer.fingerprint, proto::device_fingerprint(host.key.public_key()));
  EXPECT_EQ(h->peer.device_id, viewer.id);
  // The viewer receives the host's map from `kGrant` entry for entry; what was not granted is
  // present as false and not left out.
  EXPECT_EQ(v->permissions, (engine::PermissionMap{{"audio", false},
                                                   {"clipboard", true},
                                                   {"files", false},
                                                   {"input", true},
                                                   {"restart", false},
                                                   {"screen", true}}));
  EXPECT_EQ(v->stun, std::vector<std::string>{"127.0.0.1:3478"});
  // Relays both ends measured first, by their summed round trips; then the unmeasured one.
  ASSERT_EQ(v->relays.size(), 3u);
  // us-1 sums to 8 + 5 = 13 and eu-1 to 30 + 40 = 70, so us-1 leads although the config lists eu-1
  // first. Either end's figures alone would give the same order.
  EXPECT_EQ(v->relays[0].id, "us-1");
  EXPECT_EQ(v->relays[0].token, "t-us");
  EXPECT_EQ(v->relays[1].id, "eu-1");
  EXPECT_EQ(v->relays[2].id, "ap-1");

  // The ticket passes the devices' own checker with the published keys and names both parties.
  EXPECT_EQ(v->ticket, h->ticket);
  // The keys come from the public endpoint and not from the service object, so this is the same
  // knowledge a device would have.
  const auto claims = proto::verify_session_ticket(keys, v->ticket, unix_time());
  ASSERT_TRUE(claims) << proto::ticket_error_text(claims.error());
  EXPECT_EQ(claims->sid, sid);
  EXPECT_EQ(claims->viewer, (proto::Party{viewer.id, proto::device_fingerprint(viewer.key.public_key())}));
  EXPECT_EQ(claims->host, (proto::Party{host.id, proto::device_fingerprint(host.key.public_key())}));
  EXPECT_EQ(claims->mode, "full");
  EXPECT_FALSE(claims->jti.empty());
  // The expiry stands both inside the ticket and beside it in the ready message, and the two must
  // agree.
  EXPECT_EQ(claims->exp, v->ticket_expires_at);

  // The ready poll reads the same record; the path report is kept.
  const Answer again = http->get("/v1/sessions/" + sid + "/ready?device_id=" + viewer.id, alice.access_token);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(*engine::deserialize_session_ready(again.json()), *v);
  // The session and the device exist, but the device is not Bob's. The answer is 404, the same as
  // for something unknown, so it does not reveal that they exist.
  EXPECT_EQ(http->get("/v1/sessions/" + sid + "/ready?device_id=" + viewer.id, bob.access_token).status, 404);
  EXPECT_EQ(
      http->call("PATCH", "/v1/sessions/" + sid,
                 "{\"device_id\":\"" + viewer.id + "\",\"path\":\"relay\",\"connect_ms\":1234}", alice.access_token)
          .status,
      204);
  // The report adds the path and the connect time to the record and leaves the state as it was.
  const auto view = service->session(sid);
  EXPECT_EQ(view->state, "ready");
  EXPECT_EQ(view->path, "relay");
  EXPECT_EQ(view->connect_ms, 1234u);
}

TEST_F(Signaling, PeerMessagesPassBetweenTheTwoDevicesOfTheSessionOnly) {
  const std::string sid = ready_session();
  // Belongs to Alice like the viewer does, so the refusals below show that sharing an account with
  // a party is not enough to take part in its session.
  const Device third = enrol_and_connect(*http, alice, "alice's other pc");

  // Delivered exactly as sent, whatever its signature.
  const std::string candidates =
      viewer.envelope("peer.candidates", sid, host.id, R"({"candidates":["10.0.0.2:5000"]})");
  // The comparison is on the raw text, so even a re-serialised envelope with the same meaning
  // would fail.
  viewer.ws->send(candidates);
  EXPECT_EQ(host.ws->next(), candidates);
  const std::string back = host.envelope("peer.candidates", sid, viewer.id, R"({"candidates":[]})");
  host.ws->send(back);
  EXPECT_EQ(viewer.ws->next(), back);

  // Refused: a sender naming another device, a device outside the session, an unknown session,
  // a message to a device outside the session. Each is followed by a good message, which must
  // be the next thing the host sees.
  Device impostor;
  // Signs with the viewer's key but carries the host's id, so the name in the envelope disagrees
  // with the connection it arrives on.
  impostor.key = viewer.key;
  impostor.id = host.id;
  // All of these go out on the viewer's socket. The first two fail on the sender's name, the third
  // on the session, the fourth on the recipient, and the last cannot be parsed at all.
  const std::string refused[] = {
      impostor.envelope("peer.candidates", sid, viewer.id, "{}"),  // from the viewer's socket, naming the host
      third.envelope("peer.candidates", sid, host.id, "{}"),
      viewer.envelope("peer.candidates", "00000000-0000-4000-8000-000000000000", host.id, "{}"),
      viewer.envelope("peer.candidates", sid, third.id, "{}"),
      "not an envelope",
  };
  for (const auto& text : refused) viewer.ws->send(text);
  // The same kind of message on the sender's own socket: now the name is truthful and only
  // membership of the session is lacking.
  third.ws->send(third.envelope("peer.candidates", sid, host.id, "{}"));
  // A connection keeps its messages in order, so anything wrongly passed on from the viewer's list
  // would reach the host ahead of this one. That also shows the refused messages did not cost the
  // viewer its connection.
  const std::string marker = viewer.envelope("peer.candidates", sid, host.id, R"({"candidates":["marker"]})");
  viewer.ws->send(marker);
  EXPECT_EQ(host.ws->next(), marker);
  // One of the refused messages was addressed to this device. No marker follows it here, so only a
  // wait can show that it did not arrive.
  EXPECT_EQ(third.ws->next(300ms), std::nullopt);
}

TEST_F(Signaling, RefusalDeniesTheViewerAndLaterAnswersChangeNothing) {
  const std::string sid = request_session();
  ASSERT_TRUE(next_of_type(*host.ws, "srv.session_request"));
  // The reason given by the host ends up in the service's record, which is checked below.
  host.ws->send(response(sid, R"({"accept":false,"permissions":{},"reason":"declined"})"));
  const auto denied = next_of_type(*viewer.ws, "srv.session_denied");
  ASSERT_TRUE(denied);
  EXPECT_TRUE(from_service(*denied));
  EXPECT_EQ(denied->sid, sid);
  EXPECT_EQ(service->session(sid)->state, "denied");
  EXPECT_EQ(service->session(sid)->reason, "declined");

  // A denial is final: this grant is well formed and signed with the right key, yet it must
  // neither reach the viewer nor reopen the session.
  host.ws->send(response(sid, kGrant));
  EXPECT_EQ(viewer.ws->next(300ms), std::nullopt);
  // 409 and not 404, because the session is known and the device is a party to it, but it can no
  // longer become ready.
  EXPECT_EQ(http->get("/v1/sessions/" + sid + "/ready?device_id=" + viewer.id, alice.access_token).status, 409);
}

TEST_F(Signaling, AnAnswerCountsOnlyFromTheHostsOwnKey) {
  const std::string sid = request_session();
  ASSERT_TRUE(next_of_type(*host.ws, "srv.session_request"));
  Device forger;
  forger.id = host.id;  // the right sender id, the wrong key
  // Goes through the host's own authenticated socket, so the connection alone does not make an
  // answer count; the signature has to match as well.
  host.ws->send(forger.envelope("session.response", sid, "", kGrant));
  viewer.ws->send(viewer.envelope("session.response", sid, "", kGrant));  // the viewer cannot answer
  EXPECT_EQ(viewer.ws->next(300ms), std::nullopt);
  // Ignored answers must not use up the request. If they did, the genuine answer below would find
  // nothing to accept.
  EXPECT_EQ(service->session(sid)->state, "requested");

  host.ws->send(response(sid, kGrant));
  EXPECT_TRUE(next_of_type(*viewer.ws, "srv.session_ready"));
}

// Shortens the lifetime of a request to one second so that a test can wait for it to run out.
// Everything else stays as in `Signaling`, whose `SetUp` calls this override before the service
// starts.
class ShortRequests : public Signaling {
  void customise(ServiceConfig& config) override { config.request_ttl = std::chrono::seconds(1); }
};

TEST_F(ShortRequests, AnUnansweredRequestExpiresAndDeniesTheViewer) {
  // The service picks the expiry somewhere between these two clock readings, which gives exact
  // bounds without a tolerance. With readings of 100 and 101, the expiry must be 101 or 102.
  const std::int64_t before = unix_time();
  const std::string sid = request_session();
  const std::int64_t after = unix_time();
  const auto request = next_of_type(*host.ws, "srv.session_request");
  ASSERT_TRUE(request);
  const std::int64_t expires_at = request->decode_body<engine::SessionRequest>()->expires_at;
  EXPECT_GE(expires_at, before + 1);
  EXPECT_LE(expires_at, after + 1);
  // The host has stayed silent, so this denial comes from the service alone once the second has
  // passed.
  const auto denied = next_of_type(*viewer.ws, "srv.session_denied");
  ASSERT_TRUE(denied);
  EXPECT_EQ(service->session(sid)->state, "denied");
  EXPECT_EQ(service->session(sid)->reason, "expired");
  // The host's late answer finds nothing to accept.
  host.ws->send(response(sid, kGrant));
  EXPECT_EQ(viewer.ws->next(300ms), std::nullopt);
}

TEST_F(Signaling, DeleteEndsTheSessionForTheOtherSideOnly) {
  const std::string sid = ready_session();
  // Ends at the parameter so that each call below can append the device that acts; the service
  // tells the other one.
  const std::string path = "/v1/sessions/" + sid + "?device_id=";
  // Comes first, while the session is still ready: a refused call must leave it running, or the
  // next call would have nothing to end and the host would not be told.
  EXPECT_EQ(http->call("DELETE", path + host.id, {}, alice.access_token).status, 404);  // not alice's device
  EXPECT_EQ(http->call("DELETE", path + viewer.id, {}, alice.access_token).status, 204);
  const auto ended = next_of_type(*host.ws, "srv.session_ended");
  ASSERT_TRUE(ended);
  EXPECT_TRUE(from_service(*ended));
  EXPECT_EQ(ended->decode_body<engine::Ended>()->reason, "ended_by_user");
  // The side that ended the session learns of it from the 204 and gets no message of its own.
  EXPECT_EQ(viewer.ws->next(300ms), std::nullopt);
  EXPECT_EQ(service->session(sid)->state, "ended");
  // Ending twice tells nobody again.
  EXPECT_EQ(http->call("DELETE", path + host.id, {}, bob.access_token).status, 204);
  EXPECT_EQ(viewer.ws->next(300ms), std::nullopt);
  EXPECT_EQ(http->call("DELETE", "/v1/sessions/nope?device_id=" + viewer.id, {}, alice.access_token).status, 404);
}

// Neither device asked for this end, so both are told, unlike after DELETE, and the reason passed
// in reaches them unchanged.
TEST_F(Signaling, TheServiceEndsASessionOnDemand) {
  const std::string sid = ready_session();
  ASSERT_TRUE(service->end_session(sid, "maintenance"));
  for (auto* d : {&viewer, &host}) {
    const auto ended = next_of_type(*d->ws, "srv.session_ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->decode_body<engine::Ended>()->reason, "maintenance");
  }
  EXPECT_FALSE(service->end_session("no-such-session", ""));
}

// The service publishes its next key ahead of use. If the list reads K1, K2, messages are signed
// with K1 until the rotation and with K2 after it, so a device that still holds the old list can
// verify both.
TEST_F(Signaling, AfterARotationTheServiceSignsWithTheKeyDevicesAlreadyHad) {
  // Needs at least two entries, because the second one is dereferenced below. Their order matters
  // too: the first is the key in use.
  const proto::CpKeys before = keys;
  service->rotate_keys();
  const std::string sid = request_session();
  const auto request = next_of_type(*host.ws, "srv.session_request");
  ASSERT_TRUE(request);
  // Signed with the key that was second in the list fetched before the rotation.
  const std::vector<proto::Ed25519PublicKey> second{std::next(before.begin())->second};
  const std::vector<proto::Ed25519PublicKey> first{before.begin()->second};
  EXPECT_TRUE(proto::verify_envelope_any(*request, second, unix_time()));
  // Shows that the old key is really out of use; the check above alone would not rule out that
  // both lists accept the message.
  EXPECT_FALSE(proto::verify_envelope_any(*request, first, unix_time()));

  // Tickets name the signing key, which the new list holds.
  host.ws->send(response(sid, kGrant));
  const auto ready = next_of_type(*viewer.ws, "srv.session_ready");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(
      proto::verify_session_ticket(fetch_keys(*http), ready->decode_body<engine::SessionReady>()->ticket, unix_time()));
}

TEST_F(Signaling, MessageFaultsChangeWhatTheChosenMessagesLookLike) {
  // Without a rotation the first key signs and the second is only published, so a message signed
  // with the second is unusual but still valid for a device that knows the whole list.
  const std::vector<proto::Ed25519PublicKey> signer{keys.begin()->second};
  const std::vector<proto::Ed25519PublicKey> second{std::next(keys.begin())->second};
  // `check` gets the faulted message, or nullopt if it did not arrive.
  struct Case {
    const char* what;
    MessageAction action;
    std::function<void(const std::optional<proto::Envelope>&)> check;
  };
  const Case cases[] = {
      {"dropped", MessageAction::drop, [](const auto& e) { EXPECT_FALSE(e); }},
      {"bad signature", MessageAction::bad_signature,
       [&](const auto& e) {
         ASSERT_TRUE(e);
         // Tried against the whole list, so the error means that no published key fits and not
         // merely that the wrong one was tried.
         EXPECT_EQ(proto::verify_envelope_any(*e, proto::cp_key_list(keys), unix_time()).error(),
                   proto::EnvelopeError::bad_signature);
       }},
      {"stale", MessageAction::stale,
       [&](const auto& e) {
         ASSERT_TRUE(e);
         EXPECT_EQ(proto::verify_envelope(*e, signer[0], unix_time()).error(), proto::EnvelopeError::stale);
         // Verifying at the message's own timestamp succeeds, which proves that the signature is
         // intact and age is the only thing wrong.
         EXPECT_TRUE(proto::verify_envelope(*e, signer[0], e->ts));
       }},
      {"second key", MessageAction::second_key,
       [&](const auto& e) {
         ASSERT_TRUE(e);
         // A device that tried only the first key would reject this message; one that tries the
         // whole list accepts it.
         EXPECT_FALSE(proto::verify_envelope_any(*e, signer, unix_time()));
         EXPECT_TRUE(proto::verify_envelope_any(*e, second, unix_time()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to be in place before the request is made, as the service sends the message to the host
    // at once.
    service->add_message_fault(MessageFault{"srv.session_request", host.id, c.action});
    const std::string faulted = request_session();
    // Once only: the next request arrives as usual, and after the faulted one unless that was
    // dropped.
    const std::string plain = request_session();
    // The session id tells which request this is. For a drop the first to arrive is already the
    // plain one; for the other actions it is the faulted one, and the plain one must follow.
    auto first = next_of_type(*host.ws, "srv.session_request");
    ASSERT_TRUE(first);
    if (first->sid == faulted) {
      c.check(first);
      first = next_of_type(*host.ws, "srv.session_request");
      ASSERT_TRUE(first);
    } else {
      c.check(std::nullopt);
    }
    EXPECT_EQ(first->sid, plain);
    EXPECT_TRUE(from_service(*first));
  }

  // A delayed message arrives late; messages of another type or to another device are not touched.
  service->add_message_fault(MessageFault{"srv.session_request", host.id, MessageAction::delay, 400ms});
  // Names the same message type but the wrong device. If faults were matched by type alone, the
  // request below would be lost and the host would wait in vain.
  service->add_message_fault(MessageFault{"srv.session_request", viewer.id, MessageAction::drop, {}, -1});
  // Read before the request so that the whole delay falls inside the measured span. The steady
  // clock does not jump when the system time is set, and only a lower bound is checked because a
  // busy machine may add any amount.
  const auto t0 = std::chrono::steady_clock::now();
  request_session();
  EXPECT_TRUE(next_of_type(*host.ws, "srv.session_request"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);

  // Peer messages can be dropped, delayed or spoiled on their way too.
  const std::string sid = ready_session();
  service->add_message_fault(MessageFault{"peer.candidates", host.id, MessageAction::bad_signature});
  viewer.ws->send(viewer.envelope("peer.candidates", sid, host.id, "{}"));
  const auto spoiled = next_of_type(*host.ws, "peer.candidates");
  ASSERT_TRUE(spoiled);
  // Peer messages carry the sender's signature and not the service's, so the viewer's key is the
  // one that must fail here.
  EXPECT_EQ(proto::verify_envelope(*spoiled, viewer.key.public_key(), unix_time()).error(),
            proto::EnvelopeError::bad_signature);
}

TEST_F(Signaling, OneConnectionPerDeviceAndOnlyForTheOwnersToken) {
  // A second connection replaces the first, which the service closes.
  auto second = WsClient::connect(http->base_url(), http->ca_pem(), host.id, bob.access_token);
  ASSERT_TRUE(second);
  EXPECT_TRUE(host.ws->closed_within());
  // The host must be reachable through the new socket at once; closing the old one must not leave
  // the device marked offline.
  request_session();
  EXPECT_TRUE(next_of_type(*second, "srv.session_request"));

  struct Case {
    const char* what;
    std::string device;
    std::string token;
    unsigned status;
  };
  // A device of another account and one that does not exist both give 404, so the answer does not
  // tell them apart.
  const Case cases[] = {
      {"no token", host.id, "", 401},
      {"another account's device", host.id, alice.access_token, 404},
      {"an unknown device", "nope", bob.access_token, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh in each round, so that a status left from the case before cannot pass for this one.
    unsigned status = 0;
    EXPECT_FALSE(WsClient::connect(http->base_url(), http->ca_pem(), c.device, c.token, &status));
    EXPECT_EQ(status, c.status);
  }
  // The device and token used next are valid, so a 500 can only come from this fault. It also
  // shows that HTTP faults apply to the request that opens a WebSocket.
  service->add_http_fault(HttpFault{"GET", "/v1/signal", 500});
  unsigned status = 0;
  EXPECT_FALSE(WsClient::connect(http->base_url(), http->ca_pem(), host.id, bob.access_token, &status));
  EXPECT_EQ(status, 500u);

  // Once its connection is gone, the device is offline for new requests.
  second.reset();
  // The service notices a closed socket some time after the client drops it, so the state is
  // polled. Posting straight away could still find the host online.
  ASSERT_TRUE(eventually([&] { return !service->device(host.id)->online; }));
  EXPECT_EQ(http->post("/v1/sessions",
                       "{\"device_id\":\"" + viewer.id + "\",\"target\":\"" + host.public_id + "\",\"mode\":\"full\"}",
                       alice.access_token)
                .status,
            409);
}

TEST_F(Signaling, TheRequestSaysWhetherTheViewerIsKnownToTheHost) {
  // Another device of the host's own account.
  const Device bobs = enrol_and_connect(*http, bob, "bob's laptop");
  // Posted by hand because `request_session` is tied to Alice's viewer and token.
  ASSERT_EQ(http->post("/v1/sessions",
                       "{\"device_id\":\"" + bobs.id + "\",\"target\":\"" + host.public_id + "\",\"mode\":\"view\"}",
                       bob.access_token)
                .status,
            200);
  const auto own = next_of_type(*host.ws, "srv.session_request");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->decode_body<engine::SessionRequest>()->same_account);
  // The two flags are independent: sharing an account does not count as being in the address book.
  EXPECT_FALSE(own->decode_body<engine::SessionRequest>()->in_address_book);

  // A device in the host owner's address book, with the permissions remembered for it.
  ASSERT_EQ(http->post("/v1/address-book",
                       "{\"public_id\":\"" + viewer.public_id +
                           "\",\"preset\":{\"input\":true,\"clipboard\":false,\"files\":true,\"restart\":false}}",
                       bob.access_token)
                .status,
            200);
  // Alice's viewer asks again, now that Bob has stored it; the entry is looked up for the host's
  // owner and not for the one who asks.
  request_session();
  const auto request = next_of_type(*host.ws, "srv.session_request");
  ASSERT_TRUE(request);
  const auto asked = request->decode_body<engine::SessionRequest>();
  EXPECT_TRUE(asked->in_address_book);
  // The map must match exactly: the four stored permissions come back as stored, and audio and
  // screen, which Bob did not set, are not filled in.
  EXPECT_EQ(asked->preset,
            (engine::PermissionMap{{"clipboard", false}, {"files", true}, {"input", true}, {"restart", false}}));
}

}  // namespace
}  // namespace tw::control_plane::testing
