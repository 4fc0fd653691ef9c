// The engine's HTTP calls against the service over loopback: answers, failure forms, enrolment
// rules, heartbeat, relays, session requests and the injected faults engine tests rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "service_fixture.hpp"
#include "tw/common/encoding.hpp"

namespace tw::control_plane::testing {
namespace {

/// The engine's failure form: top-level "code" and "message", nothing else.
void expect_engine_failure(const Answer& a, long status, std::string_view code) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.text("code"), code) << a.body;
  EXPECT_FALSE(a.text("message").empty()) << a.body;
  // The PATCH call on a device also carries a nested "error" for the front end, so an answer of
  // that kind fails here; such calls are checked with text() and error_text() instead of this
  // helper.
  EXPECT_EQ(a.json().find("error"), nullptr) << a.body;
}

using EngineApi = ServiceTest;

// The first entry of the fetched list is taken as the signing key and the next as the announced
// one, so the test depends on the list iterating in the order in which the keys come into use.
// After one rotation, keys 1 and 2 should have become keys 2 and 3.
TEST_F(EngineApi, KeyListHoldsTwoKeysAndRotationShiftsThem) {
  const Answer a = http->get("/v1/keys");
  ASSERT_EQ(a.status, 200);
  const auto before = fetch_keys(*http);
  // Fatal, because the code below dereferences begin() and the entry after it.
  ASSERT_EQ(before.size(), 2u);

  service->rotate_keys();
  const auto after = fetch_keys(*http);
  ASSERT_EQ(after.size(), 2u);
  // The key that was announced second signs now; the first one is retired; a new one is announced.
  auto old_second = std::next(before.begin());
  // Fatal, because at() on the next line throws when the key is missing.
  ASSERT_TRUE(after.contains(old_second->first));
  EXPECT_EQ(after.at(old_second->first), old_second->second);
  EXPECT_FALSE(after.contains(before.begin()->first));
}

TEST_F(EngineApi, EnrolmentGivesTheDeviceIdsAndKeepsThemForTheSameKey) {
  const auto alice = sign_in(*http, kAlice, kPassword);
  Device d;
  const Answer first = http->post("/v1/devices", d.enrolment(alice.user_id, unix_time()), alice.access_token);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.text("fingerprint"), proto::device_fingerprint(d.key.public_key()));
  // Nine digits and no leading zero. The session test relies on this range when it asks for
  // "000000001", which no enrolled device can have.
  EXPECT_THAT(first.text("public_id"), ::testing::MatchesRegex("[1-9][0-9]{8}"));
  EXPECT_FALSE(first.text("id").empty());

  // A device that lost its device file enrols again with the same key and gets the same ids.
  const Answer again =
      http->post("/v1/devices", d.enrolment(alice.user_id, unix_time(), "renamed"), alice.access_token);
  EXPECT_EQ(again.status, 200);
  // Comparing whole bodies covers the ids and the fingerprint in one go. The name changed between
  // the two calls, so this also holds the answer to not depending on it.
  EXPECT_EQ(again.body, first.body);
  // Enrolling again updates the stored name even though the ids stay as they were.
  EXPECT_EQ(service->device(first.text("id"))->name, "renamed");

  // The same key cannot belong to a second account.
  const auto bob = sign_in(*http, kBob, kPassword);
  // The enrolment is properly signed for bob with his own token, so what remains to refuse is that
  // the key already belongs to alice.
  expect_engine_failure(http->post("/v1/devices", d.enrolment(bob.user_id, unix_time()), bob.access_token), 409,
                        "conflict");
}

TEST_F(EngineApi, EnrolmentIsRefusedUnlessTheKeyIsProvenForThisAccountNow) {
  const auto alice = sign_in(*http, kAlice, kPassword);
  const auto bob = sign_in(*http, kBob, kPassword);
  const Device d;
  const Device other;
  // Starts as a valid enrolment, then has its key text cut to 42 characters. At 6 bits each that
  // is 252 bits, or 31 whole bytes with 4 bits over, one byte short of a 32-byte key. The
  // signature and the other fields stay untouched. The key must appear in the body in exactly this
  // encoding, or find() returns npos and replace() throws.
  std::string short_key = d.enrolment(alice.user_id, unix_time());
  const std::string key_text = common::base64url_encode(d.key.public_key());
  short_key.replace(short_key.find(key_text), key_text.size(), key_text.substr(0, 42));

  struct Case {
    const char* what;
    std::string body;
    std::string token;
    long status;
    const char* code;
  };
  // The first two cases pair a well-formed body with the wrong party: bob's id under alice's
  // token, then d's key signed by another device's key. Going back 600 seconds makes the third too
  // old. The last two send a good body, so the token alone decides. No case enrols d, so their
  // order does not matter.
  const Case cases[] = {
      {"signed for another account", d.enrolment(bob.user_id, unix_time()), alice.access_token, 400, "bad_request"},
      {"signed by another key", d.enrolment(alice.user_id, unix_time(), "pc", &other.key), alice.access_token, 400,
       "bad_request"},
      {"signed ten minutes ago", d.enrolment(alice.user_id, unix_time() - 600), alice.access_token, 400, "bad_request"},
      {"a key of 31 bytes", short_key, alice.access_token, 400, "bad_request"},
      {"a body that is not JSON", "{\"name\":", alice.access_token, 400, "bad_request"},
      {"no token", d.enrolment(alice.user_id, unix_time()), "", 401, "unauthorized"},
      {"an unknown token", d.enrolment(alice.user_id, unix_time()), "not-a-token", 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    // The helper's checks sit on the same lines for every case, so a failure needs this label to
    // say which case it came from.
    SCOPED_TRACE(c.what);
    expect_engine_failure(http->post("/v1/devices", c.body, c.token), c.status, c.code);
  }
}

TEST_F(EngineApi, HeartbeatAndWakeAddressAreKeptForTheOwnDeviceOnly) {
  const auto alice = sign_in(*http, kAlice, kPassword);
  const auto bob = sign_in(*http, kBob, kPassword);
  const Device d = enrol_and_connect(*http, alice);
  const std::string path = "/v1/devices/" + d.id;

  EXPECT_EQ(http->post(path + "/heartbeat", R"({"version":"0.9.1"})", alice.access_token).status, 204);
  EXPECT_EQ(http->post(path + "/heartbeat", R"({"version":"0.9.1"})", alice.access_token).status, 204);
  const Answer patched = http->call("PATCH", path, R"({"mac":"AA:bb:CC:00:11:22"})", alice.access_token);
  EXPECT_EQ(patched.status, 200) << patched.body;
  const auto view = service->device(d.id);
  EXPECT_EQ(view->heartbeats, 2u);
  EXPECT_EQ(view->version, "0.9.1");
  // The address was sent in mixed case and is kept in lower case.
  EXPECT_EQ(view->mac, "aa:bb:cc:00:11:22");
  EXPECT_TRUE(view->online);

  // This call is shared with the front end, so its failures carry both forms.
  const Answer bad_mac = http->call("PATCH", path, R"({"mac":"aa-bb-cc-00-11-22"})", alice.access_token);
  EXPECT_EQ(bad_mac.status, 400);
  EXPECT_EQ(bad_mac.text("code"), "bad_request");
  EXPECT_EQ(bad_mac.error_text("code"), "bad_request");

  // Another account's device is answered with 404 here, while asking for a session in its name
  // gives 403.
  expect_engine_failure(http->post(path + "/heartbeat", "{}", bob.access_token), 404, "not_found");
  // Checks the bare status, because this call's failures also carry "error", which the engine
  // helper rejects.
  EXPECT_EQ(http->call("PATCH", path, R"({"mac":"aa:bb:cc:00:11:22"})", bob.access_token).status, 404);
  // Still the two beats from alice: bob's refused one was not counted.
  EXPECT_EQ(service->device(d.id)->heartbeats, 2u);
}

TEST_F(EngineApi, RelayListNamesTheRelaysWithoutTheirTokens) {
  // The fixture has already started a service with its default configuration; it is taken down
  // before one with relays starts.
  service.reset();
  auto config = two_accounts();
  config.relays = {RelayInfo{"eu-1", "eu", "relay1.example.test", 3478, 443, "secret-1"},
                   RelayInfo{"us-1", "us", "127.0.0.1", 3479, 0, "secret-2"}};
  start(config);
  const auto alice = sign_in(*http, kAlice, kPassword);
  const Answer a = http->get("/v1/relays", alice.access_token);
  ASSERT_EQ(a.status, 200);
  // An exact comparison, so the tokens and the second port (443 and 0) would fail the test if they
  // showed up, as would a change in the order of relays or fields.
  EXPECT_EQ(a.body, R"({"relays":[{"id":"eu-1","region":"eu","host":"relay1.example.test","udp_port":3478},)"
                    R"({"id":"us-1","region":"us","host":"127.0.0.1","udp_port":3479}]})");

  // Replaces the list in the running service; the next call must already see it. An empty list
  // still gives a "relays" array rather than a missing field.
  service->set_relays(std::vector<RelayInfo>{});
  EXPECT_EQ(http->get("/v1/relays", alice.access_token).body, R"({"relays":[]})");
  expect_engine_failure(http->get("/v1/relays"), 401, "unauthorized");
}

TEST_F(EngineApi, SessionRequestsFailWithTheStatusesTheEngineMaps) {
  const auto alice = sign_in(*http, kAlice, kPassword);
  const auto bob = sign_in(*http, kBob, kPassword);
  const Device viewer = enrol_and_connect(*http, alice);
  Device offline = enrol_and_connect(*http, bob, "offline pc");
  offline.ws.reset();
  const Device bobs = enrol_and_connect(*http, bob, "bob's viewer");
  // The service learns of the closed connection in its own time. Without this wait the offline
  // case could still find the device online and be granted a session.
  ASSERT_TRUE(eventually([&] { return !service->device(offline.id)->online; }));

  auto request = [&](std::string_view device, std::string_view target, std::string_view mode) {
    return "{\"device_id\":\"" + std::string(device) + "\",\"target\":\"" + std::string(target) + "\",\"mode\":\"" +
           std::string(mode) + "\",\"relay_rtt_ms\":{}}";
  };
  struct Case {
    const char* what;
    std::string body;
    long status;
    const char* code;
  };
  // All five are sent with alice's token. In the last one the asking device is bob's, so it is
  // refused for who asks and not for its target.
  const Case cases[] = {
      {"no device has that id", request(viewer.id, "000000001", "full"), 404, "not_found"},
      {"the device is not connected", request(viewer.id, offline.public_id, "full"), 409, "offline"},
      {"the device's own id", request(viewer.id, viewer.public_id, "full"), 400, "bad_request"},
      {"a mode that is neither view nor full", request(viewer.id, bobs.public_id, "watch"), 400, "bad_request"},
      {"another account's device asks", request(bobs.id, viewer.public_id, "full"), 403, "forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_engine_failure(http->post("/v1/sessions", c.body, alice.access_token), c.status, c.code);
  }
  // The same body builder now succeeds across two accounts, which shows that the refusals above
  // came from the values that varied and not from the shape of the request.
  const Answer ok = http->post("/v1/sessions", request(viewer.id, bobs.public_id, "view"), alice.access_token);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(service->session(ok.text("session_id"))->mode, "view");
}

TEST_F(EngineApi, SessionRequestsBeyondTheRateAreRefusedForAMinute) {
  service.reset();
  auto config = two_accounts();
  config.session_requests_per_minute = 2;
  start(config);
  const auto alice = sign_in(*http, kAlice, kPassword);
  const Device viewer = enrol_and_connect(*http, alice);
  const Device host = enrol_and_connect(*http, alice, "host");
  const std::string body =
      "{\"device_id\":\"" + viewer.id + "\",\"target\":\"" + host.public_id + "\",\"mode\":\"full\"}";

  EXPECT_EQ(http->post("/v1/sessions", body, alice.access_token).status, 200);
  EXPECT_EQ(http->post("/v1/sessions", body, alice.access_token).status, 200);
  expect_engine_failure(http->post("/v1/sessions", body, alice.access_token), 429, "rate_limited");
  // One second more than the minute over which requests are counted, so both earlier requests have
  // left it.
  service->advance_clock(std::chrono::seconds(61));
  const auto fresh = sign_in(*http, kAlice, kPassword);  // the old access token has not expired, but be plain
  EXPECT_EQ(http->post("/v1/sessions", body, fresh.access_token).status, 200);
}

TEST_F(EngineApi, InjectedFaultsReplaceTheAnswerOfMatchingCalls) {
  const auto alice = sign_in(*http, kAlice, kPassword);
  struct Case {
    const char* what;
    HttpFault fault;
    long status;
    std::string body;  ///< exact, when not empty
    const char* code;  ///< engine form, when not empty
  };
  // A failing status without a body is answered in the engine's form with the matching code; 200
  // without a body stays empty. In the last two cases the empty method matches GET too, and
  // "/v1/rel" matches "/v1/relays" as a prefix.
  const Case cases[] = {
      {"404", HttpFault{"GET", "/v1/relays", 404}, 404, "", "not_found"},
      {"409", HttpFault{"GET", "/v1/relays", 409}, 409, "", "conflict"},
      {"429", HttpFault{"GET", "/v1/relays", 429}, 429, "", "rate_limited"},
      {"500", HttpFault{"GET", "/v1/relays", 500}, 500, "", "internal"},
      {"2xx with an empty body", HttpFault{"GET", "/v1/relays", 200}, 200, "", ""},
      {"500 with an HTML body", HttpFault{"", "/v1/relays", 500, "<html>down</html>"}, 500, "<html>down</html>", ""},
      {"a given JSON body", HttpFault{"", "/v1/rel", 401, R"({"code":"x","message":"y"})"}, 401,
       R"({"code":"x","message":"y"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service->add_http_fault(c.fault);
    const Answer a = http->get("/v1/relays", alice.access_token);
    // Looks at the first character, so "" selects the exact comparison of status and body.
    if (*c.code) {
      expect_engine_failure(a, c.status, c.code);
    } else {
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
    }
    // A fault applies as many times as it says (once here), then the call answers as usual.
    EXPECT_EQ(http->get("/v1/relays", alice.access_token).status, 200);
  }

  // Another method or path is not touched.
  service->add_http_fault(HttpFault{"POST", "/v1/relays", 500});
  EXPECT_EQ(http->get("/v1/relays", alice.access_token).status, 200);
  // The POST fault was not used up by the GET above and would otherwise stay in place.
  service->clear_faults();

  // A dropped call gets no answer at all; a delayed one gets its usual answer late.
  service->add_http_fault(HttpFault{.path = "/v1/keys", .drop = true});
  const Answer dropped = http->get("/v1/keys");
  // The client reports status 0 and an error text when no answer arrives.
  EXPECT_EQ(dropped.status, 0);
  EXPECT_FALSE(dropped.error.empty());
  service->add_http_fault(HttpFault{.path = "/v1/keys", .delay = std::chrono::milliseconds(300), .times = -1});
  // With times at -1 the fault does not run out, so the second call is delayed as well; it lasts
  // until clear_faults() below.
  for (int i = 0; i < 2; ++i) {
    // The delay passes in real time, so it is measured on the steady clock and not on the clock
    // that advance_clock() moves.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http->get("/v1/keys").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  }
  service->clear_faults();

  // A held call is handled at once; its answer waits until the service lets it go.
  const Device d = enrol_and_connect(*http, alice);
  const std::string beat = "/v1/devices/" + d.id + "/heartbeat";
  service->add_http_fault(HttpFault{.method = "POST", .path = beat, .hold = true});
  // The call blocks until its answer is released, so it runs on its own thread. Meanwhile this
  // thread asks the service object directly and leaves the HTTP client alone until get() returns.
  auto held =
      std::async(std::launch::async, [&] { return http->post(beat, R"({"version":"0.9.2"})", alice.access_token); });
  // The beat is counted before its answer is let go, which shows that the hold delays the answer
  // and not the handling.
  ASSERT_TRUE(eventually([&] { return service->device(d.id)->heartbeats == 1; }));
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  service->release_held();
  EXPECT_EQ(held.get().status, 204);
  EXPECT_EQ(http->post(beat, "{}", alice.access_token).status, 204) << "a hold applies as many times as it says";
}

}  // namespace
}  // namespace tw::control_plane::testing
